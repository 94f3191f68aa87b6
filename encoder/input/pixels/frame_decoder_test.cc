/*
 * Checks frame decoding on small PNGs built in memory, both through the pool and by a direct call.
 * In the pool test a producer thread submits five inputs and finishes, while the test thread takes
 * the results in input order and checks size, luma, opacity, alpha and held bytes. The direct call
 * covers the default options.
 */
#include "encoder/input/pixels/frame_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "encoder/input/pixels/testing/png_writer.h"

namespace encoder::pixels {
namespace {

using testutil::PNGSpec;

// A flat w x h image of one colour and alpha, as RGB when the alpha is 255, else RGBA.
std::string flatPNG(std::uint32_t w, std::uint32_t h, std::uint16_t grey, std::uint16_t alpha) {
  PNGSpec spec;
  spec.width = w;
  spec.height = h;
  spec.colour_type = alpha == 255 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGB_ALPHA;
  for (std::uint32_t i = 0; i < w * h; ++i) {
    spec.samples.insert(spec.samples.end(), {grey, grey, grey});
    if (alpha != 255) spec.samples.push_back(alpha);
  }
  return testutil::WritePNG(spec);
}

// A stream as the pool sees it: opaque frames, a transparent one, one that is not a PNG, and an
// RGBA frame whose alpha is all 255 (opaque, though it may have had alpha).
TEST(DecodePool, DecodesAStreamInOrderWithTheBadFrameInItsPlace) {
  const std::vector<std::string> stream = {flatPNG(6, 4, 255, 255), flatPNG(6, 4, 0, 128),
                                           "not a png", flatPNG(5, 3, 128, 255)};
  std::string all_opaque_rgba;
  {
    PNGSpec spec;
    spec.width = 4;
    spec.height = 2;
    spec.colour_type = PNG_COLOR_TYPE_RGB_ALPHA;
    spec.samples.assign(4 * 2 * 4, 255);
    all_opaque_rgba = testutil::WritePNG(spec);
  }
  // Two frames at most for five inputs: Submit waits until Next takes results out, so the producer
  // needs its own thread.
  DecodePool pool({.workers = 3, .max_frames = 2},
                  FrameDecoderFactory({.keep_alpha = true, .limits = {}}));
  std::thread producer([&] {
    for (const auto& png : stream) ASSERT_TRUE(pool.Submit(png));
    ASSERT_TRUE(pool.Submit(all_opaque_rgba));
    pool.Finish();
  });

  auto white = pool.Next();
  ASSERT_TRUE(white && white->result) << white->result.error().message();
  EXPECT_EQ(white->result->picture.width, 6u);
  // White is 16 + 219 = 235 in video range, give or take rounding.
  EXPECT_NEAR(white->result->picture.y()[0], 235, 1);
  EXPECT_TRUE(white->result->opaque);
  EXPECT_FALSE(white->result->alpha);
  // 24 luma bytes plus two 3x2 chroma planes make 36.
  EXPECT_EQ(HeldBytes(*white->result), 6u * 4 + 2 * 3 * 2);

  auto transparent = pool.Next();
  ASSERT_TRUE(transparent && transparent->result);
  EXPECT_NEAR(transparent->result->picture.y()[0], 16, 1);
  EXPECT_FALSE(transparent->result->opaque);
  ASSERT_TRUE(transparent->result->alpha);
  // Exact, because alpha is stored unscaled; video range would turn 128 into about 126.
  EXPECT_EQ(transparent->result->alpha->y()[0], 128);
  // Picture and alpha are both full I420 frames: 2 * 36 = 72 bytes.
  EXPECT_EQ(HeldBytes(*transparent->result), 2 * (6u * 4 + 2 * 3 * 2));

  auto bad = pool.Next();
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->index, 2u);
  ASSERT_FALSE(bad->result);
  EXPECT_TRUE(bad->result.error().message().starts_with("png: ")) << bad->result.error().message();

  auto grey = pool.Next();
  ASSERT_TRUE(grey && grey->result);
  EXPECT_EQ(grey->result->picture.width, 5u);
  // Odd widths round up: (5 + 1) / 2 = 3.
  EXPECT_EQ(grey->result->picture.chroma_width(), 3u);

  auto rgba_opaque = pool.Next();
  ASSERT_TRUE(rgba_opaque && rgba_opaque->result);
  // The file has an alpha channel, so only the pixel scan can find it opaque.
  EXPECT_TRUE(rgba_opaque->result->opaque);
  EXPECT_FALSE(rgba_opaque->result->alpha);

  EXPECT_FALSE(pool.Next());
  producer.join();
}

TEST(DecodeFrame, WithoutKeepAlphaATransparentFrameHasNoAlphaPlane) {
  I420Converter converter;
  // Default options leave keep_alpha false; opacity is still worked out.
  auto frame = DecodeFrame(flatPNG(2, 2, 0, 0), converter, {});
  ASSERT_TRUE(frame) << frame.error().message();
  EXPECT_FALSE(frame->opaque);
  EXPECT_FALSE(frame->alpha);
}

}  // namespace
}  // namespace encoder::pixels
