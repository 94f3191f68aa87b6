// Parallel recording end to end with the real browser: indexed frames cut into segments of 15
// recorded by three recorders at once come out as one video, every frame in order at exactly
// i / 30, finished to a regular file and a live stream on a pipe; bad values of QEL_PARALLEL and
// QEL_SEGMENT_FRAMES end start-up with status 1.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/indexed_frames.h"
#include "tests/process.h"

namespace qeltest {
namespace {

// 6 segments of 15 and a short last one of 10; small frames, so that two cores keep up.
constexpr int kFrames = 100;
constexpr int kSegment = 15;
constexpr double kRate = 30;

std::vector<std::string> Frames(int count) {
  std::vector<std::string> frames;
  for (int i = 0; i < count; ++i) frames.push_back(IndexedPNG(320, 240, i));
  return frames;
}

std::vector<std::string> ParallelEnv() {
  return {"QEL_PARALLEL=3", "QEL_FRAME_RATE=30", "QEL_SEGMENT_FRAMES=" + std::to_string(kSegment)};
}

// Every frame, in order, at round(i / rate) ms, with a key frame at each segment's start.
void ExpectWholeVideo(const std::string& webm) {
  EXPECT_EQ(DecodeIndices(webm, 320, 240), Range(kFrames));
  const auto packets = Packets("-", webm);
  ASSERT_EQ(packets.size(), static_cast<std::size_t>(kFrames));
  for (int i = 0; i < kFrames; ++i) {
    EXPECT_NEAR(packets[i].first * 1000, i * 1000 / kRate, 0.5 + 1e-6) << "frame " << i;
    if (i % kSegment == 0) {
      EXPECT_TRUE(packets[i].second) << "frame " << i;
    }
  }
}

TEST(ParallelEndToEnd, ARegularFileIsOneFinishedVideo) {
  ScratchDir scratch;
  const std::string out = scratch.File("out.webm");
  RunSpec spec = EncoderSpec(Frames(kFrames));
  spec.argv = {"/bin/sh", "-c", "exec \"$0\" > \"$1\"", EncoderBinary(), out};
  for (auto& e : ParallelEnv()) spec.env.push_back(e);
  spec.timeout = std::chrono::seconds(60);
  RunResult r = qeltest::Run(spec);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err.find("segment"), std::string::npos) << r.err;
  const std::string webm = ReadFile(out);
  ExpectWholeVideo(webm);

  RunResult duration = RunTool({"/usr/bin/ffprobe", "-v", "error", "-show_entries", "format=duration",
                             "-of", "csv=p=0", out});
  EXPECT_NEAR(std::stod(duration.out), kFrames / kRate, 1e-3) << duration.out;
  RunResult info = RunTool({"/usr/bin/mkvinfo", "--all", out});
  EXPECT_EQ(info.exit_code, 0) << info.err;
  int keys = 0;
  for (const auto& p : Packets("-", webm)) keys += p.second;
  EXPECT_EQ(CountOf(info.out, "+ EBML head"), 1);
  EXPECT_EQ(CountOf(info.out, "+ Segment: "), 1);
  EXPECT_EQ(CountOf(info.out, "|+ Tracks"), 1);
  EXPECT_EQ(CountOf(info.out, "|+ Cues"), 1);
  EXPECT_EQ(CountOf(info.out, "+ Cue point"), keys);
  EXPECT_EQ(CountOf(info.out, "|+ Seek head"), 1);
  EXPECT_EQ(CountOf(info.out, "+ Segment: size unknown"), 0);
}

TEST(ParallelEndToEnd, APipeGetsALiveStream) {
  RunSpec spec = EncoderSpec(Frames(kFrames));
  for (auto& e : ParallelEnv()) spec.env.push_back(e);
  spec.timeout = std::chrono::seconds(60);
  RunResult r = qeltest::Run(spec);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ExpectWholeVideo(r.out);
  ScratchDir scratch;
  const std::string copy = scratch.File("live.webm");
  { std::ofstream(copy, std::ios::binary) << r.out; }
  RunResult info = RunTool({"/usr/bin/mkvinfo", "--all", copy});
  EXPECT_EQ(CountOf(info.out, "+ EBML head"), 1) << info.out.substr(0, 2000);
  EXPECT_EQ(CountOf(info.out, "+ Segment: size unknown"), 1);
  EXPECT_EQ(CountOf(info.out, "|+ Tracks"), 1);
  EXPECT_EQ(CountOf(info.out, "|+ Cues"), 0);
}

struct Bad {
  const char* parallel;  // nullptr: unset
  const char* segment_frames;
  const char* frame_rate;
  const char* variable;  // the one named in the log line
};

class BadParallelTest : public testing::TestWithParam<Bad> {};

// A bad value ends start-up with status 1 and one line naming the variable, before any output.
TEST_P(BadParallelTest, EndsStartUp) {
  const Bad bad = GetParam();
  RunSpec spec = EncoderSpec(Frames(3));
  spec.unset_env = {"QEL_PARALLEL", "QEL_SEGMENT_FRAMES", "QEL_FRAME_RATE"};
  if (bad.parallel) spec.env.push_back(std::string("QEL_PARALLEL=") + bad.parallel);
  if (bad.segment_frames) {
    spec.env.push_back(std::string("QEL_SEGMENT_FRAMES=") + bad.segment_frames);
  }
  if (bad.frame_rate) spec.env.push_back(std::string("QEL_FRAME_RATE=") + bad.frame_rate);
  RunResult r = qeltest::Run(spec);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find(std::string("webm encoder: ") + bad.variable + "=\""), std::string::npos)
      << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Values, BadParallelTest,
                         testing::Values(Bad{"0", nullptr, "30", "QEL_PARALLEL"},
                                         Bad{"65", nullptr, "30", "QEL_PARALLEL"},
                                         Bad{"two", nullptr, "30", "QEL_PARALLEL"},
                                         Bad{"2", nullptr, nullptr, "QEL_PARALLEL"},
                                         Bad{"2", "0", "30", "QEL_SEGMENT_FRAMES"},
                                         Bad{"2", "1.5", "30", "QEL_SEGMENT_FRAMES"},
                                         Bad{"2", "-15", "30", "QEL_SEGMENT_FRAMES"}),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

}  // namespace
}  // namespace qeltest
