/*
 * Maps severities to names and letters and parses names back, using one table for both directions.
 */
#include "base/logsink/severity.h"

#include <array>
#include <string>

namespace base::logsink {
namespace {

// Indexed by the enum's value, so the order must follow Severity.
constexpr std::array<std::string_view, 4> kNames = {"INFO", "WARNING", "ERROR", "FATAL"};

bool validSeverity(Severity severity) {
  return severity >= kMinSeverity && severity <= kMaxSeverity;
}

}  // namespace

std::string_view SeverityName(Severity severity) {
  return validSeverity(severity) ? kNames[static_cast<std::size_t>(severity)] : "UNKNOWN";
}

// Indexing is valid because no name is empty, "UNKNOWN" included.
char SeverityLetter(Severity severity) { return SeverityName(severity)[0]; }

Result<Severity> ParseSeverity(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) {
    // Changes ASCII letters only, independent of the locale.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (upper == kNames[i]) return static_cast<Severity>(i);
  }
  std::string message = "unknown severity name \"";
  message.append(text).append("\"");
  return Fail(std::move(message));
}

}  // namespace base::logsink
