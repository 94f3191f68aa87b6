#include "encoder/common/video_bitrate.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "encoder/common/choices.h"

namespace encoder {
namespace {

struct SizeCase {
  std::int64_t width;
  std::int64_t height;
  std::int64_t bits;
};

class DefaultVideoBitrateTest : public testing::TestWithParam<SizeCase> {};

TEST_P(DefaultVideoBitrateTest, FollowsTheTable) {
  EXPECT_EQ(defaultVideoBitrate(GetParam().width, GetParam().height), GetParam().bits)
      << GetParam().width << "x" << GetParam().height;
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, DefaultVideoBitrateTest,
    testing::Values(
        // Up to 640x480: the floor.
        SizeCase{1, 1, 2'500'000}, SizeCase{320, 240, 2'500'000}, SizeCase{640, 360, 2'500'000},
        SizeCase{640, 480, 2'500'000},
        // The table's sizes exactly.
        SizeCase{1280, 720, 5'000'000}, SizeCase{720, 1280, 5'000'000},
        SizeCase{1920, 1080, 8'000'000}, SizeCase{2560, 1440, 16'000'000},
        SizeCase{3840, 2160, 40'000'000},
        // In between, in proportion to pixels: 1600x900 is 1'440'000 px, 518'400 of 1'152'000
        // from 720p to 1080p.
        SizeCase{1600, 900, 6'350'000},
        // Halfway in pixels between 640x480 and 1280x720.
        SizeCase{1, (640 * 480 + 1280 * 720) / 2, 3'750'000},
        // Beyond 4K, 40 Mbit/s per 3840x2160 of pixels: 7680x4320 is four of them.
        SizeCase{7680, 4320, 160'000'000},
        // So large that the proportion passes the recorder's ceiling.
        SizeCase{32768, 32768, kMaxVideoBitrate},
        // No frame size: the floor.
        SizeCase{0, 0, 2'500'000}, SizeCase{-5, 100, 2'500'000}));

TEST(DefaultVideoBitrateTest, NeverFallsAsFramesGrow) {
  std::int64_t last = 0;
  for (std::int64_t height = 100; height <= 5000; height += 37) {
    const std::int64_t bits = defaultVideoBitrate(height * 16 / 9, height);
    EXPECT_GE(bits, last) << height;
    last = bits;
  }
}

}  // namespace
}  // namespace encoder
