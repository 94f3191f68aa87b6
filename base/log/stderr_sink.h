// The standard-error sink: writes every line while the log is uninitialised (always, in this
// program), each preceded by the fixed prefix "ERROR: logging before vantle.Init: ". The prefix
// and the line are two writes under one mutex, so lines of different tasks never interleave.
#ifndef BASE_LOG_STDERR_SINK_H_
#define BASE_LOG_STDERR_SINK_H_

#include <atomic>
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

 private:
  std::mutex mu_;
  Writer* w_ = nullptr;  // guarded by mu_; nullptr: standard error
  std::atomic<logsink::Severity> threshold_{logsink::Severity::kError};
};

// The process's standard-error sink, never destroyed.
StderrSink& stderrSink();

}  // namespace base::log

#endif  // BASE_LOG_STDERR_SINK_H_
