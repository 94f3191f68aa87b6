/*
 * Checks the chunk size against a table of headers at and around the accepted limits, and the CRC
 * check against whole, altered and cut chunks. The headers are put together from a bare length and
 * type, so values that no valid chunk has can be tried too.
 */
#include "encoder/input/png_chunk.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "encoder/input/testing/fake_png.h"

namespace encoder {
namespace {

struct SizeCase {
  const char* name;
  std::string header;
  std::optional<std::size_t> size;
};

// GoogleTest finds this by argument-dependent lookup and prints the name in place of the raw
// header bytes.
void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

std::string header(std::uint32_t length, std::string type) {
  std::string out;
  testutil::AppendBigEndian32(out, length);
  return out + type;
}

class ChunkSizeTest : public ::testing::TestWithParam<SizeCase> {};

TEST_P(ChunkSizeTest, ReadsLengthAndType) {
  EXPECT_EQ(pngChunkSize(GetParam().header), GetParam().size);
}

// '[' lies between 'Z' and 'a' in ASCII, so a single range from 'A' to 'z' would let it through.
// The unsigned suffixes keep 0x7FFFFFFF + 12 from overflowing an int.
INSTANTIATE_TEST_SUITE_P(
    Headers, ChunkSizeTest,
    ::testing::Values(SizeCase{"Empty", "", std::nullopt},
                      SizeCase{"SevenBytes", header(0, "IEN"), std::nullopt},
                      SizeCase{"EmptyChunk", header(0, "IEND"), 12},
                      SizeCase{"LongerHeaderReadsFirstEight", header(13, "IHDR") + "xyz", 25},
                      SizeCase{"LargestLength", header(0x7FFFFFFF, "IDAT"), 0x7FFFFFFFu + 12u},
                      SizeCase{"LengthAboveLimit", header(0x80000000u, "IDAT"), std::nullopt},
                      SizeCase{"TypeWithDigit", header(1, "ID4T"), std::nullopt},
                      SizeCase{"TypeWithSignatureBytes", header(1, "\r\n\x1a\n"), std::nullopt},
                      SizeCase{"TypeBetweenCases", header(1, "ID[T"), std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChunkCRCTest, HoldsOnlyForTheChunksOwnBytes) {
  EXPECT_TRUE(pngChunkCRCHolds(kIENDChunk));
  EXPECT_TRUE(pngChunkCRCHolds(testutil::PNGChunk("tEXt", "key\x01value")));
  EXPECT_FALSE(pngChunkCRCHolds(testutil::PNGChunk("tEXt", "ab", /*bad_crc=*/true)));
  std::string flipped = testutil::PNGChunk("IDAT", std::string(100, 'x'));
  // Offset 50 is past the 8 header bytes, so only data changes while the stored CRC stays.
  flipped[50] = 'y';
  EXPECT_FALSE(pngChunkCRCHolds(flipped));
  EXPECT_FALSE(pngChunkCRCHolds(std::string(kIENDChunk.substr(0, 11))));
}

}  // namespace
}  // namespace encoder
