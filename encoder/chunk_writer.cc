/*
 * Drains a queue of chunks into a sink in order, resuming after partial writes.
 */
#include "encoder/chunk_writer.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/scope_exit.h"

namespace encoder {

base::Result<std::size_t> FdSink::Write(const char* data, std::size_t size) {
  for (;;) {
    const ssize_t n = ::write(fd_, data, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd ready{.fd = fd_, .events = POLLOUT, .revents = 0};
      if (::poll(&ready, 1, -1) >= 0 || errno == EINTR) continue;
    }
    // errno is poll's if the wait failed, otherwise write's.
    return base::Fail("write: " + std::error_code(errno, std::system_category()).message());
  }
}

base::Status writeAll(ByteSink& sink, std::string_view bytes) {
  while (!bytes.empty()) {
    auto written = sink.Write(bytes.data(), bytes.size());
    if (!written) return base::Fail(written.error());
    // A sink that takes nothing would have us spin; count it as a failure.
    if (*written == 0) return base::Fail("write: no progress");
    // If 4 of 10 bytes were taken, the next round offers the other 6. The min guards against a
    // sink reporting more than it was given, as removing past the end is undefined.
    bytes.remove_prefix(std::min(*written, bytes.size()));
  }
  return base::Ok();
}

void writeChunks(base::Queue<std::string>& chunks, ByteSink& sink, base::Signal done) {
  base::ScopeExit cleanup;
  cleanup.Defer([done] { done.Close(); });
  while (auto chunk = chunks.Pop()) {
    // The remaining chunks stay queued, and `done` closes just as at a normal end, so it does not
    // tell the two apart.
    if (!writeAll(sink, *chunk)) return;
  }
}

}  // namespace encoder
