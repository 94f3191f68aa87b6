#include "browser/hvx/internal/nul_framer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hvx::internal {
namespace {

using namespace std::string_literals;

// Feeds `reads` one after the other and returns what was handed on: each piece, with "|" after a
// message's end, or "error: …" at the first failure.
std::string Frame(const std::vector<std::string>& reads, std::size_t max_message = 16) {
  NulFramer framer(max_message);
  std::string out;
  for (const std::string& bytes : reads) {
    auto fed = framer.Feed(bytes, [&](std::string_view piece, bool end) {
      out.append("[").append(piece).append("]");
      if (end) out.append("|");
      return base::Ok();
    });
    if (!fed) return out + "error: " + fed.error().message();
  }
  return out;
}

struct FrameCase {
  const char* name;
  std::vector<std::string> reads;
  std::string want;
};

class NulFramerTest : public ::testing::TestWithParam<FrameCase> {};

TEST_P(NulFramerTest, CutsAtEveryNul) { EXPECT_EQ(Frame(GetParam().reads), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(
    Cases, NulFramerTest,
    ::testing::Values(
        FrameCase{"OneMessage", {"{\"id\":1}\0"s}, "[{\"id\":1}]|"},
        FrameCase{"SplitAcrossReads", {"{\"id\"", ":1}", "\0"s}, "[{\"id\"][:1}][]|"},
        FrameCase{"SeveralInOneRead", {"{}\0[]\0{\"a\""s}, "[{}]|[[]]|[{\"a\"]"},
        FrameCase{"EmptyMessages", {"\0\0"s, "x\0"s}, "[]|[]|[x]|"},
        FrameCase{"NothingRead", {"", ""}, ""},
        // Exactly the bound is taken, split or not; the count starts again after each NUL.
        FrameCase{"AtTheBound",
                  {"0123456789abcdef\0"s, "01234567", "89abcdef\0"s},
                  "[0123456789abcdef]|[01234567][89abcdef]|"},
        FrameCase{"OverTheBoundInOneRead",
                  {"0123456789abcdefX\0"s},
                  "error: message of more than 16 bytes"},
        // Nothing past the bound is handed on, even what came before in the same message.
        FrameCase{"OverTheBoundAcrossReads",
                  {"0123456789", "abcdefX"},
                  "[0123456789]error: message of more than 16 bytes"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NulFramerErrorTest, HandlersErrorEndsTheFeed) {
  NulFramer framer(16);
  int calls = 0;
  auto fed = framer.Feed("a\0b\0"s, [&](std::string_view, bool) -> base::Status {
    ++calls;
    return base::Fail("bad json");
  });
  ASSERT_FALSE(fed);
  EXPECT_EQ(fed.error().message(), "bad json");
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace hvx::internal
