/*
 * Compares the output of the field writers, Box and MdatHeader with bytes written out by hand.
 */
#include "encoder/output/mp4_writer/box.h"

#include <gtest/gtest.h>

#include <string>

namespace encoder::mp4 {
namespace {

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

TEST(BoxTest, NestedBoxesGetTheirSizes) {
  std::string out;
  {
    // The inner box is 8 + 4 + 2 = 14 bytes and the outer 8 + 14 = 22; the inner one closes first.
    Box outer(out, "moov");
    Box inner(out, "mvhd", 1, 0x000003);
    PutU16(out, 0xABCD);
  }
  EXPECT_EQ(out, bytes({0,  0,   0,   22,  'm', 'o', 'o', 'v', 0, 0,    0,
                        14, 'm', 'v', 'h', 'd', 1,   0,   0,   3, 0xAB, 0xCD}));
}

TEST(BoxTest, FieldsAreBigEndian) {
  std::string out;
  PutU24(out, 0x010203);
  PutU64(out, 0x0102030405060708);
  EXPECT_EQ(out, bytes({1, 2, 3, 1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(BoxTest, MdatHeaderWidensPastFourGiB) {
  EXPECT_EQ(MdatHeader(100), bytes({0, 0, 0, 108, 'm', 'd', 'a', 't'}));
  // 0xFFFFFFF7 + 8 is 0xFFFFFFFF, the last size that fits. One byte more needs the 16-byte header,
  // giving 0xFFFFFFF8 + 16 = 0x100000008.
  EXPECT_EQ(MdatHeader(0xFFFFFFF7), bytes({0xFF, 0xFF, 0xFF, 0xFF, 'm', 'd', 'a', 't'}));
  EXPECT_EQ(MdatHeader(0xFFFFFFF8),
            bytes({0, 0, 0, 1, 'm', 'd', 'a', 't', 0, 0, 0, 1, 0, 0, 0, 0x08}));
}

}  // namespace
}  // namespace encoder::mp4
