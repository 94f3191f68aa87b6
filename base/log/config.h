// The parsers of the log's settings. Start-up checks the settings with them and they have no
// further effect: no log file is written and every line goes to standard error.
#ifndef BASE_LOG_CONFIG_H_
#define BASE_LOG_CONFIG_H_

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "base/logsink/severity.h"

namespace base::log {

// Any thread. An unsigned 64-bit integer in decimal, or in hexadecimal, octal or binary after a
// "0x", "0o" (or just "0") or "0b" prefix. Fails with "invalid syntax" or "value out of range".
Result<std::uint64_t> ParseUnsigned(std::string_view text);

// Any thread. "1", "t", "T", "TRUE", "true", "True" and their "0"/false counterparts. Fails with
// "invalid syntax".
Result<bool> ParseBool(std::string_view text);

// Any thread. A severity name in any letter case, or a decimal integer with an optional sign from
// 0 to 3. Fails with the integer parser's reason for other texts, and with
// "Severity <n> out of range (min 0, max 3)." for other numbers.
Result<logsink::Severity> ParseThreshold(std::string_view text);

}  // namespace base::log

#endif  // BASE_LOG_CONFIG_H_
