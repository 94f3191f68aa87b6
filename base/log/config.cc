/*
 * Turns setting texts into numbers, booleans and severities, accepting a text only if all of it
 * fits the syntax. Failures quote the text as it was given, including any prefix or sign, and keep
 * bad syntax apart from a well-formed number that is too large.
 */
#include "base/log/config.h"

#include <array>
#include <charconv>
#include <limits>

#include "base/logsink/format.h"

namespace base::log {
namespace {

Error invalidSyntax(std::string_view what, std::string_view text) {
  return Error(logsink::Sprintf("parse %s %q: invalid syntax", what, text));
}

Error outOfRange(std::string_view what, std::string_view text) {
  return Error(logsink::Sprintf("parse %s %q: value out of range", what, text));
}

}  // namespace

Result<std::uint64_t> ParseUnsigned(std::string_view text) {
  constexpr std::string_view kWhat = "unsigned integer";
  std::string_view digits = text;
  int base = 10;
  // A lone "0" stays decimal. A longer text starting with 0 takes its base from the second
  // character, or is octal without a letter: "017" gives 15. "0x" leaves no digits and fails
  // below.
  if (digits.size() > 1 && digits[0] == '0') {
    switch (digits[1]) {
      case 'x':
      case 'X':
        base = 16;
        digits.remove_prefix(2);
        break;
      case 'o':
      case 'O':
        base = 8;
        digits.remove_prefix(2);
        break;
      case 'b':
      case 'B':
        base = 2;
        digits.remove_prefix(2);
        break;
      default:
        base = 8;
        digits.remove_prefix(1);
        break;
    }
  }
  if (digits.empty()) return Fail(invalidSyntax(kWhat, text));
  // Every character must be a digit of the base: no sign, no blank, nothing after the number.
  for (const char c : digits) {
    // The base bounds the decimal digits: in octal, '8' - '0' is 8, not below 8, so "08" is a
    // syntax error.
    const bool digit = (c >= '0' && c <= '9' && c - '0' < base) ||
                       (base == 16 && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
    if (!digit) return Fail(invalidSyntax(kWhat, text));
  }
  std::uint64_t value = 0;
  const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  // The characters are already checked, so only overflow is left to fail, from
  // 18446744073709551616 upwards.
  if (result.ec != std::errc()) return Fail(outOfRange(kWhat, text));
  return value;
}

Result<bool> ParseBool(std::string_view text) {
  constexpr std::array<std::string_view, 6> kTrue = {"1", "t", "T", "TRUE", "true", "True"};
  constexpr std::array<std::string_view, 6> kFalse = {"0", "f", "F", "FALSE", "false", "False"};
  for (const std::string_view t : kTrue) {
    if (text == t) return true;
  }
  for (const std::string_view f : kFalse) {
    if (text == f) return false;
  }
  return Fail(invalidSyntax("boolean", text));
}

Result<logsink::Severity> ParseThreshold(std::string_view text) {
  if (auto named = logsink::ParseSeverity(text)) return *named;
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // The sign is already stripped, so a second one, as in "+-1", fails here. On overflow the end
  // still lies past the last digit, so trailing characters are reported as bad syntax even after a
  // number that is too large.
  if (digits.empty() || digits[0] < '0' || digits[0] > '9' ||
      end != digits.data() + digits.size()) {
    return Fail(invalidSyntax("integer", text));
  }
  // Negative numbers reach one further than positive ones: 2^63 against 2^63 - 1.
  const std::uint64_t limit =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
  if (ec == std::errc::result_out_of_range || magnitude > limit) {
    return Fail(outOfRange("integer", text));
  }
  // Negating while unsigned wraps instead of overflowing, so a magnitude of 2^63 also converts.
  const std::int64_t value =
      negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  constexpr auto kMin = static_cast<std::int64_t>(logsink::kMinSeverity);
  constexpr auto kMax = static_cast<std::int64_t>(logsink::kMaxSeverity);
  // Compared as a 64-bit value before the cast to the enum, so 256 is refused rather than
  // narrowed.
  if (value < kMin || value > kMax) {
    return Fail(logsink::Sprintf("Severity %d out of range (min %d, max %d).", value, kMin, kMax));
  }
  return static_cast<logsink::Severity>(value);
}

}  // namespace base::log
