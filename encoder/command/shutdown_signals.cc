/*
 * Carries signals from a handler to a watcher thread through a non-blocking pipe, one byte per
 * signal. The thread waits in nextSignal twice: without limit for the first signal, then for at
 * most the grace period, and runs the caller's functions after each wait. The pipe's write end is
 * a global that the handler reads, so a further call redirects the handler to its own pipe.
 */
#include "encoder/command/shutdown_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

namespace encoder {
namespace {

// The pipe's write end, for the handler.
int signal_pipe_write = -1;

void onShutdownSignal(int signo) {
  // The handler can interrupt code between a failed call and its look at errno, so write must not
  // leave its own value there.
  const int saved = errno;
  const char number = static_cast<char>(signo);
  // Non-blocking: with the pipe full (a storm of signals) the extra ones are dropped.
  [[maybe_unused]] const ssize_t n = ::write(signal_pipe_write, &number, 1);
  errno = saved;
}

// The next signal's number from the pipe, 0 once `timeout_ms` (-1: none) has passed.
int nextSignal(int fd, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
    int wait = timeout_ms;
    if (timeout_ms >= 0) {
      // Rounded up, since poll counts whole milliseconds: with 0.4 ms left, rounding down would
      // pass 0 and end the wait early.
      wait = static_cast<int>(std::max<long>(
          0, std::chrono::ceil<std::chrono::milliseconds>(deadline -
                                                           std::chrono::steady_clock::now())
                 .count()));
    }
    const int n = ::poll(&ready, 1, wait);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return 0;
    char number = 0;
    const ssize_t got = ::read(fd, &number, 1);
    if (got == 1) return number;
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return 0;  // cannot happen while the write end is open
  }
}

void runWatcher(int fd, const std::shared_ptr<ShutdownWatch>& watch,
                const std::function<void()>& end_input, const std::function<void(int)>& force_exit,
                std::chrono::milliseconds grace) {
  const int first = nextSignal(fd, -1);
  // Stored before end_input, so that a run ended by it already finds the number in Received().
  watch->signal.store(first);
  end_input();
  watch->requested.Close();
  const int second = nextSignal(fd, static_cast<int>(grace.count()));
  force_exit(second != 0 ? second : first);
}

}  // namespace

base::Result<std::shared_ptr<ShutdownWatch>> watchShutdownSignals(
    std::function<void()> end_input, std::function<void(int signo)> force_exit,
    std::chrono::milliseconds grace) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    return base::Fail(std::string("signal pipe: ") + std::strerror(errno));
  }
  signal_pipe_write = fds[1];
  auto watch = std::make_shared<ShutdownWatch>();
  std::thread([fd = fds[0], watch, end_input = std::move(end_input),
               force_exit = std::move(force_exit), grace] {
    runWatcher(fd, watch, end_input, force_exit, grace);
  }).detach();
  // Installed last, because the handler needs signal_pipe_write to be set.
  struct sigaction action {};
  action.sa_handler = onShutdownSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  return watch;
}

int exitStatusAfter(int signo) { return signo == SIGTERM ? 128 + SIGTERM : 0; }

}  // namespace encoder
