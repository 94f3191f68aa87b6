#include "browser/hvx/internal/pipe_transport.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/signal.h"
#include "browser/hvx/internal/nul_framer.h"
#include "browser/hvx/internal/str.h"

namespace hvx::internal {
namespace {

std::string ErrnoText(int err) { return std::system_category().message(err); }

void CloseFd(int fd) {
  if (fd >= 0) ::close(fd);
}

class PipeTransport final : public Transport, public std::enable_shared_from_this<PipeTransport> {
 public:
  PipeTransport(int to_browser, int from_browser, int wake, const PipeOptions& options)
      : to_browser_(to_browser),
        from_browser_(from_browser),
        wake_(wake),
        max_outgoing_(options.max_outgoing_message),
        framer_(options.max_incoming_message) {}
  ~PipeTransport() override { CloseFd(wake_); }

  void Start(std::shared_ptr<Receiver> receiver) override {
    try {
      std::thread([self = shared_from_this()] { self->WriteLoop(); }).detach();
    } catch (const std::system_error& e) {
      writer_done_.Close();
      CloseFd(to_browser_);
      StartFailed(Cat("start pipe writer thread: ", e.what()), *receiver);
      return;
    }
    try {
      std::thread([self = shared_from_this(), receiver = std::move(receiver)] {
        self->ReadLoop(*receiver);
      }).detach();
    } catch (const std::system_error& e) {
      StartFailed(Cat("start pipe reader thread: ", e.what()), *receiver);
    }
  }

  base::Status Send(std::string message) override {
    // The line feed that ends every request gives way to the NUL, so the message is not moved.
    if (!message.empty() && message.back() == '\n') {
      message.back() = '\0';
    } else {
      message.push_back('\0');
    }
    if (message.size() > max_outgoing_) {
      return base::Fail(Cat("message too large: ", message.size(),
                            " bytes with its end mark, more than the pipe's limit of ",
                            max_outgoing_, " bytes per message"));
    }
    std::lock_guard lock(mu_);
    if (ended_) return base::Fail(ConnectionClosedError());
    outgoing_.push_back(std::move(message));
    wanted_.notify_one();
    return base::Ok();
  }

  base::Status Shutdown() override {
    if (!MarkEnded()) return base::Ok();
    writer_done_.Wait();
    // The reader calls this itself when it rejects what came in; it finishes on its way out.
    if (reader_thread_.load() != std::this_thread::get_id()) reader_done_.Wait();
    return base::Ok();
  }

 private:
  // Ends the transport once, with `failure` when it ended by itself: wakes both threads. False
  // when it had ended already.
  bool MarkEnded(std::optional<base::Error> failure = std::nullopt) {
    {
      std::lock_guard lock(mu_);
      if (ended_) return false;
      ended_ = true;
      failure_ = std::move(failure);
      wanted_.notify_all();
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
    return true;
  }

  void StartFailed(std::string cause, Receiver& receiver) {
    MarkEnded();
    CloseFd(from_browser_);
    reader_done_.Close();
    receiver.OnEnd(base::Error(std::move(cause)));
  }

  // Waits until `fd` is ready for `events` (or hung up: the read or write itself then says so)
  // or the transport ends. False once it has ended; an error when poll fails.
  base::Result<bool> WaitFor(int fd, short events) {
    pollfd fds[2] = {{fd, events, 0}, {wake_, POLLIN, 0}};
    for (;;) {
      const int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Fail(Cat("poll: ", ErrnoText(errno)));
      return fds[1].revents == 0;
    }
  }

  // ---- the reader thread ----

  void ReadLoop(Receiver& receiver) {
    reader_thread_.store(std::this_thread::get_id());
    std::vector<char> buf(kPipeReadSize);
    const auto on_piece = [&receiver](std::string_view piece, bool message_end) {
      receiver.OnData(piece, message_end);
      return base::Ok();
    };
    std::optional<base::Error> cause;
    while (!cause) {
      const auto ready = WaitFor(from_browser_, POLLIN);
      if (!ready) {
        cause = base::Error(Cat("read: ", ready.error().message()));
        break;
      }
      if (!*ready) break;
      const ssize_t n = ::read(from_browser_, buf.data(), buf.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) {
        cause = base::Error(Cat("read: ", ErrnoText(errno)));
      } else if (n == 0) {
        cause = base::Error(framer_.pending() == 0 ? "read: the browser closed the pipe"
                                                   : "read: the browser closed the pipe in the "
                                                     "middle of a message");
      } else if (auto fed = framer_.Feed(std::string_view(buf.data(), static_cast<std::size_t>(n)),
                                         on_piece);
                 !fed) {
        cause = base::Error(Cat("read: ", fed.error().message()));
      }
      std::lock_guard lock(mu_);
      if (ended_) break;  // the receiver shut the connection down meanwhile
    }
    if (cause) MarkEnded(std::move(cause));
    CloseFd(from_browser_);
    // The receiver hears of a failure from here alone, the writer's included; of a Shutdown not.
    std::optional<base::Error> failure;
    {
      std::lock_guard lock(mu_);
      failure = std::move(failure_);
    }
    reader_done_.Close();
    if (failure) receiver.OnEnd(*failure);
  }

  // ---- the writer thread ----

  void WriteLoop() {
    // A write to a pipe whose reader has gone raises SIGPIPE, which would end the process (the
    // command keeps SIGPIPE's default for its standard output): here it stays pending on this
    // thread alone and is taken back after the failed write.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);

    std::optional<base::Error> cause;
    for (;;) {
      std::string message;
      {
        std::unique_lock lock(mu_);
        wanted_.wait(lock, [this] { return ended_ || !outgoing_.empty(); });
        if (ended_) break;
        message = std::move(outgoing_.front());
        outgoing_.pop_front();
      }
      if (auto written = WriteAll(message, pipe_signal); !written) {
        cause = written.error();
        break;
      }
    }
    if (cause) MarkEnded(std::move(cause));
    CloseFd(to_browser_);
    writer_done_.Close();
  }

  base::Status WriteAll(std::string_view bytes, const sigset_t& pipe_signal) {
    while (!bytes.empty()) {
      QEL_ASSIGN_OR_RETURN(const bool ready, WaitFor(to_browser_, POLLOUT));
      if (!ready) return base::Ok();  // ended meanwhile
      const ssize_t n = ::write(to_browser_, bytes.data(), bytes.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) {
        const int err = errno;
        if (err == EPIPE) {
          const timespec now{0, 0};
          while (sigtimedwait(&pipe_signal, nullptr, &now) < 0 && errno == EINTR) {
          }
        }
        return base::Fail(Cat("write: ", ErrnoText(err)));
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return base::Ok();
  }

  const int to_browser_;    // the writer thread's; closed by it
  const int from_browser_;  // the reader thread's; closed by it
  const int wake_;          // readable once the transport has ended
  const std::size_t max_outgoing_;

  std::mutex mu_;
  std::condition_variable wanted_;
  bool ended_ = false;                  // guarded by mu_
  std::optional<base::Error> failure_;  // guarded by mu_; why it ended by itself
  std::deque<std::string> outgoing_;    // guarded by mu_
  base::Signal reader_done_;
  base::Signal writer_done_;

  // This transport's own reader thread, which must not wait for itself; another transport's
  // reader closing this one waits like any other thread.
  std::atomic<std::thread::id> reader_thread_{};

  // The reader thread only.
  NulFramer framer_;
};

}  // namespace

base::Result<std::shared_ptr<Transport>> NewPipeTransport(int to_browser, int from_browser,
                                                          const PipeOptions& options) {
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    const int err = errno;
    CloseFd(to_browser);
    CloseFd(from_browser);
    return base::Fail(Cat("pipe transport: eventfd: ", ErrnoText(err)));
  }
  for (const int fd : {to_browser, from_browser}) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  return std::make_shared<PipeTransport>(to_browser, from_browser, wake, options);
}

}  // namespace hvx::internal
