// The two coders end to end with the real browser: the page's VideoEncoder (QEL_RECORDER=webcodecs)
// and the browser's MediaRecorder give every indexed frame, in order; with QEL_FRAME_RATE the
// WebCodecs route stamps frame i at exactly i / rate without pacing the input; key frames fall on
// the interval for each codec; QEL_QUALITY trades bytes for fidelity; settings it cannot honour
// end start-up with status 1.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "tests/indexed_frames.h"
#include "tests/process.h"

namespace qeltest {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

std::vector<std::string> Frames(int width, int height, int count, bool noise = false) {
  std::vector<std::string> frames;
  for (int i = 0; i < count; ++i) frames.push_back(IndexedPNG(width, height, i, noise));
  return frames;
}

RunResult Encode(std::vector<std::string> frames, std::vector<std::string> env) {
  RunSpec spec = EncoderSpec(std::move(frames));
  for (auto& e : env) spec.env.push_back(std::move(e));
  RunResult r = Run(spec);
  EXPECT_FALSE(r.timed_out);
  return r;
}

// Each packet at round(i / rate) ms, in order.
void ExpectTimesAtRate(const std::vector<std::pair<double, bool>>& packets, int count,
                       double rate) {
  ASSERT_EQ(packets.size(), static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    EXPECT_NEAR(packets[i].first, std::round(i * 1000 / rate) / 1000, 1e-6) << "frame " << i;
  }
}

std::string CodecName(const std::string& webm) {
  RunResult r = RunTool({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v:0",
                         "-show_entries", "stream=codec_name", "-of", "csv=p=0", "-"},
                        webm);
  while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == '\r')) r.out.pop_back();
  return r.out;
}

struct RouteCase {
  const char* recorder;
  int width;
  int height;
  // QEL_FRAME_FEED: "devtools" sends frames as data URLs and gives the WebCodecs route the
  // intercepted page a browser elsewhere gets.
  const char* feed = "";
};

std::string RouteName(const testing::TestParamInfo<RouteCase>& info) {
  return std::string(info.param.recorder) + "_" + std::to_string(info.param.width) + "x" +
         std::to_string(info.param.height) + (*info.param.feed ? "_" : "") + info.param.feed;
}

class RouteTest : public testing::TestWithParam<RouteCase> {};

TEST_P(RouteTest, EveryFrameInOrderAtExactlyIOverTheRate) {
  const RouteCase& c = GetParam();
  constexpr int kFrames = 30;
  RunResult r = Encode(Frames(c.width, c.height, kFrames),
                       {std::string("QEL_RECORDER=") + c.recorder, "QEL_FRAME_RATE=30",
                        std::string("QEL_FRAME_FEED=") + c.feed});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(DecodeIndices(r.out, c.width, c.height), Range(kFrames));
  ExpectTimesAtRate(Packets("-", r.out), kFrames, 30);
}

INSTANTIATE_TEST_SUITE_P(BothCoders, RouteTest,
                         testing::Values(RouteCase{"webcodecs", 640, 480},
                                         RouteCase{"webcodecs", 1280, 720},
                                         RouteCase{"webcodecs", 640, 480, "devtools"},
                                         RouteCase{"mediarecorder", 640, 480},
                                         RouteCase{"mediarecorder", 1280, 720}),
                         RouteName);

TEST(WebCodecsEndToEnd, WithoutAFrameRateFramesKeepTheirArrivalOrderAndSpacing) {
  // 20 frames written 300 ms apart (5.7 s in all): those that waited while the browser started
  // come closer together. The input waits after its first 5 frames until output comes, so that
  // even a slow start (seconds on a loaded machine) leaves the last ones their own spacing.
  constexpr int kFrames = 20;
  RunSpec spec = EncoderSpec(Frames(320, 240, kFrames));
  spec.env.push_back("QEL_RECORDER=webcodecs");
  spec.input_interval = std::chrono::milliseconds(300);
  spec.hold_input_for_output_after = 5;
  RunResult r = qeltest::Run(spec);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(DecodeIndices(r.out, 320, 240), Range(kFrames));
  const auto packets = Packets("-", r.out);
  ASSERT_EQ(packets.size(), static_cast<std::size_t>(kFrames));
  EXPECT_EQ(packets.front().first, 0);
  EXPECT_GT(packets.back().first, 1.0);
  // No later than the input's end (a frame's time is when it came).
  EXPECT_LT(packets.back().first, r.input_closed.count() / 1000.0 + 0.5);
  for (std::size_t i = 1; i < packets.size(); ++i) {
    EXPECT_GT(packets[i].first, packets[i - 1].first) << "frame " << i;
  }
  // Late frames came after any start-up: about 300 ms apart (generous bounds). On a loaded
  // machine one frame may be read late and the next at once, so the middle gap of the last eight
  // is taken. An image is whole once the next one begins, so the last comes with the end of the
  // input, at once: it is left out.
  std::vector<double> gaps;
  for (int i = kFrames - 10; i < kFrames - 2; ++i) {
    gaps.push_back(packets[i + 1].first - packets[i].first);
  }
  std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
  const double middle_gap = gaps[gaps.size() / 2];
  EXPECT_GT(middle_gap, 0.15);
  EXPECT_LT(middle_gap, 1.5);
}

TEST(WebCodecsEndToEnd, AFrameRateDoesNotPaceTheInput) {
  // 150 frames at 5 frames/s are 30 s of video; paced, the run would take that long, and more
  // than the run's limit. Unpaced, it takes a few seconds, several more on a loaded machine.
  constexpr int kFrames = 150;
  RunResult r = Encode(Frames(320, 240, kFrames), {"QEL_RECORDER=webcodecs", "QEL_FRAME_RATE=5"});
  ASSERT_FALSE(r.timed_out) << "the input was paced";
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ExpectTimesAtRate(Packets("-", r.out), kFrames, 5);
  if (!kSanitized) {
    EXPECT_LT(r.elapsed, std::chrono::seconds(20)) << "the input was paced";
  }
}

TEST(WebCodecsEndToEnd, ParallelSegmentsEachHaveTheirOwnCoder) {
  constexpr int kFrames = 30;
  RunResult r = Encode(Frames(320, 240, kFrames), {"QEL_RECORDER=webcodecs", "QEL_FRAME_RATE=30",
                                                   "QEL_PARALLEL=3", "QEL_SEGMENT_FRAMES=10"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(DecodeIndices(r.out, 320, 240), Range(kFrames));
  const auto packets = Packets("-", r.out);
  ExpectTimesAtRate(packets, kFrames, 30);
  // Each segment starts with its coder's first frame, a key frame.
  for (int i = 0; i < static_cast<int>(packets.size()); i += 10) {
    EXPECT_TRUE(packets[i].second) << "frame " << i;
  }
}

class WebCodecsCodecTest : public testing::TestWithParam<const char*> {};

TEST_P(WebCodecsCodecTest, KeyFramesFallExactlyOnTheInterval) {
  constexpr int kFrames = 24;
  RunResult r = Encode(Frames(320, 240, kFrames),
                       {"QEL_RECORDER=webcodecs", "QEL_FRAME_RATE=30", "QEL_KEYFRAME_INTERVAL=0.2",
                        std::string("QEL_CODEC=") + GetParam()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(CodecName(r.out), GetParam());
  EXPECT_EQ(DecodeIndices(r.out, 320, 240), Range(kFrames));
  const auto packets = Packets("-", r.out);
  ASSERT_EQ(packets.size(), static_cast<std::size_t>(kFrames));
  for (int i = 0; i < kFrames; ++i) EXPECT_EQ(packets[i].second, i % 6 == 0) << "frame " << i;
}

INSTANTIATE_TEST_SUITE_P(Codecs, WebCodecsCodecTest, testing::Values("vp9", "vp8", "av1"));

// SSIM of the decoded video against the source frames, over the grey they are drawn in.
double SSIM(const ScratchDir& scratch, const std::string& webm, const std::string& source) {
  const std::string video = scratch.Write("video.webm", webm);
  RunResult r = RunTool({"/usr/bin/ffmpeg", "-v", "info", "-nostats", "-i", video, "-f",
                         "image2pipe", "-c:v", "png", "-i", source, "-lavfi",
                         "[0:v]format=gray[a];[1:v]format=gray[b];[a][b]ssim", "-f", "null", "-"});
  const auto at = r.err.find("All:");
  EXPECT_NE(at, std::string::npos) << r.err;
  return at == std::string::npos ? 0 : std::stod(r.err.substr(at + 4));
}

TEST(WebCodecsEndToEnd, ALowerQualityValueGivesMoreBytesAndAHigherSSIM) {
  // ffmpeg's test pattern: detail that a coarse quantizer visibly loses.
  RunResult source_frames = RunTool({"/usr/bin/ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                     "testsrc=size=320x240:rate=30", "-frames:v", "20", "-f",
                                     "image2pipe", "-c:v", "png", "-"});
  ASSERT_EQ(source_frames.exit_code, 0) << source_frames.err;
  ScratchDir scratch;
  const std::string source = scratch.Write("frames.png", source_frames.out);
  RunResult fine = Encode({source_frames.out}, {"QEL_QUALITY=10", "QEL_FRAME_RATE=30"});
  RunResult coarse = Encode({source_frames.out}, {"QEL_QUALITY=50", "QEL_FRAME_RATE=30"});
  ASSERT_EQ(fine.exit_code, 0) << fine.err;
  ASSERT_EQ(coarse.exit_code, 0) << coarse.err;
  EXPECT_GT(fine.out.size(), coarse.out.size());
  const double fine_ssim = SSIM(scratch, fine.out, source);
  const double coarse_ssim = SSIM(scratch, coarse.out, source);
  EXPECT_GT(fine_ssim, coarse_ssim);
  EXPECT_GT(coarse_ssim, 0.5) << "the frames were not compared one to one";
}

// The alpha of every decoded frame's left and right quarters (frames 64x48, left half clear).
std::vector<std::pair<int, int>> Alphas(const std::string& webm) {
  RunResult r = RunTool({"/usr/bin/ffmpeg", "-v", "error", "-c:v", "libvpx-vp9", "-i", "-", "-f",
                         "rawvideo", "-pix_fmt", "rgba", "-"},
                        webm);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  constexpr int kWidth = 64, kHeight = 48, kFrame = kWidth * kHeight * 4;
  std::vector<std::pair<int, int>> alphas;
  for (std::size_t f = 0; (f + 1) * kFrame <= r.out.size(); ++f) {
    const auto alpha = [&](int x) {
      return static_cast<unsigned char>(r.out[f * kFrame + (kHeight / 2 * kWidth + x) * 4 + 3]);
    };
    alphas.emplace_back(alpha(4), alpha(kWidth - 5));
  }
  return alphas;
}

// A transparent stream keeps its alpha in WebM with VP9, on the automatic route and on the
// WebCodecs one forced; AV1 forced onto WebCodecs, which has no player-read alpha there, is coded
// opaque with one warning.
TEST(WebCodecsEndToEnd, ATransparentFirstFrameKeepsItsAlphaUnlessTheCodecCannot) {
  RunResult frames =
      RunTool({"/usr/bin/ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=30",
               "-frames:v", "10", "-vf",
               "format=rgba,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='if(lt(X,W/2),0,255)'", "-f",
               "image2pipe", "-c:v", "png", "-"});
  ASSERT_EQ(frames.exit_code, 0) << frames.err;
  RunResult automatic = Encode({frames.out}, {"QEL_FRAME_RATE=30"});
  ASSERT_EQ(automatic.exit_code, 0) << automatic.err;
  const auto kept = Alphas(automatic.out);
  ASSERT_EQ(kept.size(), 10u);
  for (const auto& [left, right] : kept) {
    EXPECT_LE(left, 8);
    EXPECT_GE(right, 247);
  }
  RunResult forced = Encode({frames.out}, {"QEL_FRAME_RATE=30", "QEL_RECORDER=webcodecs"});
  ASSERT_EQ(forced.exit_code, 0) << forced.err;
  EXPECT_EQ(forced.err.find("transparency"), std::string::npos) << forced.err;
  const auto coded = Alphas(forced.out);
  ASSERT_EQ(coded.size(), 10u);
  for (const auto& [left, right] : coded) {
    EXPECT_LE(left, 8);
    EXPECT_GE(right, 247);
  }
  RunResult av1 =
      Encode({frames.out}, {"QEL_FRAME_RATE=30", "QEL_RECORDER=webcodecs", "QEL_CODEC=av1"});
  ASSERT_EQ(av1.exit_code, 0) << av1.err;
  EXPECT_EQ(CountOf(av1.err,
                    "the first frame has transparency, which the WebCodecs route does "
                    "not keep here"),
            1)
      << av1.err;
  RunResult decoded = RunTool(
      {"/usr/bin/ffmpeg", "-v", "error", "-i", "-", "-f", "rawvideo", "-pix_fmt", "rgba", "-"},
      av1.out);
  ASSERT_EQ(decoded.exit_code, 0) << decoded.err;
  constexpr std::size_t kFrame = 64 * 48 * 4;
  ASSERT_EQ(decoded.out.size(), 10 * kFrame);
  for (std::size_t at = 3; at < decoded.out.size(); at += 4) {
    ASSERT_EQ(static_cast<unsigned char>(decoded.out[at]), 255) << "byte " << at;
  }
}

// `count` RGBA PNGs of 64x48 (colour type 6 whatever the alpha): every pixel (r, g, b) at
// `left_alpha` on the left half and `right_alpha` on the right.
std::string RGBAFrames(int count, const char* rgb, int left_alpha, int right_alpha) {
  const std::string geq = std::string("format=rgba,geq=") + rgb + ":a='if(lt(X,W/2)," +
                          std::to_string(left_alpha) + "," + std::to_string(right_alpha) + ")'";
  RunResult r = RunTool({"/usr/bin/ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                         "color=c=black:size=64x48:rate=30", "-frames:v", std::to_string(count),
                         "-vf", geq, "-f", "image2pipe", "-c:v", "png", "-"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

// Who muxed the WebM: "qel_encoder" on the WebCodecs route, "Chrome" on the browser's recorder.
std::string Muxer(const std::string& webm) {
  RunResult r = RunTool({"/usr/bin/ffprobe", "-v", "error", "-show_entries", "format_tags=encoder",
                         "-of", "csv=p=0", "-"},
                        webm);
  while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == '\r')) r.out.pop_back();
  return r.out;
}

// Each decoded frame's colour at the middle of its left and right quarters (frames 64x48).
std::vector<std::vector<int>> Colours(const std::string& webm) {
  RunResult r = RunTool(
      {"/usr/bin/ffmpeg", "-v", "error", "-i", "-", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"},
      webm);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  constexpr int kWidth = 64, kHeight = 48, kFrame = kWidth * kHeight * 3;
  std::vector<std::vector<int>> colours;
  for (std::size_t f = 0; (f + 1) * kFrame <= r.out.size(); ++f) {
    std::vector<int> rgb;
    for (int x : {kWidth / 4, kWidth * 3 / 4}) {
      for (int c = 0; c < 3; ++c) {
        rgb.push_back(
            static_cast<unsigned char>(r.out[f * kFrame + (kHeight / 2 * kWidth + x) * 3 + c]));
      }
    }
    colours.push_back(rgb);
  }
  return colours;
}

// The route is the first frame's pixels': an alpha channel whose every pixel is opaque takes the
// coder, at full speed.
TEST(WebCodecsEndToEnd, AnOpaqueRGBAStreamTakesTheWebCodecsRoute) {
  RunResult r = Encode({RGBAFrames(10, "r=100:g=150:b=200", 255, 255)}, {"QEL_FRAME_RATE=30"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Muxer(r.out), "qel_encoder");
  EXPECT_EQ(Colours(r.out).size(), 10u);
  EXPECT_EQ(r.err.find("transparency"), std::string::npos) << r.err;
}

// Later transparent frames in a stream that took the opaque route: flattened onto black (the
// page's bitmaps are premultiplied), and said once, at the first.
TEST(WebCodecsEndToEnd, ALaterTransparentFrameIsFlattenedOntoBlackWithOneWarning) {
  const std::string opaque = RGBAFrames(4, "r=100:g=150:b=200", 255, 255);
  const std::string clear = RGBAFrames(2, "r=230:g=40:b=20", 0, 128);
  RunResult r = Encode({opaque + clear + opaque + clear}, {"QEL_FRAME_RATE=30"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Muxer(r.out), "qel_encoder");
  EXPECT_EQ(CountOf(r.err, "has transparency"), 1) << r.err;
  EXPECT_NE(r.err.find("frame 4 has transparency, which the WebCodecs route this stream took"),
            std::string::npos)
      << r.err;
  const auto colours = Colours(r.out);
  ASSERT_EQ(colours.size(), 12u);
  const auto near = [](const std::vector<int>& got, const std::vector<int>& want) {
    for (std::size_t i = 0; i < want.size(); ++i) {
      if (std::abs(got[i] - want[i]) > 8) return false;
    }
    return true;
  };
  for (int f : {0, 3, 6, 9}) {
    EXPECT_TRUE(near(colours[f], {100, 150, 200, 100, 150, 200})) << "frame " << f;
  }
  // Clear is black; alpha 128 is the colour times 128 / 255.
  for (int f : {4, 5, 10, 11}) {
    EXPECT_TRUE(near(colours[f], {0, 0, 0, 115, 20, 10}))
        << "frame " << f << ": " << testing::PrintToString(colours[f]);
  }
}

TEST(WebCodecsEndToEnd, SettingsItCannotHonourEndStartUpWithStatusOne) {
  struct Case {
    std::vector<std::string> env;
    const char* line;
  };
  for (const Case& c :
       {Case{{"QEL_CODEC=vp8", "QEL_QUALITY=30"}, "QEL_QUALITY=\"30\": VP8 has no"},
        Case{{"QEL_RECORDER=mediarecorder", "QEL_QUALITY=30"},
             "QEL_QUALITY=\"30\": the mediarecorder route"},
        Case{{"QEL_RECORDER=vp9"}, "QEL_RECORDER=\"vp9\": not one of webcodecs, mediarecorder"}}) {
    RunResult r = Encode(Frames(64, 48, 2), c.env);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace qeltest
