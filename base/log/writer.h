// Byte destinations of the log: standard error, written without buffering, or a stand-in that a
// test or benchmark installs in its place.
#ifndef BASE_LOG_WRITER_H_
#define BASE_LOG_WRITER_H_

#include <string_view>

#include "base/logsink/logsink.h"

namespace base::log {

class Writer {
 public:
  // Writes all of `bytes` or fails; returns the number of bytes written and the error.
  virtual logsink::WriteResult Write(std::string_view bytes) = 0;

 protected:
  ~Writer() = default;
};

// Any thread. The writer of file descriptor 2, which loops over short writes and fails with
// "write /dev/stderr: <reason>". Never destroyed.
Writer& StderrWriter();

}  // namespace base::log

#endif  // BASE_LOG_WRITER_H_
