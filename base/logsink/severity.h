// Severities of log lines, with the names and letters that log lines and settings use.
//
//   auto threshold = base::logsink::ParseSeverity("warning");  // Severity::kWarning
#ifndef BASE_LOGSINK_SEVERITY_H_
#define BASE_LOGSINK_SEVERITY_H_

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace base::logsink {

enum class Severity : std::int8_t {
  kInfo = 0,
  kWarning = 1,
  kError = 2,
  kFatal = 3,
};

inline constexpr Severity kMinSeverity = Severity::kInfo;
inline constexpr Severity kMaxSeverity = Severity::kFatal;

// Any thread. "INFO", "WARNING", "ERROR", "FATAL"; "UNKNOWN" for a value outside the four.
std::string_view SeverityName(Severity severity);

// Any thread. The letter that opens a line's header: 'I', 'W', 'E', 'F' ('U' outside the four).
char SeverityLetter(Severity severity);

// Any thread. The severity whose name equals `text` in upper case; fails with
// "unknown severity name \"<text>\"" otherwise.
Result<Severity> ParseSeverity(std::string_view text);

}  // namespace base::logsink

#endif  // BASE_LOGSINK_SEVERITY_H_
