/*
 * Pins the exact text that recorderOptionsJSON makes from a set of encoder options and a frame
 * size. A table of cases feeds one parameterised test, which compares whole strings, so key order
 * and spacing count as much as the values. The rows cover the codec, the bitrate and the key-frame
 * interval, the last in both of its forms, as a duration and as a frame count.
 */
#include "encoder/page/recorder_options.h"

#include <gtest/gtest.h>

#include <string>

namespace encoder {
namespace {

struct OptionsCase {
  // Becomes the suffix of the test's name through the generator at the end of the table, so
  // GoogleTest needs it unique and made of letters, digits or underscores.
  const char* name;
  EncoderOptions options;
  // The size tells only where no bitrate is asked for: 3840x2160 gives 40000000 by default, but
  // 6000000 once 6'000'000 is asked.
  std::int64_t width;
  std::int64_t height;
  std::string json;
};

class RecorderOptionsTest : public testing::TestWithParam<OptionsCase> {};

TEST_P(RecorderOptionsTest, ExactJSON) {
  EXPECT_EQ(recorderOptionsJSON(GetParam().options, GetParam().width, GetParam().height),
            GetParam().json);
}

// The key-frame numbers follow from the interval in seconds. Without a rate it turns into
// milliseconds: 1.5 gives 1500, and 0.0001, a tenth of a millisecond, still gives 1, not 0. With a
// rate the count is one less than the rounded number of frames: 29.97 x 2 = 59.94 rounds to 60 and
// gives 59. 30 x 0.0001 = 0.003 gives 0, not -1.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecorderOptionsTest,
    testing::Values(
        OptionsCase{"Defaults",
                    {},
                    640,
                    360,
                    R"({"mimeType":"video/webm;codecs=vp9","videoBitsPerSecond":2500000})"},
        OptionsCase{"DefaultBitrateBySize",
                    {},
                    3840,
                    2160,
                    R"({"mimeType":"video/webm;codecs=vp9","videoBitsPerSecond":40000000})"},
        OptionsCase{"AskedBitrateWhateverTheSize",
                    {.video_bitrate = 6'000'000},
                    3840,
                    2160,
                    R"({"mimeType":"video/webm;codecs=vp9","videoBitsPerSecond":6000000})"},
        OptionsCase{"Vp8",
                    {.codec = Codec::kVP8},
                    1280,
                    720,
                    R"({"mimeType":"video/webm;codecs=vp8","videoBitsPerSecond":5000000})"},
        OptionsCase{"Av1",
                    {.codec = Codec::kAV1},
                    1920,
                    1080,
                    R"({"mimeType":"video/webm;codecs=av1","videoBitsPerSecond":8000000})"},
        // Without a fixed rate frames have no fixed numbers: the interval goes as a duration only.
        OptionsCase{"IntervalAlone",
                    {.keyframe_interval = 1.5},
                    640,
                    480,
                    R"({"mimeType":"video/webm;codecs=vp9","videoBitsPerSecond":2500000,)"
                    R"("videoKeyFrameIntervalDuration":1500})"},
        // With a fixed rate, a count only (the recorder refuses both): key frames 0, 30, 60, ….
        OptionsCase{"IntervalWithRate",
                    {.frame_rate = 30, .keyframe_interval = 1},
                    640,
                    480,
                    R"({"mimeType":"video/webm;codecs=vp9","videoBitsPerSecond":2500000,)"
                    R"("videoKeyFrameIntervalCount":29})"},
        OptionsCase{"CountRounds",
                    {.frame_rate = 29.97, .keyframe_interval = 2},
                    640,
                    480,
                    R"({"mimeType":"video/webm;codecs=vp9","videoBitsPerSecond":2500000,)"
                    R"("videoKeyFrameIntervalCount":59})"},
        OptionsCase{"TinyIntervalIsEveryFrame",
                    {.frame_rate = 30, .keyframe_interval = 0.0001},
                    640,
                    480,
                    R"({"mimeType":"video/webm;codecs=vp9","videoBitsPerSecond":2500000,)"
                    R"("videoKeyFrameIntervalCount":0})"},
        OptionsCase{"TinyDuration",
                    {.keyframe_interval = 0.0001},
                    640,
                    480,
                    R"({"mimeType":"video/webm;codecs=vp9","videoBitsPerSecond":2500000,)"
                    R"("videoKeyFrameIntervalDuration":1})"},
        OptionsCase{"RateWithoutInterval",
                    {.frame_rate = 30},
                    640,
                    480,
                    R"({"mimeType":"video/webm;codecs=vp9","videoBitsPerSecond":2500000})"}),
    [](const testing::TestParamInfo<OptionsCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace encoder
