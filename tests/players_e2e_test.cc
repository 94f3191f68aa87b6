// What players read from our files, end to end with the real browser: a WebM at a set frame rate
// states it (DefaultDuration), so that mediainfo and GStreamer report the rate and the frame count
// exactly, single and parallel, file and pipe; MP4 without a set rate keeps the page's microsecond
// times; and MP4 with frames larger than the output budget, coming slower than they are coded,
// finishes with every frame (it used to hang with the frame held in its open fragment).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "tests/indexed_frames.h"
#include "tests/process.h"

namespace qeltest {
namespace {

std::vector<std::string> Frames(int count, int width, int height, bool noise = false) {
  std::vector<std::string> frames;
  for (int i = 0; i < count; ++i) frames.push_back(IndexedPNG(width, height, i, noise));
  return frames;
}

std::string Trim(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Runs the encoder with `env`, its output to `path` (a file, or through a pipe into one).
// With `interval`, the frames come that far apart.
RunResult EncodeTo(const std::string& path, bool pipe, std::vector<std::string> frames,
                   const std::vector<std::string>& env,
                   std::chrono::milliseconds interval = std::chrono::milliseconds(0)) {
  RunSpec spec = EncoderSpec(std::move(frames));
  for (const auto& e : env) spec.env.push_back(e);
  spec.input_interval = interval;
  spec.timeout = std::chrono::seconds(60);
  spec.argv = {"/bin/sh", "-c", pipe ? "\"$0\" | cat > \"$1\"" : "exec \"$0\" > \"$1\"",
               EncoderBinary(), path};
  return qeltest::Run(spec);
}

struct WebMCase {
  const char* name;
  bool pipe;
  bool parallel;
};

class WebMRateTest : public testing::TestWithParam<WebMCase> {};

TEST_P(WebMRateTest, PlayersReportTheRateAndEveryFrame) {
  constexpr int kFrames = 45;
  ScratchDir scratch;
  const std::string path = scratch.File("video.webm");
  std::vector<std::string> env = {"QEL_FRAME_RATE=30"};
  if (GetParam().parallel) {
    env.push_back("QEL_PARALLEL=2");
    env.push_back("QEL_SEGMENT_FRAMES=15");
  }
  RunResult r = EncodeTo(path, GetParam().pipe, Frames(kFrames, 160, 120), env);
  ASSERT_FALSE(r.timed_out);
  ASSERT_EQ(r.exit_code, 0) << r.err;

  RunResult info = RunTool({"/usr/bin/mediainfo", "--Inform=Video;%FrameRate%|%FrameCount%", path});
  ASSERT_EQ(info.exit_code, 0) << info.err;
  const std::string said = Trim(info.out);
  EXPECT_EQ(said.substr(0, said.find('|')), "30.000") << said;
  // A live stream (on a pipe) has no Duration or Cues, from which mediainfo counts frames.
  if (!GetParam().pipe) EXPECT_EQ(said.substr(said.find('|') + 1), std::to_string(kFrames));

  RunResult discovered = RunTool({"/usr/bin/gst-discoverer-1.0", path});
  ASSERT_EQ(discovered.exit_code, 0) << discovered.out << discovered.err;
  EXPECT_NE(discovered.out.find("Frame rate: 30/1\n"), std::string::npos) << discovered.out;

  EXPECT_EQ(DecodeIndices(ReadFile(path), 160, 120), Range(kFrames));
}

INSTANTIATE_TEST_SUITE_P(Modes, WebMRateTest,
                         testing::Values(WebMCase{"File", false, false},
                                         WebMCase{"Pipe", true, false},
                                         WebMCase{"ParallelFile", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Without QEL_FRAME_RATE a frame is at the time it came, in microseconds: the times go into the
// MP4 as the page's coder gave them, not rounded to the milliseconds of a WebM on the way.
TEST(Mp4Times, WithoutARateTheFramesKeepTheirMicroseconds) {
  constexpr int kFrames = 12;
  ScratchDir scratch;
  const std::string path = scratch.File("video.mp4");
  RunResult r = EncodeTo(path, false, Frames(kFrames, 160, 120),
                         {"QEL_CONTAINER=mp4", "QEL_CODEC=vp9"}, std::chrono::milliseconds(37));
  ASSERT_FALSE(r.timed_out);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto packets = Packets(path);
  ASSERT_EQ(packets.size(), static_cast<std::size_t>(kFrames));
  int whole_milliseconds = 0;
  for (std::size_t i = 1; i < packets.size(); ++i) {
    EXPECT_GT(packets[i].first, packets[i - 1].first) << "frame " << i;
    // Frames taken together (queued while the browser starts, on a slow machine) are spread 1 ms
    // apart from the one before, whole milliseconds after frame 0 at 0: not a rounding.
    const auto after_previous = std::llround((packets[i].first - packets[i - 1].first) * 1e6);
    if (after_previous == 1000) continue;
    if (std::llround(packets[i].first * 1e6) % 1000 == 0) ++whole_milliseconds;
  }
  // A time that falls on a whole millisecond by chance is one in a thousand.
  EXPECT_LT(whole_milliseconds, 3) << "times rounded to milliseconds on the way";
}

struct BudgetCase {
  const char* codec;
  bool pipe;
};

class Mp4BudgetTest : public testing::TestWithParam<BudgetCase> {};

// Noise frames of 1920x1080 code to frames larger than half the output budget; coming one at a
// time, slower than they are coded, each is the last in the MP4 writer's open fragment until the
// next comes.
TEST_P(Mp4BudgetTest, LargeFramesComingSlowlyAllComeOut) {
  constexpr int kFrames = 5;
  ScratchDir scratch;
  const std::string path = scratch.File("video.mp4");
  std::vector<std::string> env = {"QEL_CONTAINER=mp4", "QEL_FRAME_RATE=30",
                                  std::string("QEL_CODEC=") + GetParam().codec};
  // VP9's largest frames; H.264 has no constant quality: a high bitrate makes its frames of
  // noise large (at video range, the default bitrate's came just under half the budget).
  env.push_back(std::string(GetParam().codec) == "vp9" ? "QEL_QUALITY=0"
                                                       : "QEL_VIDEO_BITRATE=200000000");
  RunResult r = EncodeTo(path, GetParam().pipe, Frames(kFrames, 1920, 1080, true), env,
                         std::chrono::milliseconds(500));
  ASSERT_FALSE(r.timed_out) << "still running after its input ended";
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto packets = Packets(path);
  ASSERT_EQ(packets.size(), static_cast<std::size_t>(kFrames));
  for (int i = 0; i < kFrames; ++i) EXPECT_NEAR(packets[i].first, i / 30.0, 1e-6) << i;
  // The fault needs a frame larger than half the 1 MiB budget.
  RunResult sizes = RunTool({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v:0",
                             "-show_entries", "packet=size", "-of", "csv=p=0", path});
  std::int64_t largest = 0;
  std::istringstream lines(sizes.out);
  for (std::int64_t size; lines >> size;) largest = std::max(largest, size);
  EXPECT_GT(largest, 512 * 1024) << "frames too small to show the fault";
}

INSTANTIATE_TEST_SUITE_P(Outputs, Mp4BudgetTest,
                         testing::Values(BudgetCase{"h264", false}, BudgetCase{"h264", true},
                                         BudgetCase{"vp9", false}, BudgetCase{"vp9", true}),
                         [](const auto& info) {
                           return std::string(info.param.codec) +
                                  (info.param.pipe ? "Pipe" : "File");
                         });

}  // namespace
}  // namespace qeltest
