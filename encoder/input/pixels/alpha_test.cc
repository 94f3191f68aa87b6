/*
 * Checks the opacity scan and the alpha-to-luma copy on generated images. Each test starts from a
 * fully opaque picture with varied colour bytes and then overwrites only alpha bytes, so the
 * results can depend on nothing else.
 */
#include "encoder/input/pixels/alpha.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace encoder::pixels {
namespace {

RgbaImage opaqueImage(std::uint32_t width, std::uint32_t height) {
  RgbaImage image = MakeRgbaImage(width, height);
  for (std::size_t i = 0; i < image.pixels.size(); ++i) {
    // Colour bytes take the low eight bits of their index, so a scan that read a colour offset
    // instead of alpha would report an opaque image as transparent.
    image.pixels.data()[i] = i % 4 == 3 ? 255 : static_cast<std::uint8_t>(i);
  }
  return image;
}

struct OpacityCase {
  const char* name;
  std::uint32_t width, height;
  // Counted row by row from the top left: in the "middle" case 2 * 1280 + 641 is row 2, column
  // 641, both from zero.
  std::int64_t pixel;  // whose alpha is lowered; -1 for none
  std::uint8_t alpha;
};

class Opacity : public testing::TestWithParam<OpacityCase> {};

TEST_P(Opacity, OnePixelBelowFullAlphaIsSeen) {
  const OpacityCase& c = GetParam();
  RgbaImage image = opaqueImage(c.width, c.height);
  if (c.pixel >= 0) image.pixels.data()[c.pixel * 4 + 3] = c.alpha;
  // The expectation comes from `pixel` alone, so a case that names a pixel must give an alpha
  // below 255.
  EXPECT_EQ(AnyNotOpaque(image), c.pixel >= 0);
}

// The first and last pixel, one in the middle of a row, alpha 254 (barely) and 0; colour bytes of
// 0 or 255 never count.
INSTANTIATE_TEST_SUITE_P(Cases, Opacity,
                         testing::Values(OpacityCase{"opaque", 37, 11, -1, 0},
                                         OpacityCase{"first", 37, 11, 0, 0},
                                         OpacityCase{"last", 37, 11, 37 * 11 - 1, 254},
                                         OpacityCase{"middle", 1280, 4, 2 * 1280 + 641, 128},
                                         OpacityCase{"one_pixel", 1, 1, 0, 254},
                                         OpacityCase{"one_pixel_opaque", 1, 1, -1, 0},
                                         OpacityCase{"empty", 0, 0, -1, 0}),
                         [](const testing::TestParamInfo<OpacityCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(AlphaAsI420, LumaIsTheAlphaUnscaledAndChromaNeutral) {
  for (auto [w, h] : {std::pair{5u, 3u}, {64u, 2u}, {1u, 1u}}) {
    RgbaImage image = opaqueImage(w, h);
    for (std::size_t p = 0; p < std::size_t{w} * h; ++p) {
      // The product wraps at 256, so pixel 7 gets 259 - 256 = 3. Neighbouring pixels always
      // differ, which exposes a shifted copy.
      image.pixels.data()[p * 4 + 3] = static_cast<std::uint8_t>(p * 37);
    }
    const I420Frame alpha = AlphaAsI420(image);
    ASSERT_EQ(alpha.width, w);
    ASSERT_EQ(alpha.height, h);
    // Chroma sides round up for odd sizes: 5x3 needs 15 luma bytes and two 3x2 planes, 27 in all.
    ASSERT_EQ(alpha.planes.size(), w * h + 2 * ((w + 1) / 2) * ((h + 1) / 2));
    for (std::size_t p = 0; p < alpha.luma_size(); ++p) {
      ASSERT_EQ(alpha.y()[p], static_cast<std::uint8_t>(p * 37)) << p;
    }
    for (std::size_t i = 0; i < 2 * alpha.chroma_size(); ++i) ASSERT_EQ(alpha.u()[i], 128);
  }
}

}  // namespace
}  // namespace encoder::pixels
