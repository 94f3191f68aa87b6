// The standard-error sink: writes every line while the log is uninitialised (always, in this
// program), each preceded by the fixed prefix "ERROR: logging before vantle.Init: ". The prefix
// and the line are two writes under one mutex, so lines of different tasks never interleave.
#ifndef BASE_LOG_STDERR_SINK_H_
#define BASE_LOG_STDERR_SINK_H_

#include <atomic>
#include <functional>
#include <mutex>
#include <string_view>

#include "base/log/writer.h"
#include "base/logsink/logsink.h"

namespace base::log {

inline constexpr std::string_view kUninitializedPrefix = "ERROR: logging before vantle.Init: ";

class StderrSink final : public logsink::Text {
 public:
  // Any thread. Writes the prefix, then the line; the prefix's error is ignored. Returns the bytes
  // of both writes and the error of the line's write.
  logsink::WriteResult Emit(const logsink::Meta& meta, std::string_view line) override;

  // Any thread. True for every line while the log is uninitialised; once initialised, for lines at
  // or above the threshold.
  bool Enabled(const logsink::Meta& meta) override;

  // Start-up. The lowest severity copied to standard error once the log is initialised.
  void SetThreshold(logsink::Severity threshold);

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
  Writer* w_ = nullptr;  // guarded by mu_; nullptr: standard error
  std::function<void()> before_line_;  // guarded by mu_
  std::function<void()> after_line_;   // guarded by mu_
  std::atomic<logsink::Severity> threshold_{logsink::Severity::kError};
};

// The process's standard-error sink, never destroyed.
StderrSink& stderrSink();

}  // namespace base::log

#endif  // BASE_LOG_STDERR_SINK_H_
