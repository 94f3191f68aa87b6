/*
 * Checks that the levels a track states follow its stream. A table of sizes and rates pins
 * Vp9Level's choice, and the WithStreamLevels tests then look where each codec carries its level:
 * the codec string for VP9 and AV1, the avcC bytes for H.264. Each of those tests also passes
 * something unreadable and expects it back unchanged.
 */
#include "encoder/output/track/video_track.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace encoder {
namespace {

struct LevelCase {
  const char* name;
  std::int64_t width;
  std::int64_t height;
  // Without a rate Vp9Level takes the sample rate as 0, which passes every level's rate bound.
  std::optional<double> rate;
  int level;
};

class Vp9LevelTest : public testing::TestWithParam<LevelCase> {};

TEST_P(Vp9LevelTest, IsTheSmallestLevelThatHoldsTheVideo) {
  const LevelCase& c = GetParam();
  EXPECT_EQ(Vp9Level(c.width, c.height, c.rate), c.level);
}

// Vga30's 307200 samples exceed level 2.1's 245760, so picture size alone forces 30, while the
// three Uhd cases share one size and climb from 50 to 52 by rate. The lambda makes each name a
// test name suffix, so names must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Sizes, Vp9LevelTest,
    testing::Values(LevelCase{"Tiny", 64, 64, 30.0, 10},
                    LevelCase{"Qcif30", 176, 144, 30.0, 10},  // 760320 samples/s
                    LevelCase{"Qcif60", 176, 144, 60.0, 11}, LevelCase{"Vga30", 640, 480, 30.0, 30},
                    LevelCase{"Hd720At30", 1280, 720, 30.0, 31},
                    LevelCase{"Hd720AtNtsc", 1280, 720, 30000.0 / 1001, 31},
                    LevelCase{"Hd720At60", 1280, 720, 60.0, 40},  // 55.3 M samples/s
                    LevelCase{"Hd1080At30", 1920, 1080, 30.0, 40},
                    LevelCase{"Hd1080At60", 1920, 1080, 60.0, 41},
                    LevelCase{"Uhd30", 3840, 2160, 30.0, 50},
                    LevelCase{"Uhd60", 3840, 2160, 60.0, 51},
                    LevelCase{"Uhd120", 3840, 2160, 120.0, 52},
                    LevelCase{"EightK30", 7680, 4320, 30.0, 60},
                    // Without a rate only the picture decides.
                    LevelCase{"Hd720NoRate", 1280, 720, std::nullopt, 31},
                    // A long thin picture: its width needs level 4 though its area is small.
                    LevelCase{"Strip", 4000, 16, 30.0, 40},
                    LevelCase{"BeyondEveryLevel", 16384, 16384, 30.0, 62}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WithStreamLevels, Vp9CodecStringTakesTheLevelOfTheSizeAndRate) {
  VideoTrack track{
      .codec = Codec::kVP9, .codec_string = "vp09.00.10.08", .width = 1280, .height = 720};
  EXPECT_EQ(WithStreamLevels(track, 30.0).codec_string, "vp09.00.31.08");
  track.codec_string = "vp09.02.10.10.01.09.16.09.00";
  // The bit depth after the level is also 10 and must survive: only the third field is replaced.
  EXPECT_EQ(WithStreamLevels(track, 60.0).codec_string, "vp09.02.40.10.01.09.16.09.00");
  track.codec_string = "vp09";  // unreadable: left as it was
  EXPECT_EQ(WithStreamLevels(track, 30.0).codec_string, "vp09");
}

TEST(WithStreamLevels, Av1CodecStringComesFromTheRecord) {
  // av1C: main profile, level 3.1 (seq_level_idx 7), main tier, 8 bits, 4:2:0.
  const std::string av1c("\x81\x07\x0c\x00", 4);
  VideoTrack track{.codec = Codec::kAV1,
                   .codec_string = "av01.0.08M.08",
                   .width = 1280,
                   .height = 720,
                   .description = av1c};
  // 0x07 splits into profile 0 (top three bits) and level 7 (low five); 0x0c has neither the tier
  // bit 0x80 nor the depth bit 0x40, giving M and 08.
  EXPECT_EQ(WithStreamLevels(track, 30.0).codec_string, "av01.0.07M.08");
  // High tier, 10 bits, profile 1, level 5.1 (13).
  EXPECT_EQ(Av1CodecString(std::string("\x81\x2d\xc0\x00", 4)), "av01.1.13H.10");
  EXPECT_EQ(Av1CodecString(std::string("\x81\x08", 2)), std::nullopt);
  track.description.clear();
  EXPECT_EQ(WithStreamLevels(track, 30.0).codec_string, "av01.0.08M.08");
}

TEST(WithStreamLevels, AvcRecordTakesProfileAndLevelFromItsSps) {
  // avcC saying Baseline 3.1 around an SPS that says Constrained Baseline (0xC0) level 4.0.
  const std::string sps("\x67\x42\xc0\x28\xda\x01\xe0", 7);
  std::string avcc("\x01\x42\x00\x1f\xff\xe1", 6);
  avcc += std::string("\x00\x07", 2) + sps + std::string("\x01\x00\x04\x68\xce\x3c\x80", 7);
  VideoTrack track{.codec = Codec::kH264, .width = 1920, .height = 1080, .description = avcc};
  const std::string fixed = WithStreamLevels(track, 30.0).description;
  ASSERT_EQ(fixed.size(), avcc.size());
  // Bytes 9 to 11 of the record (42 c0 28, after the SPS's NAL header) replace bytes 1 to 3.
  EXPECT_EQ(fixed.substr(1, 3), sps.substr(1, 3));
  EXPECT_EQ(fixed.substr(4), avcc.substr(4));
  // No SPS, or one cut short: left as it was.
  track.description = std::string("\x01\x42\x00\x1f\xff\xe0", 6);
  EXPECT_EQ(WithStreamLevels(track, 30.0).description, track.description);
  // The length field survives the cut and says 7, but 8 + 7 = 15 bytes would be needed, so nothing
  // is copied.
  track.description = avcc.substr(0, 10);
  EXPECT_EQ(WithStreamLevels(track, 30.0).description, track.description);
}

}  // namespace
}  // namespace encoder
