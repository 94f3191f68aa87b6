// The log's start-up, run before main by the static initialiser below, in this order: read and
// check VANTLE_MAX_LOG_MB and VANTLE_LOG_DIR; register the sinks, start the background flusher and
// register the file sink's flush; read and check VANTLE_STDERRTHRESHOLD, VANTLE_LOGTOSTDERR and
// VANTLE_ALSOLOGTOSTDERR; register the exit flush. The first bad setting in that order ends the
// process: a bad threshold with a FATAL log line and status 1, any other with the message
// "log: error parsing NAME="value": reason", the start-up task's stack and status 2.
//
// Every executable that links the log gets this file: the library's link options ask for the
// symbol qel_log_startup, which is defined here, so the linker cannot drop the initialiser.
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "base/log/config.h"
#include "base/log/exit_flush.h"
#include "base/log/file_sink.h"
#include "base/log/log.h"
#include "base/log/stderr_sink.h"
#include "base/log/task_id.h"
#include "base/logsink/format.h"
#include "base/logsink/logsink.h"
#include "base/stackdump/stackdump.h"
#include "base/vantle/vantle.h"

extern "C" {
// Referenced by the library's link options (-u) to pull this file into every executable.
[[gnu::used]] extern const int qel_log_startup = 1;
}

namespace base::log {
namespace {

// The value of an environment variable; empty when it is unset.
std::string_view env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string_view(value) : std::string_view();
}

// Ends start-up before main: the message and the start-up task's stack on standard error, then
// exit status 2. Nothing else has been registered to run at exit yet.
[[noreturn]] void stopStartup(std::string_view name, std::string_view value, const Error& reason) {
  std::string text = logsink::Sprintf("log: error parsing %s=%q: %v", name, value, reason);
  text.append("\n\n").append(stackdump::CallerWithArgs(1).text);
  (void)StderrWriter().Write(text);
  _exit(2);
}

bool boolSetting(const char* name) {
  const std::string_view value = env(name);
  if (value.empty()) return false;
  const Result<bool> parsed = ParseBool(value);
  if (!parsed) stopStartup(name, value, parsed.error());
  return *parsed;
}

void logStartup() {
  // The stack writer of the abort path must not load anything inside its signal handler.
  stackdump::Prepare();
  Config& config = processConfig();

  if (const std::string_view value = env("VANTLE_MAX_LOG_MB"); !value.empty()) {
    const Result<std::uint64_t> megabytes = ParseUnsigned(value);
    if (!megabytes) stopStartup("VANTLE_MAX_LOG_MB", value, megabytes.error());
    config.max_size = *megabytes << 20;
  }
  config.log_dir = env("VANTLE_LOG_DIR");

  logsink::RegisterText(&stderrSink());
  logsink::RegisterText(&fileSink());
  std::thread(flushDaemon, &fileSink()).detach();
  vantle::OnFlush([] { fileSink().FlushAll(); });

  if (const std::string_view value = env("VANTLE_STDERRTHRESHOLD"); !value.empty()) {
    const Result<logsink::Severity> threshold = ParseThreshold(value);
    if (!threshold) {
      const std::array<logsink::Arg, 2> args{logsink::MakeArg(value),
                                             logsink::MakeArg(threshold.error())};
      ctxexitf(nullptr, 0, "Invalid VANTLE_STDERRTHRESHOLD value %q: %v.", args);
    }
    config.stderr_threshold = *threshold;
  }
  stderrSink().SetThreshold(config.stderr_threshold);
  config.log_to_stderr = boolSetting("VANTLE_LOGTOSTDERR");
  config.also_log_to_stderr = boolSetting("VANTLE_ALSOLOGTOSTDERR");

  std::atexit(exitFunction);
}

// Before the initialisers of the program's own files, which carry no priority.
struct Startup {
  Startup() { logStartup(); }
};
__attribute__((init_priority(101))) Startup startup;

}  // namespace
}  // namespace base::log
