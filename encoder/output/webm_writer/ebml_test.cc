/*
 * Checks the EBML helpers against exact bytes worked out by hand. The append functions are
 * compared with literal strings, and ReadHeader and ReadInt are given complete, cut and malformed
 * input. The tests share no state.
 */
#include "encoder/output/webm_writer/ebml.h"

#include <gtest/gtest.h>

#include <string>

namespace encoder::ebml {
namespace {

// 1234 is 0x04D2 and takes two payload bytes, while zero still takes one. -33 fits in the byte DF,
// but 200 needs a leading 00, because C8 alone would read back as -56.
TEST(Ebml, WritesElementsInTheirShortestForm) {
  std::string out;
  AppendUint(out, kTimestamp, 1234);
  AppendUint(out, kCueTrack, 0);
  AppendInt(out, kReferenceBlock, -33);
  AppendInt(out, kReferenceBlock, 200);
  EXPECT_EQ(out, std::string("\xE7\x82\x04\xD2"
                             "\xF7\x81\x00"
                             "\xFB\x81\xDF"
                             "\xFB\x82\x00\xC8",
                             14));
}

TEST(Ebml, PatchableFormsKeepTheirLength) {
  std::string unknown;
  AppendSize(unknown, std::nullopt);
  EXPECT_EQ(unknown, std::string("\x01\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 8));
  EXPECT_EQ(PatchableSize(0x1234), std::string("\x01\x00\x00\x00\x00\x00\x12\x34", 8));
  std::string seek;
  AppendUint8Bytes(seek, kSeekPosition, 5);
  EXPECT_EQ(seek, std::string("\x53\xAC\x88\x00\x00\x00\x00\x00\x00\x00\x05", 11));
  std::string duration;
  AppendFloat(duration, kDuration, 5000.0);
  EXPECT_EQ(duration, std::string("\x44\x89\x88\x40\xB3\x88\x00\x00\x00\x00\x00", 11));
}

// A one-byte ID and a one-byte size, which can state at most 126, reach 128 bytes together with
// the payload. 129 needs a longer size field, so both sides of that step are tried.
TEST(Ebml, VoidsHaveExactlyTheLengthAsked) {
  for (std::size_t length : {2u, 11u, 96u, 128u, 129u, 300u}) {
    std::string out;
    AppendVoid(out, length);
    ASSERT_EQ(out.size(), length);
    auto header = ReadHeader(out);
    ASSERT_TRUE(header && *header);
    EXPECT_EQ((*header)->id, kVoid);
    EXPECT_EQ((*header)->length() + *(*header)->size, length);
  }
}

TEST(Ebml, ReadsHeadersAndWaitsForTheRest) {
  const std::string cluster("\x1F\x43\xB6\x75\x01\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 12);
  for (std::size_t cut = 0; cut < cluster.size(); ++cut) {
    // A prefix is no error: the result succeeds but holds no header.
    auto header = ReadHeader(std::string_view(cluster).substr(0, cut));
    ASSERT_TRUE(header);
    EXPECT_FALSE(*header) << cut;
  }
  auto header = ReadHeader(cluster);
  ASSERT_TRUE(header && *header);
  EXPECT_EQ((*header)->id, kCluster);
  EXPECT_EQ((*header)->length(), 12u);
  EXPECT_FALSE((*header)->size.has_value());
  EXPECT_FALSE(ReadHeader(std::string("\x00\x81", 2)));      // ID too long
  EXPECT_FALSE(ReadHeader(std::string("\xA3\x00\x81", 3)));  // size too long
  EXPECT_FALSE(ReadHeader(std::string("\xFF\x81", 2)));      // reserved ID
  // The top bit of the first byte is the sign, so FFDF extends to -33.
  EXPECT_EQ(ReadInt(std::string("\xFF\xDF", 2)), -33);
}

}  // namespace
}  // namespace encoder::ebml
