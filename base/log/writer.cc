/*
 * Hands bytes straight to a file descriptor, calling write again until all are out or a call
 * fails.
 */
#include "base/log/writer.h"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace base::log {
namespace {

class FdWriter final : public Writer {
 public:
  FdWriter(int fd, std::string_view name) : fd_(fd), name_(name) {}

  logsink::WriteResult Write(std::string_view bytes) override {
    logsink::WriteResult result;
    while (static_cast<std::size_t>(result.bytes) < bytes.size()) {
      const ssize_t n = write(fd_, bytes.data() + result.bytes, bytes.size() - result.bytes);
      // A signal arrived before any byte was written; the same bytes are tried again.
      if (n < 0 && errno == EINTR) continue;
      // Zero counts as a failure too, since retrying it could loop forever; it sets no errno, so
      // EIO supplies the reason.
      if (n <= 0) {
        std::string reason = std::generic_category().message(n < 0 ? errno : EIO);
        if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] += 'a' - 'A';
        result.error = Error("write " + std::string(name_) + ": " + reason);
        return result;
      }
      result.bytes += n;
    }
    return result;
  }

 private:
  const int fd_;
  const std::string_view name_;
};

}  // namespace

Writer& StderrWriter() {
  static auto* writer = new FdWriter(STDERR_FILENO, "/dev/stderr");
  return *writer;
}

}  // namespace base::log
