/*
 * Compares whole log lines with their expected bytes and checks the clock reading that LocalNow
 * returns. Most header and message variants are rows of a table run by one parameterised test,
 * each starting from the same fixed Meta with a few fields changed. The times are constants, so
 * the expected headers can be written out in full.
 */
#include "base/logsink/logsink.h"

#include <chrono>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace base::logsink {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// The line for `format` with `args` under `meta`.
std::string Line(const Meta& meta, std::string_view format, std::span<const Arg> args) {
  LineBuffer buffer;
  // Copies the bytes, because the returned view points into a buffer that ends with this function.
  return std::string(FormatLine(buffer, meta, format, args));
}

// 12 March 2024, 09:41:07 in UTC, plus `fraction`.
LocalTime At(nanoseconds fraction, seconds utc_offset = 0s) {
  return {sys_days(2024y / March / 12) + 9h + 41min + 7s + fraction, utc_offset};
}

Meta WarningMeta() {
  Meta meta;
  // The 600 ns beyond the last full microsecond must be dropped: the header shows .052318, where
  // rounding would give .052319.
  meta.time = At(52318600ns);
  meta.file = "/src/encoder/recorder.src";
  meta.line = 118;
  meta.severity = Severity::kWarning;
  meta.thread = 23;
  return meta;
}

struct LineCase {
  std::string name;
  Meta meta;
  std::string message;
  std::string want;
};

// GoogleTest finds this overload by argument lookup and prints the case's name in place of a raw
// dump of the struct.
void PrintTo(const LineCase& c, std::ostream* out) { *out << c.name; }

class LineFormat : public ::testing::TestWithParam<LineCase> {};

TEST_P(LineFormat, WritesHeaderAndMessage) {
  const LineCase& c = GetParam();
  // The message travels as an argument and not as the format, so a percent sign in it would not be
  // taken for a verb.
  const std::array<Arg, 1> args{MakeArg(c.message)};
  EXPECT_EQ(Line(c.meta, "%s", args), c.want);
}

std::vector<LineCase> LineCases() {
  const std::string header = "W0312 09:41:07.052318      23 recorder.src:118] ";
  std::vector<LineCase> cases;
  cases.push_back({"Example", WarningMeta(), "webm recorder: timeout waiting for final chunks",
                   header + "webm recorder: timeout waiting for final chunks\n"});
  // The header counts against the limit too: the letters fill what it leaves of 14999 bytes, and
  // the newline is byte 15000.
  cases.push_back({"LongMessageIsCut", WarningMeta(), std::string(20000, 'a'),
                   header + std::string(14999 - header.size(), 'a') + "\n"});
  // A message that already ends in a newline must not get a second one.
  cases.push_back({"TrailingNewlineKept", WarningMeta(), "done\n", header + "done\n"});
  cases.push_back({"InnerNewlinesKept", WarningMeta(), "a\nb", header + "a\nb\n"});
  cases.push_back({"EmptyMessage", WarningMeta(), "", header + "\n"});

  // Each push_back stores a copy of `meta`, so the changes that follow leave earlier cases alone.
  Meta meta = WarningMeta();
  meta.thread = 5;
  cases.push_back(
      {"ShortTaskId", meta, "m", "W0312 09:41:07.052318       5 recorder.src:118] m\n"});
  // Eight digits exceed the seven columns; the id is kept whole and the rest of the line moves
  // right.
  meta.thread = 12345678;
  cases.push_back(
      {"LongTaskId", meta, "m", "W0312 09:41:07.052318 12345678 recorder.src:118] m\n"});

  // Starts from a fresh Meta so that the long task id does not carry over.
  meta = WarningMeta();
  meta.time = At(999ns);
  cases.push_back({"NanosecondsBelowAMicrosecond", meta, "m",
                   "W0312 09:41:07.000000      23 recorder.src:118] m\n"});
  meta.time = At(123456789ns);
  cases.push_back({"MicrosecondsRoundedDown", meta, "m",
                   "W0312 09:41:07.123456      23 recorder.src:118] m\n"});
  meta.time = At(0ns, 14h + 30min);  // 09:41 UTC is 00:11 the next day at +14:30
  cases.push_back(
      {"LocalZoneOffset", meta, "m", "W0313 00:11:07.000000      23 recorder.src:118] m\n"});

  meta = WarningMeta();
  // Has no slash, so the whole text is taken as the base name.
  meta.file = "???";
  meta.line = 1;
  meta.severity = Severity::kError;
  cases.push_back({"UnknownCallSite", meta, "m", "E0312 09:41:07.052318      23 ???:1] m\n"});
  meta.file = "plain.cc";
  meta.line = 7;
  meta.severity = Severity::kFatal;
  cases.push_back(
      {"FileWithoutDirectory", meta, "m", "F0312 09:41:07.052318      23 plain.cc:7] m\n"});
  return cases;
}

// The names become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Lines, LineFormat, ::testing::ValuesIn(LineCases()),
                         [](const auto& info) { return info.param.name; });

// A plain TEST can share the name LineFormat because the table's suite is registered as
// Lines/LineFormat.
TEST(LineFormat, CutMayEndInsideACharacter) {
  std::string message;
  for (int i = 0; i < 10000; ++i) message += "\u00e9";  // two bytes each
  const std::array<Arg, 1> args{MakeArg(message)};
  const std::string line = Line(WarningMeta(), "x%s", args);
  // Must stop the test on failure, since substr(14997) throws if the line is shorter than that.
  ASSERT_EQ(line.size(), 15000u);
  // Header (47 bytes) and "x" leave an odd number of bytes for two-byte characters.
  EXPECT_EQ(line.substr(14997), "\xc3\xa9\n") << "the header is one byte shorter than assumed";
}

// An empty text may point at no storage, which the line must take without copying from it (the
// fuzzer found that copy).
TEST(LineFormat, EmptyPieceWithoutStorage) {
  // A default string_view has a null data pointer and size 0. The "|" between the two verbs shows
  // that the literal text around such pieces still arrives.
  const std::array<Arg, 2> args{MakeArg(std::string_view()), MakeArg(std::string_view())};
  EXPECT_EQ(Line(WarningMeta(), "%s|%v", args),
            "W0312 09:41:07.052318      23 recorder.src:118] |\n");
}

TEST(LocalNow, CarriesTheZoneOffsetOfTheInstant) {
  const LocalTime now = LocalNow();
  // The instant is in nanoseconds, while the system clock's own unit may be coarser, hence the
  // explicit cast. The offset is then worked out afresh from that instant, not from a second clock
  // reading.
  const std::time_t seconds = system_clock::to_time_t(system_clock::time_point(
      duration_cast<system_clock::duration>(now.instant.time_since_epoch())));
  std::tm local{};
  localtime_r(&seconds, &local);
  EXPECT_EQ(now.utc_offset, std::chrono::seconds(local.tm_gmtoff));
  // The wide margin only rules out a wrong instant, so a slow machine does not fail the test.
  EXPECT_LT(abs(system_clock::now() - now.instant), 10s);
}

}  // namespace
}  // namespace base::logsink
