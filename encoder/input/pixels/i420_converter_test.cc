#include "encoder/input/pixels/i420_converter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <tuple>

namespace encoder::pixels {
namespace {

// Video range from the matrix's definition: BT.709 Kr 0.2126, Kb 0.0722; BT.601 Kr 0.299, Kb 0.114;
// Y' in 16..235 and the colour differences in 16..240 about 128, over R'G'B' in 0..1.
struct YUV {
  double y, u, v;
};
YUV videoRange(YuvMatrix matrix, double r8, double g8, double b8) {
  const double r = r8 / 255, g = g8 / 255, b = b8 / 255;
  const bool bt601 = matrix == YuvMatrix::kBt601;
  const double kr = bt601 ? 0.299 : 0.2126, kb = bt601 ? 0.114 : 0.0722, kg = 1 - kr - kb;
  const double y = kr * r + kg * g + kb * b;
  return {16 + 219 * y, 128 + 224 * (b - y) / (2 * (1 - kb)), 128 + 224 * (r - y) / (2 * (1 - kr))};
}

RgbaImage filled(std::uint32_t width, std::uint32_t height, std::uint8_t r, std::uint8_t g,
                 std::uint8_t b, std::uint8_t a = 255) {
  RgbaImage image = MakeRgbaImage(width, height);
  for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
    image.pixels.data()[i] = r;
    image.pixels.data()[i + 1] = g;
    image.pixels.data()[i + 2] = b;
    image.pixels.data()[i + 3] = a;
  }
  return image;
}

struct Patch {
  const char* name;
  std::uint8_t r, g, b;
};

class FlatPatch : public testing::TestWithParam<std::tuple<YuvMatrix, Patch>> {};

// Every sample of a flat patch is the matrix's value, within rounding (±1); at sizes that take the
// converter's vector paths (64) and its scalar edges (odd 7x5). The two matrices differ by more
// than that on every saturated colour, so a converter on the wrong one fails.
TEST_P(FlatPatch, GivesTheMatrixsVideoRangeValues) {
  const auto& [matrix, p] = GetParam();
  const YUV expected = videoRange(matrix, p.r, p.g, p.b);
  I420Converter converter(matrix);
  for (auto [w, h] : {std::pair{64u, 64u}, {7u, 5u}}) {
    // Alpha is ignored: a transparent patch gives the same colour.
    for (std::uint8_t alpha : {255, 0}) {
      auto frame = converter.Convert(filled(w, h, p.r, p.g, p.b, alpha));
      ASSERT_TRUE(frame) << frame.error().message();
      ASSERT_EQ(frame->planes.size(), w * h + 2 * ((w + 1) / 2) * ((h + 1) / 2));
      for (std::size_t i = 0; i < frame->luma_size(); ++i) {
        ASSERT_NEAR(frame->y()[i], expected.y, 1.0) << w << "x" << h << " Y at " << i;
      }
      for (std::size_t i = 0; i < frame->chroma_size(); ++i) {
        ASSERT_NEAR(frame->u()[i], expected.u, 1.0) << w << "x" << h << " U at " << i;
        ASSERT_NEAR(frame->v()[i], expected.v, 1.0) << w << "x" << h << " V at " << i;
      }
    }
  }
}

// The corners of the colour cube, 75 % bars and greys: black is 16/128/128, white 235/128/128,
// in either matrix.
INSTANTIATE_TEST_SUITE_P(
    Colours, FlatPatch,
    testing::Combine(testing::Values(YuvMatrix::kBt709, YuvMatrix::kBt601),
                     testing::Values(Patch{"black", 0, 0, 0}, Patch{"white", 255, 255, 255},
                                     Patch{"red", 255, 0, 0}, Patch{"green", 0, 255, 0},
                                     Patch{"blue", 0, 0, 255}, Patch{"cyan", 0, 255, 255},
                                     Patch{"magenta", 255, 0, 255}, Patch{"yellow", 255, 255, 0},
                                     Patch{"cyan75", 0, 191, 191}, Patch{"magenta75", 191, 0, 191},
                                     Patch{"yellow75", 191, 191, 0},
                                     Patch{"grey128", 128, 128, 128},
                                     Patch{"grey235", 235, 235, 235}, Patch{"grey16", 16, 16, 16},
                                     Patch{"skin", 224, 172, 105})),
    [](const testing::TestParamInfo<std::tuple<YuvMatrix, Patch>>& info) {
      return std::string(std::get<0>(info.param) == YuvMatrix::kBt601 ? "bt601_" : "bt709_") +
             std::get<1>(info.param).name;
    });

// Each chroma sample is the mean over its own 2x2 pixels and nothing of its neighbours: a picture
// of 2x2 blocks whose four pixels all differ, every block unlike the next. Sizes: whole vector
// steps (1280), widths that are not (where the converter writes past its rows: the last luma row
// would land in the chroma), odd ones whose last column and row have half blocks (the mean of the
// two pixels, or the one, that are there), and a width of 2 (where its filters are not exact).
TEST(I420Converter, ChromaIsTheMeanOfItsBlock) {
  I420Converter converter;
  for (auto [w, h] :
       {std::pair{96u, 34u}, {9u, 7u}, {10u, 4u}, {2u, 4u}, {100u, 6u}, {1280u, 8u}}) {
    std::mt19937 random(w);
    RgbaImage image = MakeRgbaImage(w, h);
    for (std::size_t i = 0; i < image.pixels.size(); ++i) {
      image.pixels.data()[i] = i % 4 == 3 ? 255 : static_cast<std::uint8_t>(random());
    }
    auto frame = converter.Convert(image);
    ASSERT_TRUE(frame) << frame.error().message();
    for (std::uint32_t cy = 0; cy < frame->chroma_height(); ++cy) {
      for (std::uint32_t cx = 0; cx < frame->chroma_width(); ++cx) {
        double u = 0, v = 0;
        int n = 0;
        for (std::uint32_t y = 2 * cy; y < std::min(h, 2 * cy + 2); ++y) {
          for (std::uint32_t x = 2 * cx; x < std::min(w, 2 * cx + 2); ++x) {
            const std::uint8_t* p = image.pixels.data() + (std::size_t{y} * w + x) * 4;
            const YUV yuv = videoRange(YuvMatrix::kBt709, p[0], p[1], p[2]);
            u += yuv.u;
            v += yuv.v;
            ++n;
            ASSERT_NEAR(frame->y()[y * w + x], yuv.y, 1.0) << w << "x" << h;
          }
        }
        ASSERT_NEAR(frame->u()[cy * frame->chroma_width() + cx], u / n, 1.0)
            << w << "x" << h << " block " << cx << "," << cy;
        ASSERT_NEAR(frame->v()[cy * frame->chroma_width() + cx], v / n, 1.0)
            << w << "x" << h << " block " << cx << "," << cy;
      }
    }
  }
}

// One converter takes frames of changing sizes (it remakes its set-up) and one pixel.
TEST(I420Converter, SizesChangeAndTheSmallestImage) {
  I420Converter converter;
  for (auto [w, h] : {std::pair{16u, 16u}, {1u, 1u}, {3u, 2u}, {16u, 16u}, {2u, 3u}}) {
    auto frame = converter.Convert(filled(w, h, 255, 255, 255));
    ASSERT_TRUE(frame) << w << "x" << h << ": " << frame.error().message();
    EXPECT_EQ(frame->width, w);
    EXPECT_EQ(frame->height, h);
    EXPECT_NEAR(frame->y()[0], 235, 1);
    EXPECT_NEAR(frame->u()[0], 128, 1);
  }
}

TEST(I420Converter, AnEmptyImageIsAnError) {
  I420Converter converter;
  auto frame = converter.Convert(RgbaImage{});
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error().message(), "convert to I420: empty image");
}

}  // namespace
}  // namespace encoder::pixels
