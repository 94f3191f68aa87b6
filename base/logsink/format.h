// printf-style formatting for log messages, with the verbs of the system's formats: %v (a value in
// its default text form: an error's message, a duration in its short form "1.5s", a number or a
// text as it is), %q (a text in double quotes with backslash escapes), %s (a text), %d (an integer;
// a duration in nanoseconds) and %%. There are no flags, widths or precisions. Mistakes are written
// into the text rather than failing: "%!d(string=abc)" for a verb that does not fit its argument,
// "%!v(MISSING)" for a missing argument, "%!(EXTRA int=3)" for arguments left over.
//
//   std::string text = base::logsink::Sprintf("took %v, %d left: %q", 1500ms, 3, "a\tb");
//   // took 1.5s, 3 left: "a\tb"
#ifndef BASE_LOGSINK_FORMAT_H_
#define BASE_LOGSINK_FORMAT_H_

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/logsink/arg.h"

namespace base::logsink {

// Any thread. Appends `format` with its verbs replaced by `args` to `out`. Allocates nothing of its
// own (an argument's message() may).
void Format(Output& out, std::string_view format, std::span<const Arg> args);

// Any thread. Format into a new string.
std::string FormatToString(std::string_view format, std::span<const Arg> args);

template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  const std::array<Arg, sizeof...(Args)> list{MakeArg(args)...};
  return FormatToString(format, list);
}

// Any thread. A duration in its short form: "0s", "999ns", "1.5µs", "100ms", "15s", "1m30s",
// "2h3m4.5s"; negative durations with a leading "-".
void AppendDuration(Output& out, std::int64_t nanoseconds);

// Any thread. A text in double quotes with backslash escapes: \a \b \f \n \r \t \v \\ \", \xNN for
// other control bytes and for bytes that are not UTF-8, \uNNNN for unprintable characters.
void AppendQuoted(Output& out, std::string_view text);

// An Output that appends to a std::string.
class StringOutput final : public Output {
 public:
  explicit StringOutput(std::string& text) : text_(text) {}
  void Append(std::string_view bytes) override { text_.append(bytes); }

 private:
  std::string& text_;
};

}  // namespace base::logsink

#endif  // BASE_LOGSINK_FORMAT_H_
