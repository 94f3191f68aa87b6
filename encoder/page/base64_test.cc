/*
 * Checks both directions of the base64 code: known encodings, a round trip over pseudo-random
 * bytes, and a table of texts that must be decoded or refused. The first two append to a string
 * that already holds text, so they also fail if existing contents are overwritten or dropped.
 */
#include "encoder/page/base64.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace encoder {
namespace {

TEST(Base64Test, EncodesWithPaddingAndAppends) {
  const struct {
    std::string in, out;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"},
               {std::string("\xff\xfe\x00", 3), "//4A"},
               {std::string("\xfb\xef\xbe", 3), "++++"}};
  for (const auto& c : cases) {
    std::string out = "prefix,";
    AppendBase64(c.in, out);
    EXPECT_EQ(out, "prefix," + c.out) << c.in;
    // The size formula has to agree with the padded text: 4 bytes give (4 + 2) / 3 * 4 = 8, the
    // length of "Zm9vYg==".
    EXPECT_EQ(Base64EncodedSize(c.in.size()), c.out.size());
  }
}

TEST(Base64Test, RoundTripsEveryLength) {
  // The fixed seed gives the same bytes on each run, so a failing length can be reproduced.
  std::mt19937 random(7);
  for (std::size_t n = 0; n < 300; ++n) {
    std::string bytes(n, '\0');
    for (char& b : bytes) b = static_cast<char>(random());
    std::string text;
    AppendBase64(bytes, text);
    std::string back = "x";
    ASSERT_TRUE(AppendBase64Decoded(text, back)) << n;
    EXPECT_EQ(back, "x" + bytes) << n;
  }
}

struct DecodeCase {
  const char* text;
  bool ok;
  std::string bytes = "";  // when ok
};

class Base64DecodeTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(Base64DecodeTest, FollowsTheRules) {
  const DecodeCase& c = GetParam();
  std::string out;
  EXPECT_EQ(AppendBase64Decoded(c.text, out), c.ok);
  // A refused text may leave some decoded bytes in `out`, so the contents are compared on success
  // only.
  if (c.ok) {
    EXPECT_EQ(out, c.bytes);
  }
}

// In "Zh==" the sextets 25 and 33 make 1633, and 1633 >> 4 is 102, "f". "Zm=v" is refused at the
// "v", because a pad came before it.
INSTANTIATE_TEST_SUITE_P(
    Cases, Base64DecodeTest,
    testing::Values(DecodeCase{"", true, ""}, DecodeCase{"Zg==", true, "f"},
                    DecodeCase{"Zm8=", true, "fo"}, DecodeCase{"Zm9vYmFy", true, "foobar"},
                    // line breaks are skipped anywhere, also inside the padding
                    DecodeCase{"Zm9v\r\nYmFy\n", true, "foobar"},
                    DecodeCase{"\nZ\rg=\n=\r\n", true, "f"}, DecodeCase{"\r\n", true, ""},
                    // unused low bits are not checked
                    DecodeCase{"Zh==", true, "f"},
                    // padding is required
                    DecodeCase{"Zg", false}, DecodeCase{"Zg=", false}, DecodeCase{"Zm8", false},
                    DecodeCase{"Z", false}, DecodeCase{"Zm9vY", false},
                    // misplaced padding, or data after it
                    DecodeCase{"Z===", false}, DecodeCase{"====", false},
                    DecodeCase{"Zm9v=", false}, DecodeCase{"Zg===", false},
                    DecodeCase{"Zg==Zg==", false}, DecodeCase{"Zm=v", false},
                    // outside the alphabet, including other white space and the URL alphabet
                    DecodeCase{"Zm9v YmFy", false}, DecodeCase{"Zm9v\tYmFy", false},
                    DecodeCase{"Zm-_", false}, DecodeCase{"Zm9\x80", false}));

}  // namespace
}  // namespace encoder
