// The record of one log line and its way to the sinks. Every line is described by a Meta (time,
// call site, severity, task); textPrintf turns a Meta, a format and its arguments into the line's
// bytes once, in a pooled buffer, and hands the same bytes to every registered text sink that
// wants the line:
//
//   W0312 09:41:07.052318      23 recorder.cc:118] webm recorder: timeout waiting for final chunks
//
// that is the severity letter, month and day, time with microseconds, the task id right-aligned in
// seven columns, the base name of the file and the line, "] " and the message, cut to 14999 bytes
// and ended by one newline.
//
//   base::logsink::RegisterText(&my_sink);                       // at start-up only
//   auto [bytes, error] = base::logsink::Printf(meta, "took %v", elapsed);
#ifndef BASE_LOGSINK_LOGSINK_H_
#define BASE_LOGSINK_LOGSINK_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.h"
#include "base/logsink/arg.h"
#include "base/logsink/format.h"
#include "base/logsink/severity.h"
#include "base/stackdump/stackdump.h"

namespace base {
class Context;
}

namespace base::logsink {

// A wall-clock instant together with the offset of the local time zone at that instant.
struct LocalTime {
  std::chrono::sys_time<std::chrono::nanoseconds> instant;
  std::chrono::seconds utc_offset{0};
};

// Any thread. The current time in the process's local time zone.
LocalTime LocalNow();

// Describes one line; filled by the log's entry point and handed read-only to every sink, which
// must not keep it after Emit returns.
struct Meta {
  const Context* context = nullptr;  // the caller's context; none in this system
  LocalTime time;                    // taken when the logging call began
  std::string_view file = "???";     // source file of the call site
  std::int64_t line = 1;             // line of the call site
  std::int64_t depth = 0;            // frames between the reader and the call site
  Severity severity = Severity::kInfo;
  bool verbose = false;                        // verbosity-filtered logging; never in this system
  std::int64_t thread = 0;                     // id of the logging task; the start-up task has 1
  const stackdump::ArgStack* stack = nullptr;  // a captured stack; none in this system
};

// Bytes written and the error of the write, if any.
struct WriteResult {
  std::int64_t bytes = 0;
  std::optional<Error> error;
};

// A text sink: a destination for formatted lines.
class Text {
 public:
  virtual ~Text() = default;
  // Writes `line` (the formatted line, ending in a newline). Called from the logging task.
  virtual WriteResult Emit(const Meta& meta, std::string_view line) = 0;
  // Whether the sink wants the line that `meta` describes. Called from the logging task.
  virtual bool Enabled(const Meta& meta) = 0;
};

// A line, newline included, is at most this long.
inline constexpr std::size_t kMaxLineBytes = 15000;

// Start-up only, before any task logs. Appends `sink` to the registry, which is read without a
// lock afterwards. `sink` must live for the rest of the process.
void RegisterText(Text* sink);

// Any thread. The registered sinks, in registration order.
std::span<Text* const> TextSinks();

// Any thread. Formats the line once and hands it to every registered sink whose Enabled is true.
// Returns the largest byte count that a sink reported and the first error that a sink returned.
// A line that no sink wants is not formatted, unless it is FATAL.
WriteResult Printf(const Meta& meta, std::string_view format, std::span<const Arg> args);

template <typename... Args>
WriteResult Printf(const Meta& meta, std::string_view format, const Args&... args) {
  const std::array<Arg, sizeof...(Args)> list{MakeArg(args)...};
  return Printf(meta, format, std::span<const Arg>(list));
}

namespace internal {

// Printf over the given sinks rather than the registry.
WriteResult textPrintf(std::span<Text* const> sinks, const Meta& meta, std::string_view format,
                       std::span<const Arg> args);

}  // namespace internal
}  // namespace base::logsink

#endif  // BASE_LOGSINK_LOGSINK_H_
