// The recorder's settings end to end with the real browser: QEL_VIDEO_BITRATE is met and buys
// quality, QEL_KEYFRAME_INTERVAL with QEL_FRAME_RATE puts key frames on exact frame numbers,
// QEL_CODEC gives that codec with every frame, and a bad value of any of them ends start-up before
// a browser is started.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "tests/indexed_frames.h"
#include "tests/process.h"

namespace qeltest {
namespace {

constexpr int kRate = 30;

std::vector<std::string> Frames(int width, int height, int count, bool noise = false) {
  std::vector<std::string> frames;
  for (int i = 0; i < count; ++i) frames.push_back(IndexedPNG(width, height, i, noise));
  return frames;
}

RunResult Encode(std::vector<std::string> frames, const std::vector<std::string>& env,
                 std::chrono::seconds timeout = std::chrono::seconds(60)) {
  RunSpec spec = EncoderSpec(std::move(frames));
  spec.env.insert(spec.env.end(), env.begin(), env.end());
  spec.timeout = timeout;
  RunResult r = qeltest::Run(spec);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r;
}

// ffprobe's answer for the first video stream, one value a line.
std::vector<std::string> Probe(const std::string& webm, const std::vector<std::string>& what) {
  RunSpec spec;
  spec.argv = {"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v:0"};
  spec.argv.insert(spec.argv.end(), what.begin(), what.end());
  spec.argv.insert(spec.argv.end(), {"-of", "csv=p=0", "-"});
  spec.input = {webm};
  RunResult r = qeltest::Run(spec);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == ',') line.pop_back();
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

std::string Join(const std::vector<std::string>& parts) {
  std::string all;
  for (const auto& p : parts) all += p;
  return all;
}

// SSIM over RGB of every decoded frame against its source, the video's own colour tags applied
// when it is turned back into RGB (range and matrix: the recorder tags full-range BT.709), through
// packed RGB (ffmpeg 5.1's full-range YUV to planar RGB is wrong).
double SSIM(const std::string& webm, const std::vector<std::string>& sources) {
  const auto tags = Probe(webm, {"-show_entries", "stream=color_range,color_space"});
  std::string range = "full", matrix = "bt709";
  if (!tags.empty()) {
    const auto comma = tags[0].find(',');
    const std::string r = tags[0].substr(0, comma);
    const std::string m = comma == std::string::npos ? "" : tags[0].substr(comma + 1);
    if (r == "tv") range = "limited";
    if (!m.empty() && m != "unknown") matrix = m;
  }
  ScratchDir dir;
  const auto video = dir.Write("video.webm", webm);
  const auto pngs = dir.Write("frames.png", Join(sources));
  RunSpec spec;
  spec.argv = {"/usr/bin/ffmpeg", "-v", "info", "-nostats", "-i", video, "-f", "image2pipe", "-c:v",
               "png", "-i", pngs, "-lavfi",
               // Frame i meets frame i: both are renumbered, whatever their timestamps.
               "[0:v]setpts=N/(30*TB),scale=in_range=" + range + ":in_color_matrix=" + matrix +
                   ",format=rgb24,format=gbrp[a];[1:v]setpts=N/(30*TB),format=gbrp[b];[a][b]ssim",
               "-fps_mode", "passthrough", "-f", "null", "-"};
  RunResult r = qeltest::Run(spec);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const auto at = r.err.rfind("All:");
  if (at == std::string::npos) {
    ADD_FAILURE() << r.err;
    return 0;
  }
  return std::stod(r.err.substr(at + 4));
}

// 10 s of costly frames (fine noise over the index bars, 640x360, new in every frame: it takes
// every bit it is given) paced at 30 frames/s, at two bitrates, both at once. The output's bitrate
// is within 30 % of each, and more bits buy a larger file that is closer to its source.
TEST(EncodingTest, VideoBitrateIsMetAndBuysQuality) {
  constexpr int kFrames = 10 * kRate;
  const auto frames = Frames(640, 360, kFrames, /*noise=*/true);
  auto encode = [&](const char* bitrate) {
    return std::async(std::launch::async, [&frames, bitrate] {
      return Encode(frames, {"QEL_FRAME_RATE=30", std::string("QEL_VIDEO_BITRATE=") + bitrate});
    });
  };
  auto low_run = encode("1M");
  auto high_run = encode("6M");
  const RunResult low = low_run.get();
  const RunResult high = high_run.get();
  // Over the 10 s the frames stand for. On a loaded machine some frames are drawn late, which
  // stretches the video's own timeline, but the recorder's file stays the same size (7.7 MB for
  // 6M both with a 10 s and with a 15 s timeline): its bits follow the frames there.
  const double seconds = static_cast<double>(kFrames) / kRate;
  const double low_bps = static_cast<double>(low.out.size()) * 8 / seconds;
  const double high_bps = static_cast<double>(high.out.size()) * 8 / seconds;
  EXPECT_NEAR(low_bps, 1e6, 0.3e6);
  EXPECT_NEAR(high_bps, 6e6, 1.8e6);
  EXPECT_GT(high.out.size(), low.out.size());
  EXPECT_EQ(DecodeIndices(low.out, 320, 240), Range(kFrames));
  EXPECT_EQ(DecodeIndices(high.out, 320, 240), Range(kFrames));
  const double low_ssim = SSIM(low.out, frames);
  const double high_ssim = SSIM(high.out, frames);
  EXPECT_GT(high_ssim, low_ssim);
  std::printf("1M: %zu bytes, %.2f Mbit/s, SSIM %.4f; 6M: %zu bytes, %.2f Mbit/s, SSIM %.4f\n",
              low.out.size(), low_bps / 1e6, low_ssim, high.out.size(), high_bps / 1e6, high_ssim);
}

// A key frame every second at 30 frames/s: on exactly every 30th frame, so no gap is longer than
// 31 frames (the most a duration met at the first frame after it could give).
TEST(EncodingTest, KeyframeIntervalWithFrameRateIsACount) {
  constexpr int kFrames = 3 * kRate + 5;
  const RunResult r =
      Encode(Frames(320, 240, kFrames), {"QEL_FRAME_RATE=30", "QEL_KEYFRAME_INTERVAL=1"});
  const auto flags = Probe(r.out, {"-show_entries", "frame=key_frame"});
  ASSERT_EQ(flags.size(), static_cast<std::size_t>(kFrames));
  std::vector<int> keys;
  for (int i = 0; i < kFrames; ++i) {
    if (flags[static_cast<std::size_t>(i)] == "1") keys.push_back(i);
  }
  ASSERT_FALSE(keys.empty());
  EXPECT_EQ(keys.front(), 0);
  int last = 0;
  for (int k : keys) {
    EXPECT_LE(k - last, 31) << "key frame " << k << " after " << last;
    last = k;
  }
  EXPECT_LE(kFrames - last, 31);
  EXPECT_EQ(keys, (std::vector<int>{0, 30, 60, 90}));
}

class CodecTest : public testing::TestWithParam<const char*> {};

// Each codec in WebM, every frame in it, in order.
TEST_P(CodecTest, GivesThatCodecWithEveryFrame) {
  constexpr int kFrames = 30;
  const RunResult r = Encode(Frames(320, 240, kFrames), {std::string("QEL_CODEC=") + GetParam()});
  EXPECT_EQ(Probe(r.out, {"-show_entries", "stream=codec_name"}),
            std::vector<std::string>{GetParam()});
  EXPECT_EQ(DecodeIndices(r.out, 320, 240), Range(kFrames));
}

INSTANTIATE_TEST_SUITE_P(Codecs, CodecTest, testing::Values("av1", "vp8"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param);
                         });

struct BadValue {
  const char* variable;
  const char* value;
  const char* why;
  const char* also = nullptr;  // "NAME=value" set beside it
};

constexpr char kNotBitrate[] =
    "not a positive whole number of bits per second (such as 8M or 2500k)";
constexpr char kBitrateRange[] = "outside the recorder's range of 75k to 2000M bits per second";
constexpr char kNotInterval[] = "not a positive number of seconds up to 86400";
constexpr char kNotCodec[] = "not one of vp9, vp8, av1, h264";

class BadEncodingValueTest : public testing::TestWithParam<BadValue> {};

// Status 1, the one line, no output, and the browser never started: ORVANE_PATH names a script
// that would leave a mark.
TEST_P(BadEncodingValueTest, EndsStartUpBeforeTheBrowser) {
  const BadValue& bad = GetParam();
  ScratchDir dir;
  const std::string mark = dir.File("browser-ran");
  const auto browser = dir.Write("browser", "#!/bin/sh\ntouch '" + mark + "'\nexit 1\n");
  std::filesystem::permissions(browser, std::filesystem::perms::owner_all);
  RunSpec spec = EncoderSpec(Frames(64, 48, 2));
  for (auto& e : spec.env) {
    if (e.starts_with("ORVANE_PATH=")) e = "ORVANE_PATH=" + browser;
  }
  spec.env.push_back(std::string(bad.variable) + "=" + bad.value);
  if (bad.also) spec.env.push_back(bad.also);
  RunResult r = qeltest::Run(spec);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(std::filesystem::exists(mark)) << "the browser was started";
  const std::string line =
      std::string("] webm encoder: ") + bad.variable + "=\"" + bad.value + "\": " + bad.why + "\n";
  EXPECT_TRUE(r.err.ends_with(line)) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Values, BadEncodingValueTest,
    testing::Values(BadValue{"QEL_VIDEO_BITRATE", "0", kNotBitrate},
                    BadValue{"QEL_VIDEO_BITRATE", "-1", kNotBitrate},
                    BadValue{"QEL_VIDEO_BITRATE", "8G", kNotBitrate},
                    BadValue{"QEL_VIDEO_BITRATE", "abc", kNotBitrate},
                    BadValue{"QEL_VIDEO_BITRATE", "1.5.2", kNotBitrate},
                    BadValue{"QEL_VIDEO_BITRATE", "h265", kNotBitrate},
                    BadValue{"QEL_VIDEO_BITRATE", "2.5M", kNotBitrate},
                    BadValue{"QEL_VIDEO_BITRATE", "74k", kBitrateRange},
                    BadValue{"QEL_VIDEO_BITRATE", "2001M", kBitrateRange},
                    BadValue{"QEL_KEYFRAME_INTERVAL", "0", kNotInterval},
                    BadValue{"QEL_KEYFRAME_INTERVAL", "-1", kNotInterval},
                    BadValue{"QEL_KEYFRAME_INTERVAL", "8G", kNotInterval},
                    BadValue{"QEL_KEYFRAME_INTERVAL", "abc", kNotInterval},
                    BadValue{"QEL_KEYFRAME_INTERVAL", "1.5.2", kNotInterval},
                    BadValue{"QEL_KEYFRAME_INTERVAL", "h265", kNotInterval},
                    BadValue{"QEL_KEYFRAME_INTERVAL", "86401", kNotInterval},
                    BadValue{"QEL_CODEC", "0", kNotCodec}, BadValue{"QEL_CODEC", "-1", kNotCodec},
                    BadValue{"QEL_CODEC", "8G", kNotCodec}, BadValue{"QEL_CODEC", "abc", kNotCodec},
                    BadValue{"QEL_CODEC", "1.5.2", kNotCodec},
                    BadValue{"QEL_CODEC", "h265", kNotCodec},
                    BadValue{"QEL_CODEC", "VP9", kNotCodec},
                    BadValue{"QEL_CONTAINER", "mkv", "not one of webm, mp4"},
                    BadValue{"QEL_CODEC", "h264", "only in MP4 (QEL_CONTAINER=mp4)"},
                    BadValue{"QEL_CODEC", "h264", "only in MP4 (QEL_CONTAINER=mp4)",
                             "QEL_CONTAINER=webm"},
                    BadValue{"QEL_CODEC", "vp8", "only in WebM, not with QEL_CONTAINER=mp4",
                             "QEL_CONTAINER=mp4"},
                    BadValue{"QEL_RECORDER", "mediarecorder",
                             "the browser's recorder writes no MP4 (QEL_CONTAINER=mp4 needs "
                             "webcodecs)",
                             "QEL_CONTAINER=mp4"}),
    [](const testing::TestParamInfo<BadValue>& info) {
      std::string name = std::string(info.param.variable) + "_" + std::to_string(info.index);
      for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return name;
    });

}  // namespace
}  // namespace qeltest
