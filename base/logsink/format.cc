#include "base/logsink/format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>

namespace base::logsink {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr int kMaxWidth = 100000;   // keeps a runaway width or precision from looping for long
constexpr int kMaxPrecision = 300;  // enough for every digit of a double in %f

// An Output over a fixed array, for the short texts of numbers and durations.
class ArrayOutput final : public Output {
 public:
  void Append(std::string_view bytes) override {
    const std::size_t n = std::min(bytes.size(), sizeof data_ - size_);
    if (n == 0) return;  // an empty view may have no storage, and memcpy takes no null pointer
    std::memcpy(data_ + size_, bytes.data(), n);
    size_ += n;
  }
  std::string_view view() const { return {data_, size_}; }

 private:
  char data_[64];
  std::size_t size_ = 0;
};

// Counts the characters (not the bytes) of what is appended, to pad quoted texts.
class RuneCounter final : public Output {
 public:
  void Append(std::string_view bytes) override {
    for (const char c : bytes) runes_ += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }
  std::size_t runes() const { return runes_; }

 private:
  std::size_t runes_ = 0;
};

std::size_t runeCount(std::string_view text) {
  RuneCounter counter;
  counter.Append(text);
  return counter.runes();
}

// The first `runes` characters of `text`.
std::string_view truncateRunes(std::string_view text, std::size_t runes) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (seen == runes) return text.substr(0, i);
      ++seen;
    }
  }
  return text;
}

void appendRepeated(Output& out, char c, std::size_t n) {
  char block[64];
  std::memset(block, c, sizeof block);
  while (n > 0) {
    const std::size_t step = std::min(n, sizeof block);
    out.Append(std::string_view(block, step));
    n -= step;
  }
}

// Decodes one UTF-8 character at the start of `text`; returns its length, or 0 if the bytes there
// are not UTF-8.
int decodeRune(std::string_view text, char32_t& rune) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char c = byte(0);
  if (c < 0x80) {
    rune = c;
    return 1;
  }
  int length = 0;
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

void appendQuotedWith(Output& out, std::string_view text, char quote) {
  out.Append(std::string_view(&quote, 1));
  std::size_t plain_start = 0;
  const auto flush = [&](std::size_t end) {
    if (end > plain_start) out.Append(text.substr(plain_start, end - plain_start));
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F && c != static_cast<unsigned char>(quote) && c != '\\') {
      ++i;
      continue;
    }
    char32_t rune = 0;
    const int length = c < 0x80 ? 1 : decodeRune(text.substr(i), rune);
    if (length > 1 && printable(rune)) {
      i += length;
      continue;
    }
    flush(i);
    if (length == 0) {
      appendHexEscape(out, 'x', c, 2);
      ++i;
    } else if (length > 1) {
      if (rune < 0x10000) {
        appendHexEscape(out, 'u', rune, 4);
      } else {
        appendHexEscape(out, 'U', rune, 8);
      }
      i += length;
    } else {
      const char* escape = nullptr;
      switch (c) {
        case '\a':
          escape = "\\a";
          break;
        case '\b':
          escape = "\\b";
          break;
        case '\f':
          escape = "\\f";
          break;
        case '\n':
          escape = "\\n";
          break;
        case '\r':
          escape = "\\r";
          break;
        case '\t':
          escape = "\\t";
          break;
        case '\v':
          escape = "\\v";
          break;
        case '\\':
          escape = "\\\\";
          break;
        default:
          break;
      }
      if (escape != nullptr) {
        out.Append(escape);
      } else if (c == static_cast<unsigned char>(quote)) {
        const char escaped[2] = {'\\', quote};
        out.Append(std::string_view(escaped, 2));
      } else {
        appendHexEscape(out, 'x', c, 2);
      }
      ++i;
    }
    plain_start = i;
  }
  flush(text.size());
  out.Append(std::string_view(&quote, 1));
}

void appendRune(Output& out, std::uint64_t value) {
  char32_t rune = value <= 0x10FFFF && !(value >= 0xD800 && value <= 0xDFFF)
                      ? static_cast<char32_t>(value)
                      : 0xFFFD;
  char bytes[4];
  int n = 0;
  if (rune < 0x80) {
    bytes[n++] = static_cast<char>(rune);
  } else if (rune < 0x800) {
    bytes[n++] = static_cast<char>(0xC0 | (rune >> 6));
    bytes[n++] = static_cast<char>(0x80 | (rune & 0x3F));
  } else if (rune < 0x10000) {
    bytes[n++] = static_cast<char>(0xE0 | (rune >> 12));
    bytes[n++] = static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
    bytes[n++] = static_cast<char>(0x80 | (rune & 0x3F));
  } else {
    bytes[n++] = static_cast<char>(0xF0 | (rune >> 18));
    bytes[n++] = static_cast<char>(0x80 | ((rune >> 12) & 0x3F));
    bytes[n++] = static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
    bytes[n++] = static_cast<char>(0x80 | (rune & 0x3F));
  }
  out.Append(std::string_view(bytes, n));
}

struct Spec {
  bool minus = false;
  bool plus = false;
  bool sharp = false;
  bool space = false;
  bool zero = false;
  int width = -1;
  int precision = -1;
};

class Formatter {
 public:
  explicit Formatter(Output& out) : out_(out) {}

  void Run(std::string_view format, std::span<const Arg> args) {
    std::size_t next_arg = 0;
    std::size_t i = 0;
    while (i < format.size()) {
      const std::size_t percent = format.find('%', i);
      if (percent == std::string_view::npos) {
        out_.Append(format.substr(i));
        break;
      }
      if (percent > i) out_.Append(format.substr(i, percent - i));
      i = percent + 1;

      spec_ = Spec{};
      for (; i < format.size(); ++i) {
        const char c = format[i];
        if (c == '-') {
          spec_.minus = true;
        } else if (c == '+') {
          spec_.plus = true;
        } else if (c == '#') {
          spec_.sharp = true;
        } else if (c == ' ') {
          spec_.space = true;
        } else if (c == '0') {
          spec_.zero = true;
        } else {
          break;
        }
      }
      readNumber(format, i, args, next_arg, spec_.width, /*is_width=*/true);
      if (i < format.size() && format[i] == '.') {
        ++i;
        spec_.precision = 0;
        readNumber(format, i, args, next_arg, spec_.precision, /*is_width=*/false);
        if (spec_.precision < 0) spec_.precision = -1;
      }
      if (i >= format.size()) {
        out_.Append("%!(NOVERB)");
        break;
      }

      char32_t rune = 0;
      int length = decodeRune(format.substr(i), rune);
      if (length == 0) length = 1;
      const std::string_view verb_text = format.substr(i, length);
      const char verb = length == 1 ? format[i] : '?';
      i += length;

      if (verb == '%') {
        out_.Append("%");
        continue;
      }
      if (next_arg >= args.size()) {
        out_.Append("%!");
        out_.Append(verb_text);
        out_.Append("(MISSING)");
        continue;
      }
      verb_text_ = verb_text;
      formatArg(args[next_arg++], length == 1 ? verb : '\0');
    }

    if (next_arg < args.size()) {
      out_.Append("%!(EXTRA ");
      for (std::size_t a = next_arg; a < args.size(); ++a) {
        if (a > next_arg) out_.Append(", ");
        out_.Append(typeName(args[a]));
        out_.Append("=");
        spec_ = Spec{};
        formatArg(args[a], 'v');
      }
      out_.Append(")");
    }
  }

 private:
  // Reads digits or a '*' that takes an integer argument; an argument of another type leaves the
  // number unset and writes a mark.
  void readNumber(std::string_view format, std::size_t& i, std::span<const Arg> args,
                  std::size_t& next_arg, int& value, bool is_width) {
    if (i < format.size() && format[i] == '*') {
      ++i;
      const Arg* arg = next_arg < args.size() ? &args[next_arg] : nullptr;
      ++next_arg;
      std::int64_t n = 0;
      if (arg != nullptr && arg->kind() == Arg::Kind::kInt) {
        n = arg->integer();
      } else if (arg != nullptr && arg->kind() == Arg::Kind::kUint &&
                 arg->unsigned_integer() <= kMaxWidth) {
        n = static_cast<std::int64_t>(arg->unsigned_integer());
      } else {
        out_.Append(is_width ? "%!(BADWIDTH)" : "%!(BADPREC)");
        return;
      }
      // Clamped first: the most negative int64 has no negation, and a cast to int would wrap.
      n = std::clamp<std::int64_t>(n, -kMaxWidth, kMaxWidth);
      if (is_width && n < 0) {
        spec_.minus = true;
        n = -n;
      }
      value = static_cast<int>(n);
      return;
    }
    bool any = false;
    int n = 0;
    while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
      n = std::min(n * 10 + (format[i] - '0'), kMaxWidth);
      ++i;
      any = true;
    }
    if (any || !is_width) value = any ? n : 0;
  }

  static std::string_view typeName(const Arg& arg) {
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

  void badVerb(const Arg& arg) {
    out_.Append("%!");
    out_.Append(verb_text_);
    out_.Append("(");
    out_.Append(typeName(arg));
    out_.Append("=");
    spec_ = Spec{};
    formatArg(arg, 'v');
    out_.Append(")");
  }

  void padded(std::string_view body) {
    const std::size_t runes = runeCount(body);
    const std::size_t fill =
        spec_.width > 0 && static_cast<std::size_t>(spec_.width) > runes ? spec_.width - runes : 0;
    if (!spec_.minus) appendRepeated(out_, ' ', fill);
    out_.Append(body);
    if (spec_.minus) appendRepeated(out_, ' ', fill);
  }

  // A number as its sign and prefix, leading zeros and digits; the zero flag pads between the
  // prefix and the digits.
  void number(std::string_view prefix, std::size_t zeros, std::string_view digits,
              bool allow_zero_fill = true) {
    const std::size_t length = prefix.size() + zeros + digits.size();
    std::size_t fill = spec_.width > 0 && static_cast<std::size_t>(spec_.width) > length
                           ? spec_.width - length
                           : 0;
    if (spec_.zero && !spec_.minus && allow_zero_fill) {
      zeros += fill;
      fill = 0;
    }
    if (!spec_.minus) appendRepeated(out_, ' ', fill);
    out_.Append(prefix);
    appendRepeated(out_, '0', zeros);
    out_.Append(digits);
    if (spec_.minus) appendRepeated(out_, ' ', fill);
  }

  void integer(bool negative, std::uint64_t magnitude, char verb) {
    int base = 10;
    bool upper = false;
    std::string_view alternate;
    switch (verb) {
      case 'v':
      case 'd':
        break;
      case 'x':
        base = 16;
        alternate = "0x";
        break;
      case 'X':
        base = 16;
        upper = true;
        alternate = "0X";
        break;
      case 'o':
        base = 8;
        alternate = "0";
        break;
      case 'O':
        base = 8;
        break;
      case 'b':
        base = 2;
        alternate = "0b";
        break;
      default:
        break;
    }
    char digits[65];
    auto end = std::to_chars(digits, digits + sizeof digits, magnitude, base).ptr;
    if (upper) {
      for (char* p = digits; p < end; ++p) {
        if (*p >= 'a' && *p <= 'f') *p = static_cast<char>(*p - 'a' + 'A');
      }
    }
    std::string_view body(digits, end - digits);
    if (spec_.precision == 0 && magnitude == 0) body = {};
    std::size_t zeros = 0;
    if (spec_.precision > 0 && static_cast<std::size_t>(spec_.precision) > body.size()) {
      zeros = spec_.precision - body.size();
    }
    char prefix[4];
    std::size_t prefix_size = 0;
    if (negative) {
      prefix[prefix_size++] = '-';
    } else if (spec_.plus) {
      prefix[prefix_size++] = '+';
    } else if (spec_.space) {
      prefix[prefix_size++] = ' ';
    }
    if (verb == 'O') alternate = "0o";
    if ((spec_.sharp || verb == 'O') && !alternate.empty() && !(base == 8 && zeros > 0)) {
      for (const char c : alternate) prefix[prefix_size++] = c;
    }
    number(std::string_view(prefix, prefix_size), zeros, body, spec_.precision < 0);
  }

  void integerArg(const Arg& arg, bool negative, std::uint64_t magnitude, char verb) {
    switch (verb) {
      case 'v':
      case 'd':
      case 'x':
      case 'X':
      case 'o':
      case 'O':
      case 'b':
        integer(negative, magnitude, verb);
        return;
      case 'c': {
        ArrayOutput rune;
        appendRune(rune, negative ? 0xFFFD : magnitude);
        padded(rune.view());
        return;
      }
      case 'q': {
        ArrayOutput rune;
        appendRune(rune, negative ? 0xFFFD : magnitude);
        ArrayOutput quoted;
        appendQuotedWith(quoted, rune.view(), '\'');
        padded(quoted.view());
        return;
      }
      default:
        badVerb(arg);
    }
  }

  void floating(const Arg& arg, char verb) {
    const double value = arg.floating();
    switch (verb) {
      case 'v':
      case 'g':
      case 'G':
      case 'e':
      case 'E':
      case 'f':
      case 'F':
        break;
      default:
        badVerb(arg);
        return;
    }
    const bool negative = std::signbit(value);
    char prefix[1];
    std::size_t prefix_size = 0;
    if (negative) {
      prefix[prefix_size++] = '-';
    } else if (spec_.plus || std::isinf(value)) {
      prefix[prefix_size++] = '+';
    } else if (spec_.space) {
      prefix[prefix_size++] = ' ';
    }
    if (std::isnan(value)) {
      number(spec_.plus ? "+" : (spec_.space ? " " : ""), 0, "NaN", false);
      return;
    }
    if (std::isinf(value)) {
      number(std::string_view(prefix, prefix_size), 0, "Inf", false);
      return;
    }
    const double magnitude = std::fabs(value);
    const int precision = std::min(spec_.precision, kMaxPrecision);
    char digits[kMaxPrecision + 320];
    char* const limit = digits + sizeof digits;
    char* end = digits;
    switch (verb) {
      case 'e':
      case 'E':
        end = std::to_chars(digits, limit, magnitude, std::chars_format::scientific,
                            precision < 0 ? 6 : precision)
                  .ptr;
        break;
      case 'f':
      case 'F':
        end = std::to_chars(digits, limit, magnitude, std::chars_format::fixed,
                            precision < 0 ? 6 : precision)
                  .ptr;
        break;
      default:
        if (precision >= 0) {
          end = std::to_chars(digits, limit, magnitude, std::chars_format::general,
                              precision == 0 ? 1 : precision)
                    .ptr;
          break;
        }
        // The shortest digits that read back as the same value, in exponent form when the
        // exponent is below -4 or at least 6 (1e+06, 123456, 0.0001, 1e-05).
        end = std::to_chars(digits, limit, magnitude, std::chars_format::scientific).ptr;
        {
          const char* e = std::find(digits, end, 'e');
          int exponent = 0;
          std::from_chars(e + 1 + (e[1] == '+'), end, exponent);
          if (exponent >= -4 && exponent < 6) {
            end = std::to_chars(digits, limit, magnitude, std::chars_format::fixed).ptr;
          }
        }
        break;
    }
    if (verb == 'E' || verb == 'G') {
      for (char* p = digits; p < end; ++p) {
        if (*p == 'e') *p = 'E';
      }
    }
    number(std::string_view(prefix, prefix_size), 0, std::string_view(digits, end - digits));
  }

  void text(const Arg& arg, std::string_view value, char verb) {
    switch (verb) {
      case 'v':
      case 's':
        padded(spec_.precision >= 0 ? truncateRunes(value, spec_.precision) : value);
        return;
      case 'q': {
        if (spec_.precision >= 0) value = truncateRunes(value, spec_.precision);
        if (spec_.width > 0) {
          RuneCounter counter;
          appendQuotedWith(counter, value, '"');
          const std::size_t fill = static_cast<std::size_t>(spec_.width) > counter.runes()
                                       ? spec_.width - counter.runes()
                                       : 0;
          if (!spec_.minus) appendRepeated(out_, ' ', fill);
          appendQuotedWith(out_, value, '"');
          if (spec_.minus) appendRepeated(out_, ' ', fill);
        } else {
          appendQuotedWith(out_, value, '"');
        }
        return;
      }
      case 'x':
      case 'X': {
        const char* digits = verb == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
        if (spec_.width > 0 && static_cast<std::size_t>(spec_.width) > 2 * value.size() &&
            !spec_.minus) {
          appendRepeated(out_, ' ', spec_.width - 2 * value.size());
        }
        for (const char c : value) {
          const unsigned char b = static_cast<unsigned char>(c);
          const char pair[2] = {digits[b >> 4], digits[b & 0xF]};
          out_.Append(std::string_view(pair, 2));
        }
        if (spec_.width > 0 && static_cast<std::size_t>(spec_.width) > 2 * value.size() &&
            spec_.minus) {
          appendRepeated(out_, ' ', spec_.width - 2 * value.size());
        }
        return;
      }
      default:
        badVerb(arg);
    }
  }

  void formatArg(const Arg& arg, char verb) {
    switch (arg.kind()) {
      case Arg::Kind::kBool:
        if (verb == 'v' || verb == 't') {
          padded(arg.boolean() ? "true" : "false");
        } else {
          badVerb(arg);
        }
        return;
      case Arg::Kind::kInt: {
        const std::int64_t value = arg.integer();
        const std::uint64_t magnitude =
            value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
        integerArg(arg, value < 0, magnitude, verb);
        return;
      }
      case Arg::Kind::kUint:
        integerArg(arg, false, arg.unsigned_integer(), verb);
        return;
      case Arg::Kind::kFloat:
        floating(arg, verb);
        return;
      case Arg::Kind::kString:
      case Arg::Kind::kError:
        text(arg, arg.text(), verb);
        return;
      case Arg::Kind::kCustom: {
        std::string value;
        try {
          StringOutput into(value);
          arg.PrintCustom(into);
        } catch (const std::exception& e) {
          value = "<message failed: ";
          value.append(e.what()).append(">");
        }
        text(arg, value, verb);
        return;
      }
      case Arg::Kind::kDuration:
        if (verb == 'd') {
          const std::int64_t value = arg.integer();
          integer(
              value < 0,
              value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value),
              'd');
        } else if (verb == 'v' || verb == 's' || verb == 'q') {
          ArrayOutput duration;
          AppendDuration(duration, arg.integer());
          text(arg, duration.view(), verb);
        } else {
          badVerb(arg);
        }
        return;
      case Arg::Kind::kPointer: {
        const auto address = reinterpret_cast<std::uintptr_t>(arg.pointer());
        if (verb == 'v' && address == 0) {
          padded("<nil>");
        } else if (verb == 'v' || verb == 'p') {
          spec_.sharp = true;
          integer(false, address, 'x');
        } else if (verb == 'x' || verb == 'X' || verb == 'd') {
          integer(false, address, verb);
        } else {
          badVerb(arg);
        }
        return;
      }
    }
  }

  Output& out_;
  Spec spec_;
  std::string_view verb_text_;
};

// Writes the fraction of v / 10^precision (".12345") before `end`, leaving out trailing zeros and
// the point when the fraction is 0; returns the new start and v / 10^precision.
char* durationFraction(char* end, std::uint64_t& v, int precision) {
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
  if (v == 0) {
    *--end = '0';
    return end;
  }
  while (v > 0) {
    *--end = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return end;
}

}  // namespace

void Format(Output& out, std::string_view format, std::span<const Arg> args) {
  Formatter(out).Run(format, args);
}

std::string FormatToString(std::string_view format, std::span<const Arg> args) {
  std::string text;
  StringOutput out(text);
  Format(out, format, args);
  return text;
}

void AppendQuoted(Output& out, std::string_view text) { appendQuotedWith(out, text, '"'); }

void AppendDuration(Output& out, std::int64_t nanoseconds) {
  char buffer[40];
  char* const end = buffer + sizeof buffer;
  char* w = end;
  const bool negative = nanoseconds < 0;
  std::uint64_t u = negative ? 0 - static_cast<std::uint64_t>(nanoseconds)
                             : static_cast<std::uint64_t>(nanoseconds);
  constexpr std::uint64_t kSecond = 1'000'000'000;
  if (u < kSecond) {
    // Below one second a smaller unit keeps the number short: "1.5ms" rather than "0.0015s".
    int precision = 0;
    *--w = 's';
    if (u == 0) {
      *--w = '0';
      out.Append(std::string_view(w, end - w));
      return;
    }
    if (u < 1'000) {
      *--w = 'n';
    } else if (u < 1'000'000) {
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
    *--w = 's';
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
