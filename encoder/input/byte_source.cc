#include "encoder/input/byte_source.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace encoder {

ReadStop::ReadStop() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ReadStop::~ReadStop() {
  if (fd_ >= 0) ::close(fd_);
}

void ReadStop::Stop() const {
  if (fd_ < 0) return;
  const std::uint64_t one = 1;
  // Only fails when the counter is full, and then it is readable already.
  [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);
}

ByteSource::Piece FdSource::Read(char* buffer, std::size_t size) {
  for (;;) {
    if (stop_ && stop_->fd() >= 0) {
      // The stop wins over data that is waiting: the input ends where it was asked to.
      pollfd ready[2] = {{.fd = stop_->fd(), .events = POLLIN, .revents = 0},
                         {.fd = fd_, .events = POLLIN, .revents = 0}};
      if (::poll(ready, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return {0, State::kError};
      }
      if (ready[0].revents != 0) return {0, State::kStopped};
    }
    const ssize_t n = ::read(fd_, buffer, size);
    if (n > 0) return {static_cast<std::size_t>(n), State::kMore};
    if (n == 0) return {0, State::kEnd};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // Someone handed us a non-blocking descriptor: wait for data instead of failing.
      pollfd ready{.fd = fd_, .events = POLLIN, .revents = 0};
      if (::poll(&ready, 1, -1) >= 0 || errno == EINTR) continue;
    }
    return {0, State::kError};
  }
}

std::unique_ptr<ByteSource> NewStdinSource(std::shared_ptr<const ReadStop> stop) {
  return std::make_unique<FdSource>(STDIN_FILENO, std::move(stop));
}

}  // namespace encoder
