#include "base/log/log.h"

#include <cstdlib>
#include <mutex>

#include "base/log/exit_flush.h"
#include "base/log/stderr_sink.h"
#include "base/log/task_id.h"
#include "base/logsink/logsink.h"
#include "base/stackdump/stackdump.h"

namespace base::log {
namespace {

logsink::Meta metaHere(logsink::Severity severity, std::string_view file, std::int64_t line) {
  return {.time = logsink::LocalNow(),
          .file = file,
          .line = line,
          .severity = severity,
          .thread = CurrentTaskID()};
}

// The sink-failure action: reports the error as a FATAL line and ends the process through the
// abort path. It runs once per process; other tasks that get here wait behind it until the process
// ends, and a log call made on the way (the abort path's own report) does not start it again.
void onSinkFailure(const Error& err) {
  thread_local bool failing = false;
  if (failing) return;
  static auto* once = new std::mutex;
  once->lock();  // never unlocked: the process ends before this returns
  failing = true;

  const std::source_location here = std::source_location::current();
  const stackdump::ArgStack stack = stackdump::CallerWithArgs(0);
  const std::array<logsink::Arg, 2> args{logsink::MakeArg(err), logsink::MakeArg(stack)};
  logsink::LineBuffer buffer;
  (void)stderrSink().Emit(logsink::FormatLine(
      buffer, metaHere(logsink::Severity::kFatal, here.file_name(), here.line()),
      "log: exiting because of error writing previous log to sinks: %v\n\n%v\n", args));
  flushAndAbort();
}

}  // namespace

void Logv(logsink::Severity severity, const FormatString& format,
          std::span<const logsink::Arg> args) {
  std::string_view file = format.where().file_name();
  std::int64_t line = format.where().line();
  if (file.empty() || line <= 0) {
    file = "???";
    line = 1;
  }
  logsink::LineBuffer buffer;
  const logsink::WriteResult written = stderrSink().Emit(
      logsink::FormatLine(buffer, metaHere(severity, file, line), format.text(), args));
  if (written.error) onSinkFailure(*written.error);
}

void Exitv(const FormatString& format, std::span<const logsink::Arg> args) {
  Logv(logsink::Severity::kFatal, format, args);
  std::exit(1);
}

}  // namespace base::log
