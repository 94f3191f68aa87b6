#include "base/log/log.h"

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "base/log/exit_flush.h"
#include "base/log/file_sink.h"
#include "base/log/task_id.h"
#include "base/logsink/logsink.h"
#include "base/logsink/pool.h"
#include "base/stackdump/stackdump.h"

namespace base::log {
namespace {

logsink::Pool<logsink::Meta>& metaPool() {
  static auto* pool = new logsink::Pool<logsink::Meta>(64);
  return *pool;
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
  logsink::Meta meta;
  meta.time = logsink::LocalNow();
  meta.file = here.file_name();
  meta.line = here.line();
  meta.depth = 0;
  meta.severity = logsink::Severity::kFatal;
  meta.thread = CurrentTaskID();
  const stackdump::ArgStack stack = stackdump::CallerWithArgs(0);
  (void)logsink::Printf(
      meta, "log: exiting because of error writing previous log to sinks: %v\n\n%v\n", err, stack);
  flushAndAbort();
}

// Dispatches a filled Meta; a sink error starts the sink-failure action.
void sinkf(logsink::Meta* meta, std::string_view format, std::span<const logsink::Arg> args) {
  ++meta->depth;
  const logsink::WriteResult result = logsink::Printf(*meta, format, args);
  if (result.error) onSinkFailure(*result.error);
}

}  // namespace

void ctxlogf(const Context* ctx, int depth, logsink::Severity severity, bool verbose,
             bool with_stack, const FormatString& format, std::span<const logsink::Arg> args) {
  const logsink::LocalTime now = logsink::LocalNow();
  std::string_view file = format.where().file_name();
  std::int64_t line = format.where().line();
  if (file.empty() || line <= 0) {
    file = "???";
    line = 1;
  }

  std::string_view text = format.text();
  std::string text_with_stack;
  std::vector<logsink::Arg> args_with_stack;
  stackdump::ArgStack stack;
  if (with_stack) {
    // Starts at the call site, `depth` frames above ctxlogf's caller.
    stack = stackdump::CallerWithArgs(depth + 1);
    text_with_stack.assign(text).append("\n\n%v\n");
    text = text_with_stack;
    args_with_stack.assign(args.begin(), args.end());
    args_with_stack.push_back(logsink::MakeArg(stack));
    args = args_with_stack;
  }

  logsink::Meta* meta = metaPool().Get();
  meta->context = ctx;
  meta->time = now;
  meta->file = file;
  meta->line = line;
  meta->depth = depth + 1;
  meta->severity = severity;
  meta->verbose = verbose;
  meta->thread = CurrentTaskID();
  meta->stack = nullptr;
  sinkf(meta, text, args);
  meta->context = nullptr;
  meta->stack = nullptr;
  metaPool().Put(meta);
}

void ctxexitf(const Context* ctx, int depth, const FormatString& format,
              std::span<const logsink::Arg> args) {
  ctxlogf(ctx, depth + 1, logsink::Severity::kFatal, false, false, format, args);
  fileSink().FlushAll();
  std::exit(1);
}

}  // namespace base::log
