#include "encoder/input/pixels/raw_frame.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <tuple>

#include "encoder/input/pixels/testing/png_writer.h"

namespace encoder::pixels {
namespace {

using testutil::PNGSpec;

// A flat 5x3 image (odd both ways) of one colour and alpha, RGBA or RGB.
std::string FlatPNG(std::uint16_t r, std::uint16_t g, std::uint16_t b, std::uint16_t a, bool rgba) {
  PNGSpec spec{.width = 5, .height = 3};
  spec.colour_type = rgba ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB;
  for (int i = 0; i < 15; ++i) {
    spec.samples.insert(spec.samples.end(), {r, g, b});
    if (rgba) spec.samples.push_back(a);
  }
  return testutil::WritePNG(spec);
}

// BT.709 video-range luma of an 8-bit colour.
double Luma(double r, double g, double b) {
  return 16 + 219 * (0.2126 * r + 0.7152 * g + 0.0722 * b) / 255;
}

struct RawCase {
  const char* name;
  std::uint16_t alpha;
  bool rgba;
  bool with_alpha;
  double luma;      // of the colour (230, 40, 20) as the body carries it
  int alpha_plane;  // every A byte, or -1 when there is no A plane
  bool opaque;
};

class RawFrameTest : public testing::TestWithParam<RawCase> {};

// The body is Y, U, V (5x3: 15 + 6 + 6 bytes) and with alpha the A plane (15 more): the colour
// straight with alpha, laid onto black without; an opaque frame with alpha has A = 255.
TEST_P(RawFrameTest, BodyHoldsThePlanesTheFormatSays) {
  const RawCase& c = GetParam();
  I420Converter converter;
  auto frame = DecodeRawFrame(FlatPNG(230, 40, 20, c.alpha, c.rgba), converter,
                              {.with_alpha = c.with_alpha, .limits = {}});
  ASSERT_TRUE(frame.has_value()) << frame.error().message();
  EXPECT_EQ(std::string(frame->format()), c.with_alpha ? "I420A" : "I420");
  EXPECT_EQ(frame->width, 5u);
  EXPECT_EQ(frame->height, 3u);
  EXPECT_EQ(frame->opaque, c.opaque);
  const std::string& body = *frame->body;
  ASSERT_EQ(body.size(), RawFrameBytes(5, 3, c.with_alpha));
  ASSERT_EQ(body.size(), c.with_alpha ? 42u : 27u);
  for (int i = 0; i < 15; ++i) {
    EXPECT_NEAR(static_cast<unsigned char>(body[i]), c.luma, 1.0) << i;
    if (c.alpha_plane >= 0) EXPECT_EQ(static_cast<unsigned char>(body[27 + i]), c.alpha_plane);
  }
  EXPECT_EQ(HeldBytes(*frame), body.size());
}

const double kColour = Luma(230, 40, 20);
const double kHalf =
    Luma(std::round(230 * 128 / 255.0), std::round(40 * 128 / 255.0), std::round(20 * 128 / 255.0));

INSTANTIATE_TEST_SUITE_P(
    Cases, RawFrameTest,
    testing::Values(RawCase{"OpaqueRGB", 255, false, false, kColour, -1, true},
                    RawCase{"OpaqueRGBWithAlpha", 255, false, true, kColour, 255, true},
                    RawCase{"HalfFlattened", 128, true, false, kHalf, -1, false},
                    RawCase{"HalfStraightWithAlpha", 128, true, true, kColour, 128, false},
                    RawCase{"ClearFlattenedIsBlack", 0, true, false, 16, -1, false},
                    RawCase{"ClearWithAlpha", 0, true, true, kColour, 0, false},
                    RawCase{"OpaqueRGBAWithAlpha", 255, true, true, kColour, 255, true}),
    [](const testing::TestParamInfo<RawCase>& info) { return std::string(info.param.name); });

// Each worker's converter is on the matrix asked for: BT.709 by default, BT.601 (VP8's) when asked.
TEST(RawFrame, ThePoolsWorkConvertsWithTheMatrixAsked) {
  for (const auto& [matrix, kr, kb] : {std::tuple{YuvMatrix::kBt709, 0.2126, 0.0722},
                                       std::tuple{YuvMatrix::kBt601, 0.299, 0.114}}) {
    auto work = RawFrameFactory({.with_alpha = false, .matrix = matrix, .limits = {}})();
    auto frame = work(FlatPNG(230, 40, 20, 255, false));
    ASSERT_TRUE(frame.has_value()) << frame.error().message();
    const double luma = 16 + 219 * (kr * 230 + (1 - kr - kb) * 40 + kb * 20) / 255;
    for (int i = 0; i < 15; ++i) {
      EXPECT_NEAR(static_cast<unsigned char>((*frame->body)[i]), luma, 1.0) << kr << " at " << i;
    }
  }
}

TEST(RawFrame, AnImageThatIsNoPNGIsAnError) {
  I420Converter converter;
  EXPECT_FALSE(DecodeRawFrame("not a png", converter, {}).has_value());
}

}  // namespace
}  // namespace encoder::pixels
