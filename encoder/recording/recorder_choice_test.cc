#include "encoder/recording/recorder_choice.h"

#include <gtest/gtest.h>

#include <string>

namespace encoder {
namespace {

// A PNG's start: the signature, IHDR of 1x1 with `colour_type`, then `more` chunks' bytes.
std::string PNGHead(char colour_type, const std::string& more = "") {
  std::string png("\x89PNG\r\n\x1a\n", 8);
  png += std::string("\0\0\0\x0dIHDR\0\0\0\x01\0\0\0\x01\x08", 17);
  png.push_back(colour_type);
  png += std::string("\0\0\0", 3) + "CRC!";
  return png + more;
}

std::string Chunk(const std::string& type, const std::string& data) {
  std::string out(3, '\0');
  out.push_back(static_cast<char>(data.size()));
  return out + type + data + "CRC!";
}

TEST(RecorderChoiceTest, AlphaFromTheColourTypeOrATransparencyChunk) {
  EXPECT_TRUE(imageMayHaveAlpha(PNGHead(6)));   // RGBA
  EXPECT_TRUE(imageMayHaveAlpha(PNGHead(4)));   // grey + alpha
  EXPECT_FALSE(imageMayHaveAlpha(PNGHead(2)));  // RGB
  EXPECT_FALSE(imageMayHaveAlpha(PNGHead(0) + Chunk("IDAT", "xx")));
  EXPECT_TRUE(imageMayHaveAlpha(PNGHead(3, Chunk("PLTE", "abc") + Chunk("tRNS", "\x10"))));
  // A tRNS after the image data is not one.
  EXPECT_FALSE(imageMayHaveAlpha(PNGHead(2, Chunk("IDAT", "xx") + Chunk("tRNS", "\x10"))));
  EXPECT_FALSE(imageMayHaveAlpha("\xFF\xD8\xFF jpeg"));
  EXPECT_FALSE(imageMayHaveAlpha(PNGHead(6).substr(0, 25)));  // cut before the colour type
  // A chunk length that runs past the end stops the walk.
  EXPECT_FALSE(imageMayHaveAlpha(PNGHead(2, std::string("\xFF\xFF\xFF\xFFtEXt", 8))));
}

// What may not fall back to the browser's recorder, named as the user set it; the explicit
// recorder first, since it is what the user asked for by name.
TEST(RecorderChoiceTest, WebCodecsIsNeededByTheRecorderTheQualityOrMp4) {
  EXPECT_EQ(whatNeedsWebCodecs({}), "");
  EXPECT_EQ(whatNeedsWebCodecs({.recorder = Recorder::kMediaRecorder}), "");
  EXPECT_EQ(whatNeedsWebCodecs({.container = Container::kMp4}), "QEL_CONTAINER=mp4");
  EXPECT_EQ(whatNeedsWebCodecs({.quality = 20}), "QEL_QUALITY");
  EXPECT_EQ(whatNeedsWebCodecs({.quality = 20, .container = Container::kMp4}), "QEL_QUALITY");
  EXPECT_EQ(whatNeedsWebCodecs({.recorder = Recorder::kWebCodecs, .container = Container::kMp4}),
            "QEL_RECORDER=webcodecs");
}

struct RouteCase {
  const char* name;
  EncoderOptions options;
  bool transparent;
  RouteDecision decision;
};

class DecideRouteTest : public testing::TestWithParam<RouteCase> {};

TEST_P(DecideRouteTest, ByTheSettingsAndTheFirstFramesPixels) {
  EXPECT_EQ(DecideRoute(GetParam().options, GetParam().transparent), GetParam().decision);
}

constexpr RouteDecision kRecorder{.step = RouteStep::kMediaRecorder};
constexpr RouteDecision kCoderIfSupported{.step = RouteStep::kWebCodecsIfSupported};
constexpr RouteDecision kCoder{.step = RouteStep::kWebCodecs};
constexpr RouteDecision kCoderFlattened{.step = RouteStep::kWebCodecs, .flattened = true};
constexpr RouteDecision kCoderWithAlphaIfSupported{.step = RouteStep::kWebCodecsIfSupported,
                                                   .alpha = true};
constexpr RouteDecision kCoderWithAlpha{.step = RouteStep::kWebCodecs, .alpha = true};

INSTANTIATE_TEST_SUITE_P(
    Cases, DecideRouteTest,
    testing::Values(
        // Opaque, RGBA or not: the coder where the page has it.
        RouteCase{"auto_opaque", {}, false, kCoderIfSupported},
        // Transparent, in WebM with VP9 or VP8 through the feed: the coder with its alpha coder;
        // without a VideoEncoder the browser's recorder, which keeps transparency too.
        RouteCase{"auto_transparent", {}, true, kCoderWithAlphaIfSupported},
        RouteCase{"auto_transparent_vp8", {.codec = Codec::kVP8}, true, kCoderWithAlphaIfSupported},
        RouteCase{"recorder_opaque", {.recorder = Recorder::kMediaRecorder}, false, kRecorder},
        RouteCase{"recorder_transparent", {.recorder = Recorder::kMediaRecorder}, true, kRecorder},
        RouteCase{"webcodecs_opaque", {.recorder = Recorder::kWebCodecs}, false, kCoder},
        RouteCase{
            "webcodecs_transparent", {.recorder = Recorder::kWebCodecs}, true, kCoderWithAlpha},
        RouteCase{"quality_transparent", {.quality = 20}, true, kCoderWithAlpha},
        // Frames by DevTools (a far browser without the feed), or AV1: the recorder as before.
        RouteCase{"devtools_transparent", {.frame_route = FrameRoute::kDevTools}, true, kRecorder},
        RouteCase{"av1_transparent", {.codec = Codec::kAV1}, true, kRecorder},
        // Forced where alpha cannot be kept: coded opaque, said once.
        RouteCase{"webcodecs_devtools_transparent",
                  {.recorder = Recorder::kWebCodecs, .frame_route = FrameRoute::kDevTools},
                  true,
                  kCoderFlattened},
        RouteCase{"webcodecs_av1_transparent",
                  {.codec = Codec::kAV1, .recorder = Recorder::kWebCodecs},
                  true,
                  kCoderFlattened},
        RouteCase{"mp4_transparent", {.container = Container::kMp4}, true, kCoderFlattened},
        RouteCase{"quality_opaque", {.quality = 20}, false, kCoder},
        // The set-up found no VideoEncoder (recorder set to MediaRecorder), but MP4 needs it: the
        // check on the page gives the error.
        RouteCase{"no_coder_mp4",
                  {.recorder = Recorder::kMediaRecorder, .container = Container::kMp4},
                  false,
                  kCoder}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace encoder
