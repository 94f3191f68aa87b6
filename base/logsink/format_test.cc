/*
 * Pins the exact text that Sprintf, AppendQuoted and the severity helpers give for chosen inputs.
 * Each Sprintf test lists pairs of result and expected text and hands them to ExpectAll, which
 * compares them one after another. The tables are split by kind of value: general verbs,
 * durations, quoting, floats, and calls whose verbs and arguments do not match.
 */
#include "base/logsink/format.h"

#include <chrono>
#include <filesystem>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

#include "base/logsink/severity.h"
#include "gtest/gtest.h"

namespace base::logsink {
namespace {

using namespace std::chrono_literals;

struct Case {
  std::string got;
  std::string want;
};

// Uses EXPECT_EQ rather than ASSERT_EQ, so one wrong pair does not hide those after it. The index
// in the message counts from 0 in the order of the list.
void ExpectAll(const std::vector<Case>& cases) {
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
  }
}

TEST(Sprintf, VerbsTheSystemUses) {
  const Error err("connect: connection refused");
  const std::string text = "frame";
  // The smallest 64-bit integer is written as a subtraction because 9223372036854775808 does not
  // fit a signed literal. A null character pointer must print as <nil> instead of being read as
  // text, and a Severity prints as its number although its underlying type is an 8-bit integer.
  ExpectAll({
      {Sprintf("webm recorder: failed to send frame: %v", err),
       "webm recorder: failed to send frame: connect: connection refused"},
      {Sprintf("%s and %v", err, text), "connect: connection refused and frame"},
      {Sprintf("%q", err), "\"connect: connection refused\""},
      {Sprintf("%d frames, %v bytes", 42, std::size_t{7}), "42 frames, 7 bytes"},
      {Sprintf("%d %d", -9223372036854775807LL - 1, std::numeric_limits<std::uint64_t>::max()),
       "-9223372036854775808 18446744073709551615"},
      {Sprintf("%s|%v|%s", std::string_view("view"), "literal", std::filesystem::path("/a/b")),
       "view|literal|/a/b"},
      {Sprintf("100%% done"), "100% done"},
      {Sprintf("%v %v", true, false), "true false"},
      {Sprintf("%v", std::make_error_code(std::errc::timed_out)), "Connection timed out"},
      {Sprintf("%v %v", static_cast<const char*>(nullptr), nullptr), "<nil> <nil>"},
      {Sprintf("%v", Severity::kError), "2"},
  });
}

TEST(Sprintf, DurationsInShortForm) {
  // Below one second a single unit with a fraction is expected, so 1500ns is 1.5µs; from a minute
  // up the smaller units stay even when zero, as in 1h0m0s. %d gives the nanosecond count, 2000
  // for 2us. The minimum is the edge case for the sign, since its magnitude does not fit a signed
  // 64-bit integer.
  ExpectAll({
      {Sprintf("%v", 0s), "0s"},
      {Sprintf("%v", 1ns), "1ns"},
      {Sprintf("%v", 999ns), "999ns"},
      {Sprintf("%v", 1500ns), "1.5\u00B5s"},
      {Sprintf("%v", 100ms), "100ms"},
      {Sprintf("%v", 1234567ns), "1.234567ms"},
      {Sprintf("%v", 5s), "5s"},
      {Sprintf("%v", 15s), "15s"},
      {Sprintf("%v", 1500ms), "1.5s"},
      {Sprintf("%v", 90s), "1m30s"},
      {Sprintf("%v", 1h), "1h0m0s"},
      {Sprintf("%v", 2h + 3min + 4500ms), "2h3m4.5s"},
      {Sprintf("%v", -1500ms), "-1.5s"},
      {Sprintf("%v", std::chrono::duration<double>(0.25)), "250ms"},
      {Sprintf("%s|%q|%d", 15s, 15s, 2us), "15s|\"15s\"|2000"},
      {Sprintf("%v", std::chrono::nanoseconds::min()), "-2562047h47m16.854775808s"},
  });
}

TEST(Sprintf, QuotesWithBackslashEscapes) {
  // The string with a zero byte gets an explicit length of 3, as a plain literal would end at that
  // byte. In "\xff\xc3(" the byte c3 opens a two-byte sequence that "(" cannot finish, so c3 is
  // escaped alone and "(" is kept.
  ExpectAll({
      {Sprintf("%q", ""), "\"\""},
      {Sprintf("%q", "say \"hi\"\\"), R"("say \"hi\"\\")"},
      {Sprintf("%q", "a\nb\tc\r\a\b\f\v"), R"("a\nb\tc\r\a\b\f\v")"},
      {Sprintf("%q", std::string("\x01\x7f\0", 3)), R"("\x01\x7f\x00")"},
      {Sprintf("%q", "caf\u00e9 \u263A \U0001F600"), "\"caf\u00e9 \u263A \U0001F600\""},
      {Sprintf("%q", "\xff\xc3("), R"("\xff\xc3(")"},
      {Sprintf("%q", "\u00a0\u200b\u0085"), R"("\u00a0\u200b\u0085")"},
      {Sprintf("%q", "\xed\xa0\x80"), R"("\xed\xa0\x80")"},  // an encoded surrogate
      {Sprintf("%q", 'x'), "\"x\""},
  });
}

TEST(Sprintf, FloatsInTheirShortestForm) {
  // The pairs bracket the switch to exponent form: 123456 and 0.0001 stay plain, while 1e6 and
  // 0.00001 do not.
  ExpectAll({
      {Sprintf("%v", 0.1), "0.1"},
      {Sprintf("%v", 1.0), "1"},
      {Sprintf("%v", 123456.0), "123456"},
      {Sprintf("%v", 1e6), "1e+06"},
      {Sprintf("%v", 1234567.0), "1.234567e+06"},
      {Sprintf("%v", 0.0001), "0.0001"},
      {Sprintf("%v", 0.00001), "1e-05"},
      {Sprintf("%v", -2.5f), "-2.5"},
      {Sprintf("%v", -0.0), "-0"},
      {Sprintf("%v %v %v", std::numeric_limits<double>::infinity(),
               -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()),
       "+Inf -Inf NaN"},
  });
}

TEST(Sprintf, MistakesAreWrittenIntoTheText) {
  // A mismatch yields marked text that still carries the argument's type and value. In the last
  // case the verb is a two-byte character, which must come back whole and not as its first byte.
  ExpectAll({
      {Sprintf("%d", "abc"), "%!d(string=abc)"},
      {Sprintf("%s", 5), "%!s(int=5)"},
      {Sprintf("%d", Error("boom")), "%!d(error=boom)"},
      {Sprintf("%t", 1.5), "%!t(float64=1.5)"},
      {Sprintf("%z", 15s), "%!z(duration=15s)"},
      {Sprintf("%v and %v", 1), "1 and %!v(MISSING)"},
      {Sprintf("%d", 1, "two", 3s), "1%!(EXTRA string=two, duration=3s)"},
      {Sprintf("trailing %"), "trailing %!(NOVERB)"},
      {Sprintf("%\u00e9", 1), "%!\u00e9(int=1)"},
  });
}

TEST(AppendQuoted, MatchesQuoteVerb) {
  std::string text;
  StringOutput out(text);
  AppendQuoted(out, "a\"b");
  // Read while `out` is still alive, so the bytes must reach `text` without a flush.
  EXPECT_EQ(text, R"("a\"b")");
}

TEST(ParseSeverity, AcceptsNamesInAnyCase) {
  EXPECT_EQ(ParseSeverity("warning"), Severity::kWarning);
  EXPECT_EQ(ParseSeverity("ERROR"), Severity::kError);
  EXPECT_EQ(ParseSeverity("Fatal"), Severity::kFatal);
  EXPECT_EQ(ParseSeverity("info"), Severity::kInfo);
  EXPECT_FALSE(ParseSeverity("loud"));
  // Numbers are refused even though %v prints a severity as one.
  EXPECT_FALSE(ParseSeverity("2"));
  EXPECT_EQ(SeverityLetter(Severity::kWarning), 'W');
  // 9 fits the enum's underlying type but lies outside the four named values.
  EXPECT_EQ(SeverityName(static_cast<Severity>(9)), "UNKNOWN");
}

}  // namespace
}  // namespace base::logsink
