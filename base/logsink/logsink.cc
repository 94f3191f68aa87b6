/*
 * Builds a log line in the caller's buffer and reads the clock for its time stamp. FormatLine
 * empties the buffer, then sends the header and the formatted message through one LineOutput, so
 * both draw on the same byte limit, and finally closes the line with a newline.
 */
#include "base/logsink/logsink.h"

#include <time.h>

#include <cstring>

#include "base/logsink/format.h"

namespace base::logsink {
namespace {

// Two decimal digits of every number from 0 to 99, for the header.
constexpr std::array<char, 200> kDigitPairs = [] {
  std::array<char, 200> pairs{};
  for (int i = 0; i < 100; ++i) {
    // The digits of i sit at 2 * i and 2 * i + 1: 47 puts '4' at 94 and '7' at 95.
    pairs[2 * i] = static_cast<char>('0' + i / 10);
    pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}();

// Appends to a line buffer and silently drops what goes past the cut at kMaxLineBytes - 1, which
// leaves room for the newline.
class LineOutput final : public Output {
 public:
  explicit LineOutput(LineBuffer& buffer) : buffer_(buffer) {}

  void Append(std::string_view bytes) override {
    // Cannot wrap around, because neither Append nor Push takes the size past kMaxLineBytes - 1.
    // At size 14990 the room is 9, so a 20-byte piece loses its last 11 bytes.
    const std::size_t room = (kMaxLineBytes - 1) - buffer_.size;
    const std::size_t n = bytes.size() < room ? bytes.size() : room;
    // An empty view may have no storage at all, and memcpy must not be given a null pointer.
    if (n == 0) return;
    std::memcpy(buffer_.bytes.data() + buffer_.size, bytes.data(), n);
    buffer_.size += n;
  }
  void Push(char c) {
    if (buffer_.size < kMaxLineBytes - 1) buffer_.bytes[buffer_.size++] = c;
  }
  // `value` must be from 0 to 99, as it indexes the table directly.
  void Pair(int value) { Append(std::string_view(&kDigitPairs[2 * value], 2)); }

 private:
  LineBuffer& buffer_;
};

void appendDecimal(LineOutput& out, std::int64_t value, std::size_t width) {
  char digits[24];
  char* const end = digits + sizeof digits;
  char* p = end;
  // Negating as unsigned keeps the smallest 64-bit value defined, whose magnitude has no signed
  // form.
  std::uint64_t magnitude =
      value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  // Fills the digits from the back; the body runs at least once, so 0 prints as "0".
  do {
    *--p = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude > 0);
  if (value < 0) *--p = '-';
  // `width` is a minimum that counts the sign: 23 in width 7 gets five spaces, while a longer
  // number prints in full.
  for (std::size_t length = end - p; length < width; ++length) out.Push(' ');
  out.Append(std::string_view(p, end - p));
}

void writeHeader(LineOutput& out, const Meta& meta) {
  using namespace std::chrono;
  const auto local = meta.time.instant + meta.time.utc_offset;
  // floor, unlike a truncating cast, keeps the time of day non-negative before 1970: one
  // nanosecond before the epoch falls on the previous day at 23:59:59.
  const auto day = floor<days>(local);
  const year_month_day date(day);
  const hh_mm_ss<nanoseconds> clock(local - day);

  out.Push(SeverityLetter(meta.severity));
  out.Pair(static_cast<int>(static_cast<unsigned>(date.month())));
  out.Pair(static_cast<int>(static_cast<unsigned>(date.day())));
  out.Push(' ');
  out.Pair(static_cast<int>(clock.hours().count()));
  out.Push(':');
  out.Pair(static_cast<int>(clock.minutes().count()));
  out.Push(':');
  out.Pair(static_cast<int>(clock.seconds().count()));
  out.Push('.');
  // Truncates: 52318600 ns gives 52318, written as the pairs 05, 23 and 18.
  const auto micros = static_cast<int>(clock.subseconds().count() / 1000);
  out.Pair(micros / 10000);
  out.Pair(micros / 100 % 100);
  out.Pair(micros % 100);
  out.Push(' ');
  appendDecimal(out, meta.thread, 7);
  out.Push(' ');
  const std::size_t slash = meta.file.rfind('/');
  out.Append(slash == std::string_view::npos ? meta.file : meta.file.substr(slash + 1));
  out.Push(':');
  appendDecimal(out, meta.line, 0);
  out.Append("] ");
}

}  // namespace

LocalTime LocalNow() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&seconds, &local);
  // The offset belongs to this very instant, so it follows daylight saving changes.
  return {std::chrono::time_point_cast<std::chrono::nanoseconds>(now),
          std::chrono::seconds(local.tm_gmtoff)};
}

std::string_view FormatLine(LineBuffer& buffer, const Meta& meta, std::string_view format,
                            std::span<const Arg> args) {
  // LineOutput appends at `size`, so a reused buffer must start again from 0.
  buffer.size = 0;
  LineOutput out(buffer);
  writeHeader(out, meta);
  Format(out, format, args);
  // The output stops at 14999 bytes, so this newline fits as byte 15000 at the latest. The
  // returned view points into `buffer` and lasts only as long as its contents.
  if (buffer.size == 0 || buffer.bytes[buffer.size - 1] != '\n') {
    buffer.bytes[buffer.size++] = '\n';
  }
  return std::string_view(buffer.bytes.data(), buffer.size);
}

}  // namespace base::logsink
