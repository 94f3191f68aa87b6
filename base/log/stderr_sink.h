// The standard-error sink: writes every line, each preceded by the fixed prefix
// "ERROR: logging before vantle.Init: " (the log has no other mode). The prefix and the line are
// two writes under one mutex, so lines of different tasks never interleave.
#ifndef BASE_LOG_STDERR_SINK_H_
#define BASE_LOG_STDERR_SINK_H_

#include <functional>
#include <mutex>
#include <string_view>

#include "base/log/writer.h"
#include "base/logsink/logsink.h"

namespace base::log {

inline constexpr std::string_view kUninitializedPrefix = "ERROR: logging before vantle.Init: ";

class StderrSink final {
 public:
  // Any thread. Writes the prefix, then `line` (ending in a newline); the prefix's error is
  // ignored. Returns the bytes of both writes and the error of the line's write.
  logsink::WriteResult Emit(std::string_view line);

  // Any thread. Writes to `writer` instead of standard error (nullptr: standard error again);
  // returns the previous writer. For tests and benchmarks.
  Writer* SetWriter(Writer* writer);

  // Any thread. Hooks run under the sink's lock right before and right after each line, so that a
  // status line of the program's own (a progress line) can be cleared and redrawn around it; empty
  // functions remove them.
  void SetLineHooks(std::function<void()> before, std::function<void()> after);

  // Any thread. Runs `write` under the sink's lock, so that what it writes to standard error never
  // lands inside a log line.
  void WithLock(const std::function<void()>& write);

 private:
  std::mutex mu_;
  Writer* w_ = nullptr;                // guarded by mu_; nullptr: standard error
  std::function<void()> before_line_;  // guarded by mu_
  std::function<void()> after_line_;   // guarded by mu_
};

// The process's standard-error sink, never destroyed.
StderrSink& stderrSink();

}  // namespace base::log

#endif  // BASE_LOG_STDERR_SINK_H_
