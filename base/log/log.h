// The diagnostic log: the only way the program tells a human what went wrong. Every line goes to
// standard error (standard output carries the video), after the prefix
// "ERROR: logging before vantle.Init: ", with a header of severity letter, date, time, task id
// and the file and line of the call:
//
//   base::log::Warningf("webm encoder: failed to activate target: %v", err);
//   // ERROR: logging before vantle.Init: W0312 09:41:07.052318      23 recording_setup.cc:75] ...
//
// Formats take the verbs of base/logsink/format.h: %v (an error's message, a duration as "15s"),
// %q (a quoted text), %s and %d. The log checks its settings from the environment before main runs
// (startup.cc) and ends the process on bad settings (status 1 or 2) and when standard error cannot
// be written (status 2).
#ifndef BASE_LOG_LOG_H_
#define BASE_LOG_LOG_H_

#include <array>
#include <concepts>
#include <source_location>
#include <span>
#include <string_view>

#include "base/logsink/arg.h"
#include "base/logsink/severity.h"

namespace base::log {

// A format text together with the place of the call it was written in. It is made implicitly
// from the format argument of Warningf and its kin, so the call site needs no macro.
class FormatString {
 public:
  template <typename S>
  requires std::convertible_to<const S&, std::string_view> FormatString(
      const S& text,  // NOLINT: implicit by design
      std::source_location where = std::source_location::current())
      : text_(text), where_(where) {}

  std::string_view text() const { return text_; }
  const std::source_location& where() const { return where_; }

 private:
  std::string_view text_;
  std::source_location where_;
};

// Any thread. The single path behind every entry point: logs one line at `severity`, with the call
// site that `format` carries ("???" and line 1 when it has none). A line that cannot be written to
// standard error ends the process with status 2.
void Logv(logsink::Severity severity, const FormatString& format,
          std::span<const logsink::Arg> args);

// Any thread. Logs at FATAL, then ends the process with exit status 1.
[[noreturn]] void Exitv(const FormatString& format, std::span<const logsink::Arg> args);

// Any thread. Logs at WARNING. Never fails towards the caller.
template <typename... Args>
void Warningf(FormatString format, const Args&... args) {
  const std::array<logsink::Arg, sizeof...(Args)> list{logsink::MakeArg(args)...};
  Logv(logsink::Severity::kWarning, format, list);
}

// Any thread. Logs at ERROR. Never fails towards the caller.
template <typename... Args>
void Errorf(FormatString format, const Args&... args) {
  const std::array<logsink::Arg, sizeof...(Args)> list{logsink::MakeArg(args)...};
  Logv(logsink::Severity::kError, format, list);
}

// Any thread. Logs at FATAL, then ends the process with exit status 1.
template <typename... Args>
[[noreturn]] void Exitf(FormatString format, const Args&... args) {
  const std::array<logsink::Arg, sizeof...(Args)> list{logsink::MakeArg(args)...};
  Exitv(format, list);
}

}  // namespace base::log

#endif  // BASE_LOG_LOG_H_
