/*
 * Runs each settings parser over tables of accepted and rejected texts. Rejected ones are compared
 * by their full message, so a change of wording or quoting fails here as much as a change of
 * grammar. Each loop names the text at fault, and an ASSERT stops the test before a missing value
 * or error is read.
 */
#include "base/log/config.h"

#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace base::log {
namespace {

TEST(ParseUnsigned, AcceptsDecimalAndPrefixedBases) {
  // "0x10" and "0X1f" show both letter cases of the prefix, "017" and "0o17" are the same octal
  // 15, and "00" is octal zero. The last entry is 2^64 - 1, the largest value that fits.
  const std::vector<std::pair<std::string, std::uint64_t>> accepted = {
      {"512", 512}, {"0", 0},     {"0x10", 16},
      {"0X1f", 31}, {"0o17", 15}, {"017", 15},
      {"0b101", 5}, {"00", 0},    {"18446744073709551615", 18446744073709551615u},
  };
  for (const auto& [text, want] : accepted) {
    const auto got = ParseUnsigned(text);
    ASSERT_TRUE(got) << text << ": " << got.error().message();
    EXPECT_EQ(*got, want) << text;
  }
}

TEST(ParseUnsigned, RejectsEverythingElse) {
  // Signs and blanks are refused even around a good number. "08" and "0b102" hold a digit too
  // large for the base their prefix selects, and "0x" has no digits at all. Only the last entry,
  // 2^64, has valid syntax and fails by its size.
  const std::vector<std::pair<std::string, std::string>> rejected = {
      {"-5", "parse unsigned integer \"-5\": invalid syntax"},
      {"lots", "parse unsigned integer \"lots\": invalid syntax"},
      {"+5", "parse unsigned integer \"+5\": invalid syntax"},
      {" 5", "parse unsigned integer \" 5\": invalid syntax"},
      {"5 ", "parse unsigned integer \"5 \": invalid syntax"},
      {"0x", "parse unsigned integer \"0x\": invalid syntax"},
      {"08", "parse unsigned integer \"08\": invalid syntax"},
      {"0b102", "parse unsigned integer \"0b102\": invalid syntax"},
      {"1_000", "parse unsigned integer \"1_000\": invalid syntax"},
      {"18446744073709551616",
       "parse unsigned integer \"18446744073709551616\": value out of range"},
  };
  for (const auto& [text, want] : rejected) {
    const auto got = ParseUnsigned(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().message(), want);
  }
}

TEST(ParseBool, AcceptsExactlyTheTwelveSpellings) {
  // A failed Result equals neither true nor false, so these comparisons also prove that parsing
  // succeeded.
  for (const char* text : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(ParseBool(text), true);
  for (const char* text : {"0", "f", "F", "FALSE", "false", "False"}) {
    EXPECT_EQ(ParseBool(text), false);
  }
  // "tRUE" shows that letter case is not simply ignored, and "2" that only 0 and 1 count as
  // numbers.
  for (const char* text : {"yes", "tRUE", "2", " 1", "", "on"}) {
    const auto got = ParseBool(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().message(), "parse boolean \"" + std::string(text) + "\": invalid syntax");
  }
}

TEST(ParseThreshold, NamesAndNumbersFromZeroToThree) {
  // Names match in any letter case. "-0" negates to plain 0 and so is in range. "002" is read as
  // decimal: a leading zero does not select octal here, unlike in ParseUnsigned.
  const std::vector<std::pair<std::string, logsink::Severity>> accepted = {
      {"warning", logsink::Severity::kWarning}, {"ERROR", logsink::Severity::kError},
      {"3", logsink::Severity::kFatal},         {"+2", logsink::Severity::kError},
      {"Info", logsink::Severity::kInfo},       {"-0", logsink::Severity::kInfo},
      {"002", logsink::Severity::kError},
  };
  for (const auto& [text, want] : accepted) {
    const auto got = ParseThreshold(text);
    ASSERT_TRUE(got) << text << ": " << got.error().message();
    EXPECT_EQ(*got, want) << text;
  }
  // The first three are valid integers outside 0 to 3 and get the severity message. "+" has
  // nothing after its sign, and "2x" has something after its number. The last exceeds 64 bits, so
  // it fails as an integer before the severity range is looked at.
  const std::vector<std::pair<std::string, std::string>> rejected = {
      {"4", "Severity 4 out of range (min 0, max 3)."},
      {"-1", "Severity -1 out of range (min 0, max 3)."},
      {"256", "Severity 256 out of range (min 0, max 3)."},
      {"loud", "parse integer \"loud\": invalid syntax"},
      {"+", "parse integer \"+\": invalid syntax"},
      {"2x", "parse integer \"2x\": invalid syntax"},
      {"99999999999999999999", "parse integer \"99999999999999999999\": value out of range"},
  };
  for (const auto& [text, want] : rejected) {
    const auto got = ParseThreshold(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().message(), want);
  }
}

}  // namespace
}  // namespace base::log
