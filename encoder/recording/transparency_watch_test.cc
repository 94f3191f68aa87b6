#include "encoder/recording/transparency_watch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "encoder/input/pixels/testing/png_writer.h"

namespace encoder {
namespace {

using pixels::testutil::PNGSpec;
using pixels::testutil::WritePNG;

PNGSpec Spec(int colour_type) {
  PNGSpec spec;
  spec.width = 4;
  spec.height = 3;
  spec.colour_type = colour_type;
  return spec;
}

// A 4x3 image of `colour_type` whose every sample is `value`, but for the sample at `at`.
std::string Flat(int colour_type, std::uint16_t value, std::size_t at = 0,
                 std::uint16_t other = 0) {
  PNGSpec spec = Spec(colour_type);
  spec.samples.assign(12 * pixels::testutil::ChannelsOf(colour_type), value);
  if (other != 0 || at != 0) spec.samples.at(at) = other;
  return WritePNG(spec);
}

// RGBA, opaque but for pixel (x, y) at `alpha`.
std::string RGBAWithAlphaAt(int x, int y, std::uint16_t alpha) {
  return Flat(PNG_COLOR_TYPE_RGBA, 255, static_cast<std::size_t>((y * 4 + x) * 4 + 3), alpha);
}

std::string Palette(std::vector<std::uint8_t> alphas, std::uint16_t index_used) {
  PNGSpec spec = Spec(PNG_COLOR_TYPE_PALETTE);
  spec.palette = {{10, 20, 30}, {200, 100, 0}};
  spec.palette_alpha = std::move(alphas);
  spec.samples.assign(12, 0);
  spec.samples.back() = index_used;
  return WritePNG(spec);
}

std::string ColourKeyed(std::uint16_t key_red) {
  PNGSpec spec = Spec(PNG_COLOR_TYPE_RGB);
  spec.samples.assign(36, 7);
  png_color_16 key{};
  key.red = key_red;
  key.green = 7;
  key.blue = 7;
  spec.colour_key = key;
  return WritePNG(spec);
}

// The image data's bytes flipped, CRC and all: the header still says what the image is.
std::string Damaged(std::string png) {
  const auto idat = png.find("IDAT");
  for (std::size_t i = idat + 4; i < idat + 12 && i < png.size(); ++i) png[i] ^= 0x5A;
  return png;
}

struct ShowsCase {
  const char* name;
  std::string png;
  bool transparent;
};

class FrameShowsTransparencyTest : public testing::TestWithParam<ShowsCase> {};

TEST_P(FrameShowsTransparencyTest, ByThePixels) {
  EXPECT_EQ(FrameShowsTransparency(GetParam().png), GetParam().transparent);
}

INSTANTIATE_TEST_SUITE_P(
    Images, FrameShowsTransparencyTest,
    testing::Values(ShowsCase{"rgb", Flat(PNG_COLOR_TYPE_RGB, 9), false},
                    ShowsCase{"grey", Flat(PNG_COLOR_TYPE_GRAY, 9), false},
                    // The case the header alone got wrong: an alpha channel, every pixel opaque.
                    ShowsCase{"rgba_opaque", Flat(PNG_COLOR_TYPE_RGBA, 255), false},
                    ShowsCase{"rgba_first_pixel_254", RGBAWithAlphaAt(0, 0, 254), true},
                    ShowsCase{"rgba_last_pixel_clear", RGBAWithAlphaAt(3, 2, 0), true},
                    ShowsCase{"grey_alpha_opaque", Flat(PNG_COLOR_TYPE_GRAY_ALPHA, 255), false},
                    ShowsCase{"grey_alpha_clear", Flat(PNG_COLOR_TYPE_GRAY_ALPHA, 0), true},
                    // A palette's tRNS makes an entry clear; only a pixel that uses it shows that.
                    ShowsCase{"palette_clear_entry_unused", Palette({255, 0}, 0), false},
                    ShowsCase{"palette_clear_entry_used", Palette({255, 0}, 1), true},
                    ShowsCase{"colour_key_unmatched", ColourKeyed(8), false},
                    ShowsCase{"colour_key_matched", ColourKeyed(7), true},
                    // Undecodable: the header's word stands.
                    ShowsCase{"rgba_damaged", Damaged(Flat(PNG_COLOR_TYPE_RGBA, 255)), true},
                    ShowsCase{"rgb_damaged", Damaged(Flat(PNG_COLOR_TYPE_RGB, 9)), false},
                    ShowsCase{"not_a_png", "\xFF\xD8\xFF\xE0 a jpeg", false},
                    ShowsCase{"empty", "", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TransparencyWatchTest, SaysTheFirstTransparentFrameOnce) {
  std::vector<std::int64_t> said;
  {
    // No budget: every frame is looked at.
    TransparencyWatch watch([&](std::int64_t frame) { said.push_back(frame); },
                            {.workers = 3, .max_frames = 2, .share = 1e9});
    const std::string opaque = Flat(PNG_COLOR_TYPE_RGBA, 255);
    const std::string rgb = Flat(PNG_COLOR_TYPE_RGB, 9);
    const std::string clear = RGBAWithAlphaAt(1, 1, 0);
    // Frames of every kind before, and transparent ones after: in order, whichever worker is
    // quicker, the first is the one said.
    for (std::int64_t n = 1; n < 40; ++n) {
      const std::string& png = n < 30 ? (n % 3 == 0 ? rgb : opaque) : clear;
      watch.Check(n, n == 17 ? "not a png" : png);
    }
    watch.Finish();
    watch.Check(50, clear);  // after Finish: nothing
  }
  EXPECT_EQ(said, std::vector<std::int64_t>{30});
}

TEST(TransparencyWatchTest, OpaqueStreamsSayNothing) {
  std::vector<std::int64_t> said;
  {
    TransparencyWatch watch([&](std::int64_t frame) { said.push_back(frame); });
    for (std::int64_t n = 1; n < 20; ++n) {
      watch.Check(n, n % 2 ? Flat(PNG_COLOR_TYPE_RGBA, 255) : ColourKeyed(8));
    }
    // A frame we cannot decode says nothing of transparency (the page reports it).
    watch.Check(20, Damaged(Flat(PNG_COLOR_TYPE_RGBA, 255)));
    watch.Finish();
  }
  EXPECT_TRUE(said.empty());
}

// The recorder may end without Finish (cancelled): the watch's threads end with it.
TEST(TransparencyWatchTest, EndsWithoutFinish) {
  std::vector<std::int64_t> said;
  {
    TransparencyWatch watch([&](std::int64_t frame) { said.push_back(frame); }, {.max_frames = 1});
    const std::string opaque = Flat(PNG_COLOR_TYPE_RGBA, 255);
    for (std::int64_t n = 1; n < 5; ++n) watch.Check(n, opaque);
  }
  EXPECT_TRUE(said.empty());
}

// The decoding keeps to its share of the time: once spent, frames go unchecked and are counted,
// a transparent one among them; frames that cannot hold alpha cost nothing and are not counted.
TEST(TransparencyWatchTest, PastItsBudgetFramesGoUncheckedAndCounted) {
  std::vector<std::int64_t> said;
  {
    TransparencyWatch watch([&](std::int64_t frame) { said.push_back(frame); },
                            {.share = 0, .first_allowance = std::chrono::nanoseconds(0)});
    const std::string opaque = Flat(PNG_COLOR_TYPE_RGBA, 255);
    std::int64_t n = 1;
    // Checked until the first decoding is done and counted.
    while (watch.unchecked() == 0) watch.Check(n++, opaque);
    const std::int64_t before = watch.unchecked();
    watch.Check(n++, Flat(PNG_COLOR_TYPE_RGB, 9));
    EXPECT_EQ(watch.unchecked(), before);
    watch.Check(n++, RGBAWithAlphaAt(0, 0, 0));
    EXPECT_EQ(watch.unchecked(), before + 1);
    watch.Finish();
  }
  EXPECT_TRUE(said.empty());
}

}  // namespace
}  // namespace encoder
