// Timing end to end with the real browser: indexed frames written as fast as the encoder takes
// them must all come out, in order, whether or not QEL_FRAME_RATE paces them; with it the video
// lasts as long as the rate says; a bad value ends start-up before any browser is started.
#include <sched.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/indexed_frames.h"
#include "tests/process.h"

namespace qeltest {
namespace {

// The one warning the encoder gives when frames could not go out on the schedule.
constexpr char kLateWarning[] = "went out more than a frame late for QEL_FRAME_RATE";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A sanitizer slows our own process several times over: on a small machine a frame may then go
// out late with nothing wrong in the pacing.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

struct Size {
  int width;
  int height;
};

std::string Name(const Size& s) { return std::to_string(s.width) + "x" + std::to_string(s.height); }

std::vector<std::string> Frames(const Size& size, int count) {
  std::vector<std::string> frames;
  for (int i = 0; i < count; ++i) frames.push_back(IndexedPNG(size.width, size.height, i));
  return frames;
}

// All input at once: the encoder alone decides how fast frames go in.
RunResult Encode(const Size& size, int count, const std::string& frame_rate = "") {
  RunSpec spec = EncoderSpec(Frames(size, count));
  if (!frame_rate.empty()) {
    spec.env.push_back("QEL_FRAME_RATE=" + frame_rate);
    // Pacing to the rate is the browser's recorder's: the page's own coder is not paced.
    spec.env.push_back("QEL_RECORDER=mediarecorder");
  }
  RunResult r = Run(spec);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r;
}

// Each coded frame's presentation time in seconds, in decoding order.
std::vector<double> FrameTimes(const std::string& webm) {
  RunSpec spec;
  spec.argv = {"/usr/bin/ffprobe",
               "-v",
               "error",
               "-select_streams",
               "v:0",
               "-show_entries",
               "frame=best_effort_timestamp_time",
               "-of",
               "csv=p=0",
               "-"};
  spec.input = {webm};
  RunResult r = Run(spec);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<double> times;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) times.push_back(std::stod(line));
  }
  return times;
}

// The cores this process may run on: its affinity mask, which a pinned run or a container's
// cpuset narrows, unlike std::thread::hardware_concurrency (every core of the machine).
unsigned CoresForThisProcess() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::thread::hardware_concurrency();
}

class FullSpeedTest : public testing::TestWithParam<Size> {};

// Without QEL_FRAME_RATE frames go in as fast as the page takes them, faster than the browser's
// recorder encodes them; the page holds them back instead of letting the recorder drop them.
TEST_P(FullSpeedTest, NoFrameIsLost) {
  const Size size = GetParam();
  RunResult r = Encode(size, 300);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(DecodeIndices(r.out, 320, 240), Range(300)) << "in " << r.elapsed.count() << " ms";
}

INSTANTIATE_TEST_SUITE_P(Sizes, FullSpeedTest, testing::Values(Size{640, 480}, Size{1280, 720}),
                         [](const auto& info) { return Name(info.param); });

struct PacedCase {
  Size size;
  // Whether a machine that cannot keep up may skip the case instead of failing it.
  bool only_where_the_machine_keeps_up;
};

class PacedTest : public testing::TestWithParam<PacedCase> {};

// 150 frames at QEL_FRAME_RATE=30 make a video of 5 s: the last frame's timestamp plus one frame.
TEST_P(PacedTest, VideoPlaysAtTheRate) {
  const auto [size, skippable] = GetParam();
  constexpr int kFrames = 150;
  constexpr double kRate = 30;
  constexpr double kSeconds = kFrames / kRate;
  // The browser's recorder needs a few cores to encode 1280x720 at 30 frames per second next to
  // everything else; below that, or under sanitizers on a loaded machine, it falls behind.
  const unsigned cores = CoresForThisProcess();
  if (skippable && cores < 4) {
    GTEST_SKIP() << "only " << cores << " cores: too few to encode " << Name(size) << " at 30 fps";
  }
  RunResult r = Encode(size, kFrames, "30");
  const bool late = r.err.find(kLateWarning) != std::string::npos;
  if (skippable && late) {
    GTEST_SKIP() << "this machine did not keep up, frames could not go out on time: " << r.err;
  }
  // Under sanitizers, or on a machine of few cores running other tests beside this one, some
  // frames may go out late: that is said once, and the timestamps must still be right.
  if (late && (kSanitized || cores < 4)) {
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  } else {
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(DecodeIndices(r.out, 320, 240), Range(kFrames));
  const std::vector<double> times = FrameTimes(r.out);
  ASSERT_EQ(times.size(), static_cast<std::size_t>(kFrames));
  EXPECT_NEAR(times.front(), 0, 0.5 / kRate);
  const double duration = times.back() + 1 / kRate;
  EXPECT_NEAR(duration, kSeconds, 0.03 * kSeconds)
      << "first " << times.front() << " s, last " << times.back() << " s";
}

INSTANTIATE_TEST_SUITE_P(Sizes, PacedTest,
                         testing::Values(PacedCase{{640, 480}, false},
                                         PacedCase{{1280, 720}, true}),
                         [](const auto& info) { return Name(info.param.size); });

// A producer slower than the rate cannot be paced up: its frames go out late, all of them come
// out, and one warning at the end says so. The 1280x720 case above relies on that warning to
// tell a machine that did not keep up. The input lasts long enough that frames still come after
// the slowest browser start (frames queued during the start go out on time).
TEST(LateFramesTest, ASlowProducerIsReportedOnce) {
  const Size size{320, 240};
  constexpr int kFrames = 16;
  RunSpec spec = EncoderSpec(Frames(size, kFrames));
  spec.env.push_back("QEL_FRAME_RATE=30");
  spec.env.push_back("QEL_RECORDER=mediarecorder");  // the paced route
  spec.input_interval = std::chrono::milliseconds(250);  // 4 frames per second, for 3.75 s
  RunResult r = qeltest::Run(spec);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(DecodeIndices(r.out, 320, 240), Range(kFrames));
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_NE(r.err.find("] webm recorder: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" of 16 frames went out more than a frame late for QEL_FRAME_RATE=30 (up "
                       "to "),
            std::string::npos)
      << r.err;
}

// A live producer that pauses after its frames: each frame is handed on once its image is
// complete, not when the next one begins or the input ends, so without QEL_FRAME_RATE the last
// frame is stamped at its arrival, right after the one before it, and every frame is there.
TEST(LiveProducerTest, TheLastFrameGoesInBeforeThePauseEnds) {
  const Size size{320, 240};
  constexpr int kFrames = 10;
  constexpr auto kPause = std::chrono::seconds(3);
  std::string frames;
  for (const std::string& frame : Frames(size, kFrames)) frames += frame;
  RunSpec spec = EncoderSpec({frames, ""});
  spec.input_interval = kPause;  // before the input ends
  RunResult r = qeltest::Run(spec);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(DecodeIndices(r.out, size.width, size.height), Range(kFrames));
  const std::vector<double> times = FrameTimes(r.out);
  ASSERT_EQ(times.size(), static_cast<std::size_t>(kFrames));
  // The last frame follows the one before it as the others do (the set-up's time, which the
  // first frame's stamp leaves out, plays no part), not after the pause.
  EXPECT_LT(times[kFrames - 1] - times[kFrames - 2], 1.5) << "the last frame waited for the end";
}

class BadFrameRateTest : public testing::TestWithParam<const char*> {};

// A value that is not a positive finite number ends start-up with status 1 and one log line,
// before a browser is started: no profile directory is made.
TEST_P(BadFrameRateTest, EndsStartUpBeforeTheBrowser) {
  const std::string value = GetParam();
  RunSpec spec = EncoderSpec(Frames({320, 240}, 3));
  spec.env.push_back("QEL_FRAME_RATE=" + value);
  std::filesystem::path tmpdir;
  for (const auto& e : spec.env) {
    if (e.starts_with("TMPDIR=")) tmpdir = e.substr(7);
  }
  ASSERT_FALSE(tmpdir.empty());
  spec.remove_after.clear();  // looked at below
  RunResult r = qeltest::Run(spec);
  const bool profile_made = std::filesystem::exists(tmpdir / "qel_encoder_orvane_profile");
  std::filesystem::remove_all(tmpdir);

  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(profile_made) << "the browser was started";
  const std::string why = value == "inf" ? "not a finite number of frames per second"
                                         : "not a positive number of frames per second";
  const std::string line = "] webm encoder: QEL_FRAME_RATE=\"" + value + "\": " + why + "\n";
  EXPECT_TRUE(r.err.starts_with("ERROR: logging before vantle.Init: E")) << r.err;
  EXPECT_TRUE(r.err.ends_with(line)) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Values, BadFrameRateTest,
                         testing::Values("0", "-1", "abc", "30fps", "inf", "nan", "1,5"),
                         [](const auto& info) {
                           std::string name;
                           for (char c : std::string(info.param)) {
                             name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace qeltest
