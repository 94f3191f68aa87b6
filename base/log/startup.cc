// The log's start-up, run before main by the static initialiser below: it checks the settings
// VANTLE_MAX_LOG_MB, VANTLE_STDERRTHRESHOLD, VANTLE_LOGTOSTDERR and VANTLE_ALSOLOGTOSTDERR in that
// order (VANTLE_LOG_DIR takes any value), then registers the exit flush. The settings have no
// further effect: no log file is written and every line goes to standard error. The first bad
// setting ends the process: a bad threshold with a FATAL log line and status 1, any other with the
// message "log: error parsing NAME="value": reason", the start-up task's stack and status 2.
//
// Every executable that links the log gets this file: the library's link options ask for the
// symbol qel_log_startup, which is defined here, so the linker cannot drop the initialiser.
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "base/log/config.h"
#include "base/log/exit_flush.h"
#include "base/log/log.h"
#include "base/log/writer.h"
#include "base/logsink/format.h"
#include "base/stackdump/stackdump.h"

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
// exit status 2. Nothing has been registered to run at exit yet.
[[noreturn]] void stopStartup(std::string_view name, std::string_view value, const Error& reason) {
  std::string text = logsink::Sprintf("log: error parsing %s=%q: %v", name, value, reason);
  text.append("\n\n").append(stackdump::CallerWithArgs(1).text);
  (void)StderrWriter().Write(text);
  _exit(2);
}

template <typename T>
void check(const char* name, Result<T> (*parse)(std::string_view)) {
  const std::string_view value = env(name);
  if (value.empty()) return;
  if (const Result<T> parsed = parse(value); !parsed) stopStartup(name, value, parsed.error());
}

void logStartup() {
  // The stack writer of the abort path must not load anything inside its signal handler.
  stackdump::Prepare();
  check("VANTLE_MAX_LOG_MB", ParseUnsigned);
  if (const std::string_view value = env("VANTLE_STDERRTHRESHOLD"); !value.empty()) {
    if (const auto threshold = ParseThreshold(value); !threshold) {
      Exitf("Invalid VANTLE_STDERRTHRESHOLD value %q: %v.", value, threshold.error());
    }
  }
  check("VANTLE_LOGTOSTDERR", ParseBool);
  check("VANTLE_ALSOLOGTOSTDERR", ParseBool);
  std::atexit(exitFunction);
}

// Before the initialisers of the program's own files, which carry no priority.
struct Startup {
  Startup() { logStartup(); }
};
__attribute__((init_priority(101))) Startup startup;

}  // namespace
}  // namespace base::log
