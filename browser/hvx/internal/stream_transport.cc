/*
 * Carries messages over a blocking byte stream: callers write on their own threads while one
 * detached thread reads. Shutdown and a failed read compete for ended_, and the first to set it
 * closes the stream. A failed read that comes first is reported through OnEnd; after a Shutdown
 * the reader leaves silently.
 */
#include "browser/hvx/internal/stream_transport.h"

#include <array>
#include <mutex>
#include <system_error>
#include <thread>

#include "browser/hvx/conn.h"
#include "browser/hvx/internal/str.h"

namespace hvx::internal {
namespace {

class StreamTransport final : public Transport,
                              public std::enable_shared_from_this<StreamTransport> {
 public:
  explicit StreamTransport(std::unique_ptr<ByteStream> stream) : stream_(std::move(stream)) {}

  void Start(std::shared_ptr<Receiver> receiver) override {
    try {
      // The captured pointers keep the transport and the receiver alive for as long as the
      // detached thread runs.
      std::thread([self = shared_from_this(), receiver = std::move(receiver)] {
        self->ReadLoop(*receiver);
      }).detach();
    } catch (const std::system_error& e) {
      receiver->OnEnd(base::Error(internal::Cat("start reader thread: ", e.what())));
    }
  }

  base::Status Send(std::string message) override {
    std::lock_guard write_lock(write_mu_);
    {
      // mu_ is released before the write, so a write that blocks does not keep Shutdown from
      // setting ended_ and closing the stream.
      std::lock_guard lock(mu_);
      if (ended_) return base::Fail(ConnectionClosedError());
    }
    auto status = stream_->Write(message);
    if (!status) return base::Fail("write", status.error());
    return base::Ok();
  }

  base::Status Shutdown() override {
    {
      std::lock_guard lock(mu_);
      if (ended_) return base::Ok();
      ended_ = true;
    }
    return stream_->Close();
  }

 private:
  void ReadLoop(Receiver& receiver) {
    std::array<char, 4096> buf;
    for (;;) {
      auto n = stream_->Read(buf.data(), buf.size());
      if (!n) {
        {
          std::lock_guard lock(mu_);
          if (ended_) return;  // shut down: the receiver has closed already
          ended_ = true;
        }
        (void)stream_->Close();
        receiver.OnEnd(base::Wrap("read", n.error()));
        return;
      }
      // A byte stream has no message boundaries to report, so the end flag stays false.
      receiver.OnData(std::string_view(buf.data(), *n), false);
    }
  }

  const std::unique_ptr<ByteStream> stream_;
  std::mutex write_mu_;  // one message at a time
  std::mutex mu_;
  bool ended_ = false;  // guarded by mu_
};

}  // namespace

std::shared_ptr<Transport> NewStreamTransport(std::unique_ptr<ByteStream> stream) {
  return std::make_shared<StreamTransport>(std::move(stream));
}

}  // namespace hvx::internal
