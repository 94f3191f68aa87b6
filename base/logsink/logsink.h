// The making of one log line. A line is described by a Meta (time, call site, severity, task);
// FormatLine turns a Meta, a format and its arguments into the line's bytes, in a buffer the caller
// provides:
//
//   W0312 09:41:07.052318      23 recorder.cc:118] webm recorder: timeout waiting for final chunks
//
// that is the severity letter, month and day, time with microseconds, the task id right-aligned in
// seven columns, the base name of the file and the line, "] " and the message, cut to 14999 bytes
// and ended by one newline.
//
//   base::logsink::LineBuffer buffer;
//   std::string_view line = base::logsink::FormatLine(buffer, meta, "took %v", args);
#ifndef BASE_LOGSINK_LOGSINK_H_
#define BASE_LOGSINK_LOGSINK_H_

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.h"
#include "base/logsink/arg.h"
#include "base/logsink/severity.h"

namespace base::logsink {

// A wall-clock instant together with the offset of the local time zone at that instant.
struct LocalTime {
  std::chrono::sys_time<std::chrono::nanoseconds> instant;
  std::chrono::seconds utc_offset{0};
};

// Any thread. The current time in the process's local time zone.
LocalTime LocalNow();

// Describes one line.
struct Meta {
  LocalTime time;                 // taken when the logging call began
  std::string_view file = "???";  // source file of the call site
  std::int64_t line = 1;          // line of the call site
  Severity severity = Severity::kInfo;
  std::int64_t thread = 0;  // id of the logging task; the start-up task has 1
};

// Bytes written and the error of the write, if any.
struct WriteResult {
  std::int64_t bytes = 0;
  std::optional<Error> error;
};

// A line, newline included, is at most this long.
inline constexpr std::size_t kMaxLineBytes = 15000;

// The bytes of one line; big, so it lives on the logging call's stack, which keeps a line free of
// allocations.
struct LineBuffer {
  std::size_t size = 0;
  std::array<char, kMaxLineBytes> bytes;
};

// Any thread. Formats the line into `buffer` and returns it, ending in a newline.
std::string_view FormatLine(LineBuffer& buffer, const Meta& meta, std::string_view format,
                            std::span<const Arg> args);

}  // namespace base::logsink

#endif  // BASE_LOGSINK_LOGSINK_H_
