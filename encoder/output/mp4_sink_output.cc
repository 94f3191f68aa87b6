/*
 * Passes the MP4 writer's appends and overwrites to the sink, recording failures through Noted,
 * while ReadAt bypasses the sink and reads the file itself.
 */
#include "encoder/output/mp4_sink_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace encoder {

SinkMp4Output::~SinkMp4Output() {
  if (read_fd_ >= 0) ::close(read_fd_);
}

base::Status SinkMp4Output::Append(std::string_view bytes) { return Noted(writeAll(sink_, bytes)); }

base::Status SinkMp4Output::WriteAt(uint64_t offset, std::string_view bytes) {
  return Noted(sink_.WriteAt(offset, bytes));
}

base::Result<std::size_t> SinkMp4Output::ReadAt(uint64_t offset, char* data, std::size_t size) {
  if (read_fd_ < 0) {
    struct stat st {};
    // A pipe fails here, and Mp4Writer's one-byte probe takes that as the cue to put the index at
    // the end.
    if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
      return base::Fail("output is not a file that can be read back");
    }
    // A new open of the same file, not a dup: the descriptor we were given may be write-only.
    const std::string path = "/proc/self/fd/" + std::to_string(fd_);
    read_fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (read_fd_ < 0)
      return base::Fail("open output for reading: " + std::string(std::strerror(errno)));
  }
  while (true) {
    // A short count, or 0 at end of file, is returned as is: moveFrames loops on short reads and
    // fails on 0.
    const ssize_t n = ::pread(read_fd_, data, size, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return base::Fail("read back output: " + std::string(std::strerror(errno)));
  }
}

}  // namespace encoder
