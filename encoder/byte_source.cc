/*
 * Turns read(2) into pieces, looping until there are bytes, the end or a lasting error.
 */
#include "encoder/byte_source.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace encoder {

ByteSource::Piece FdSource::Read(char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, size);
    if (n > 0) return {static_cast<std::size_t>(n), State::kMore};
    if (n == 0) return {0, State::kEnd};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // Someone handed us a non-blocking descriptor: wait for data instead of failing.
      pollfd ready{.fd = fd_, .events = POLLIN, .revents = 0};
      // The wait has no time limit. A hang-up wakes poll too, and the repeated read then reports
      // it; a poll failure other than EINTR falls through to kError.
      if (::poll(&ready, 1, -1) >= 0 || errno == EINTR) continue;
    }
    return {0, State::kError};
  }
}

std::unique_ptr<ByteSource> NewStdinSource() { return std::make_unique<FdSource>(STDIN_FILENO); }

}  // namespace encoder
