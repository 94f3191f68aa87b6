/*
 * Expands a format string against type-erased arguments, passing the pieces to an Output as it
 * goes. Format copies the text between percent signs and hands each verb, with the next argument,
 * to formatArg, which chooses a helper by the argument's kind: decimal, float, quoted text or
 * duration. The helpers share no state and build numbers in fixed stack buffers. A mistake in the
 * format becomes part of the output, and formatting goes on.
 */
#include "base/logsink/format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>

namespace base::logsink {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// Decodes one UTF-8 character at the start of `text`; returns its length, or 0 if the bytes there
// are not UTF-8.
int decodeRune(std::string_view text, char32_t& rune) {
  // The text must hold at least one byte, as the first is read before any length check.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char c = byte(0);
  if (c < 0x80) {
    rune = c;
    return 1;
  }
  int length = 0;
  // The range of the second byte is narrowed after some lead bytes: this shuts out overlong forms
  // (E0, F0), surrogates (ED) and values above U+10FFFF (F4).
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() < static_cast<std::size_t>(length)) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (int i = 2; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
  }
  // The shifted mask keeps the lead byte's payload bits. For E2 82 AC the length is 3 and the mask
  // 0x0F, so rune goes from 0x2 to 0x82 to 0x20AC.
  rune = c & (0x7F >> length);
  for (int i = 1; i < length; ++i) rune = (rune << 6) | (byte(i) & 0x3F);
  return length;
}

// Characters outside ASCII that are written as escapes: controls, spaces other than the ASCII
// blank, invisible format characters, private use and non-characters.
bool printable(char32_t r) {
  if (r < 0xA1) return false;  // C1 controls and the no-break space
  if (r == 0xAD || r == 0x1680 || r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  // The mask ignores the plane and the lowest bit, so this matches the last two code points of
  // each plane, such as U+FFFE and U+1FFFF.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xF0000) return false;
  return true;
}

void appendHexEscape(Output& out, char kind, std::uint32_t value, int digits) {
  char escape[10] = {'\\', kind};
  for (int i = 0; i < digits; ++i)
    escape[2 + i] = kLowerHex[(value >> (4 * (digits - 1 - i))) & 0xF];
  out.Append(std::string_view(escape, 2 + digits));
}

// The escape of an ASCII byte that is not printed as it is.
std::string_view asciiEscape(unsigned char c) {
  switch (c) {
    case '\a':
      return "\\a";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\v':
      return "\\v";
    case '\\':
      return "\\\\";
    case '"':
      return "\\\"";
    default:
      return {};
  }
}

void appendDecimal(Output& out, bool negative, std::uint64_t magnitude) {
  // A minus sign and the 20 digits of the largest 64-bit value fit exactly, so to_chars cannot run
  // out of room.
  char digits[21];
  char* p = digits;
  if (negative) *p++ = '-';
  p = std::to_chars(p, digits + sizeof digits, magnitude).ptr;
  out.Append(std::string_view(digits, p - digits));
}

// The shortest digits that read back as the same value, in exponent form when the exponent is
// below -4 or at least 6 (1e+06, 123456, 0.0001, 1e-05); "+Inf", "-Inf", "NaN".
void appendFloat(Output& out, double value) {
  if (std::isnan(value)) return out.Append("NaN");
  if (std::isinf(value)) return out.Append(value < 0 ? "-Inf" : "+Inf");
  char digits[32];
  char* p = digits;
  // Unlike a comparison with 0, signbit also catches negative zero, which prints as "-0".
  if (std::signbit(value)) *p++ = '-';
  const double magnitude = std::fabs(value);
  // The scientific form is written first to learn the exponent, and stays as the result when that
  // is out of range. 123456 gives "1.23456e+05", exponent 5, and is then overwritten in fixed form
  // from p, after any sign.
  char* end = std::to_chars(p, digits + sizeof digits, magnitude, std::chars_format::scientific).ptr;
  const char* e = std::find(p, end, 'e');
  int exponent = 0;
  // from_chars takes a minus sign but no plus, so a plus is stepped over.
  std::from_chars(e + 1 + (e[1] == '+'), end, exponent);
  if (exponent >= -4 && exponent < 6) {
    end = std::to_chars(p, digits + sizeof digits, magnitude, std::chars_format::fixed).ptr;
  }
  out.Append(std::string_view(digits, end - digits));
}

std::string_view typeName(const Arg& arg) {
  switch (arg.kind()) {
    case Arg::Kind::kBool:
      return "bool";
    case Arg::Kind::kInt:
      return "int";
    case Arg::Kind::kUint:
      return "uint";
    case Arg::Kind::kFloat:
      return "float64";
    case Arg::Kind::kString:
      return "string";
    case Arg::Kind::kError:
    case Arg::Kind::kCustom:
      return "error";
    case Arg::Kind::kDuration:
      return "duration";
    case Arg::Kind::kPointer:
      return "pointer";
  }
  return "?";
}

// Writes one argument for `verb` (its text: one byte, or one UTF-8 character in a mistake).
void formatArg(Output& out, const Arg& arg, std::string_view verb) {
  // A verb of several bytes becomes a zero byte, which matches no case below and so ends in the
  // mistake text.
  const char v = verb.size() == 1 ? verb[0] : '\0';
  switch (arg.kind()) {
    case Arg::Kind::kBool:
      if (v == 'v') return out.Append(arg.boolean() ? "true" : "false");
      break;
    case Arg::Kind::kInt:
      if (v == 'v' || v == 'd') {
        const std::int64_t value = arg.integer();
        // Negating in unsigned arithmetic keeps the smallest value from overflowing: -2^63 gives
        // the magnitude 2^63.
        return appendDecimal(out, value < 0,
                             value < 0 ? 0 - static_cast<std::uint64_t>(value)
                                       : static_cast<std::uint64_t>(value));
      }
      break;
    case Arg::Kind::kUint:
      if (v == 'v' || v == 'd') return appendDecimal(out, false, arg.unsigned_integer());
      break;
    case Arg::Kind::kFloat:
      if (v == 'v') return appendFloat(out, arg.floating());
      break;
    case Arg::Kind::kString:
    case Arg::Kind::kError:
      if (v == 'v' || v == 's') return out.Append(arg.text());
      if (v == 'q') return AppendQuoted(out, arg.text());
      break;
    case Arg::Kind::kCustom:
      if (v == 'v' || v == 's' || v == 'q') {
        // The message is collected first, so that if printing throws a std::exception halfway, no
        // partial text has reached `out` and the failure note replaces it whole.
        std::string value;
        try {
          StringOutput into(value);
          arg.PrintCustom(into);
        } catch (const std::exception& e) {
          value.assign("<message failed: ").append(e.what()).append(">");
        }
        return v == 'q' ? AppendQuoted(out, value) : out.Append(value);
      }
      break;
    case Arg::Kind::kDuration:
      if (v == 'd') return formatArg(out, Arg::Int(arg.integer()), verb);
      if (v == 'v' || v == 's') return AppendDuration(out, arg.integer());
      if (v == 'q') {  // a duration's text needs no escape
        out.Append("\"");
        AppendDuration(out, arg.integer());
        return out.Append("\"");
      }
      break;
    case Arg::Kind::kPointer: {
      if (v != 'v') break;
      const auto address = reinterpret_cast<std::uintptr_t>(arg.pointer());
      if (address == 0) return out.Append("<nil>");
      char digits[18] = {'0', 'x'};
      const char* end = std::to_chars(digits + 2, digits + sizeof digits, address, 16).ptr;
      return out.Append(std::string_view(digits, end - digits));
    }
  }
  out.Append("%!");
  out.Append(verb);
  out.Append("(");
  out.Append(typeName(arg));
  out.Append("=");
  // Each kind accepts "v", so this call prints the value and cannot come back here.
  formatArg(out, arg, "v");
  out.Append(")");
}

// Writes the fraction of v / 10^precision (".12345") before `end`, leaving out trailing zeros and
// the point when the fraction is 0; returns the new start and v / 10^precision.
char* durationFraction(char* end, std::uint64_t& v, int precision) {
  // Digits come out lowest first, so zeros are dropped until the first other digit and kept after
  // it. For v = 1500000 and precision 6, five zeros are dropped, then "5" and the point are
  // written, leaving v = 1.
  bool print = false;
  for (int i = 0; i < precision; ++i) {
    const int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) *--end = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) *--end = '.';
  return end;
}

char* durationInteger(char* end, std::uint64_t v) {
  // The body runs at least once, so 0 still yields a digit, as the seconds do in "1m0s".
  do {
    *--end = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  return end;
}

}  // namespace

void Format(Output& out, std::string_view format, std::span<const Arg> args) {
  std::size_t next_arg = 0;
  std::size_t i = 0;
  while (i < format.size()) {
    const std::size_t percent = format.find('%', i);
    if (percent == std::string_view::npos) {
      out.Append(format.substr(i));
      break;
    }
    if (percent > i) out.Append(format.substr(i, percent - i));
    i = percent + 1;
    if (i >= format.size()) {
      out.Append("%!(NOVERB)");
      break;
    }
    char32_t rune = 0;
    // A whole character is taken, so a mistake text never splits it. A byte that does not decode
    // counts as a verb of length 1, which keeps the scan moving.
    const int length = std::max(decodeRune(format.substr(i), rune), 1);
    const std::string_view verb = format.substr(i, length);
    i += length;
    if (verb == "%") {
      out.Append("%");
    } else if (next_arg < args.size()) {
      // The argument is used up even if the verb does not fit it, so later verbs keep their own
      // arguments.
      formatArg(out, args[next_arg++], verb);
    } else {
      out.Append("%!");
      out.Append(verb);
      out.Append("(MISSING)");
    }
  }
  if (next_arg < args.size()) {
    out.Append("%!(EXTRA ");
    for (std::size_t a = next_arg; a < args.size(); ++a) {
      if (a > next_arg) out.Append(", ");
      out.Append(typeName(args[a]));
      out.Append("=");
      formatArg(out, args[a], "v");
    }
    out.Append(")");
  }
}

std::string FormatToString(std::string_view format, std::span<const Arg> args) {
  std::string text;
  StringOutput out(text);
  Format(out, format, args);
  return text;
}

void AppendQuoted(Output& out, std::string_view text) {
  out.Append("\"");
  // Text that needs no escape gathers between plain_start and i, and goes out in one Append when
  // an escape interrupts it or the text ends.
  std::size_t plain_start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    char32_t rune = 0;
    // ASCII that gets here needs an escape, so it has length 1 without decoding; length 0 then
    // means a byte that is not UTF-8.
    const int length = c < 0x80 ? 1 : decodeRune(text.substr(i), rune);
    if (length > 1 && printable(rune)) {
      i += length;
      continue;
    }
    if (i > plain_start) out.Append(text.substr(plain_start, i - plain_start));
    if (length == 0) {
      appendHexEscape(out, 'x', c, 2);
      // Only one byte is skipped, so a valid character right after it is still recognised.
      ++i;
    } else if (length > 1) {
      if (rune < 0x10000) {
        appendHexEscape(out, 'u', rune, 4);
      } else {
        appendHexEscape(out, 'U', rune, 8);
      }
      i += length;
    } else {
      const std::string_view escape = asciiEscape(c);
      if (!escape.empty()) {
        out.Append(escape);
      } else {
        appendHexEscape(out, 'x', c, 2);
      }
      ++i;
    }
    plain_start = i;
  }
  if (text.size() > plain_start) out.Append(text.substr(plain_start));
  out.Append("\"");
}

void AppendDuration(Output& out, std::int64_t nanoseconds) {
  char buffer[40];
  char* const end = buffer + sizeof buffer;
  // The text grows from the back, because the smallest units are worked out first. The longest,
  // "-2562047h47m16.854775808s", has 25 characters.
  char* w = end;
  const bool negative = nanoseconds < 0;
  std::uint64_t u = negative ? 0 - static_cast<std::uint64_t>(nanoseconds)
                             : static_cast<std::uint64_t>(nanoseconds);
  constexpr std::uint64_t kSecond = 1'000'000'000;
  *--w = 's';
  if (u == 0) {
    *--w = '0';
  } else if (u < kSecond) {
    // Below one second a smaller unit keeps the number short: "1.5ms" rather than "0.0015s".
    int precision = 0;
    if (u < 1'000) {
      *--w = 'n';
    } else if (u < 1'000'000) {
      // The two bytes of the micro sign are stored last one first, since the text grows towards
      // the front.
      precision = 3;
      *--w = '\xB5';  // U+00B5 MICRO SIGN in UTF-8
      *--w = '\xC2';
    } else {
      precision = 6;
      *--w = 'm';
    }
    w = durationFraction(w, u, precision);
    w = durationInteger(w, u);
  } else {
    // For 90500000000 the fraction writes ".5" and leaves u = 90; 90 % 60 gives "30", then u = 1
    // gives "1m", and with no hours left the result is "1m30.5s".
    w = durationFraction(w, u, 9);
    w = durationInteger(w, u % 60);  // whole seconds
    u /= 60;
    if (u > 0) {
      *--w = 'm';
      w = durationInteger(w, u % 60);
      u /= 60;
      if (u > 0) {
        *--w = 'h';
        w = durationInteger(w, u);
      }
    }
  }
  if (negative) *--w = '-';
  out.Append(std::string_view(w, end - w));
}

}  // namespace base::logsink
