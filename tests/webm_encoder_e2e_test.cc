// The whole path with the real browser: PNG frames into the qel_encoder binary, WebM out, checked
// with ffprobe and by decoding every frame's index back with ffmpeg.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "tests/indexed_frames.h"
#include "tests/process.h"

namespace qeltest {
namespace {

using namespace std::chrono_literals;

// 15 frames per second: slow enough that the browser's recorder is never the bottleneck.
constexpr auto kModestPace = 66ms;

std::vector<std::string> Frames(int width, int height, int first, int count) {
  std::vector<std::string> frames;
  for (int i = first; i < first + count; ++i) frames.push_back(IndexedPNG(width, height, i));
  return frames;
}

// "codec_name=vp9\nwidth=320\n..." as ffprobe reads the video.
std::string Probe(const std::string& webm) {
  RunSpec spec;
  spec.argv = {"/usr/bin/ffprobe",
               "-v",
               "error",
               "-show_entries",
               "stream=codec_type,codec_name,width,height:format=format_name",
               "-of",
               "default=noprint_wrappers=1",
               "-"};
  spec.input = {webm};
  RunResult r = Run(spec);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

std::string ExpectedProbe(int width, int height) {
  std::ostringstream s;
  s << "codec_name=vp9\ncodec_type=video\nwidth=" << width << "\nheight=" << height
    << "\nformat_name=matroska,webm\n";
  return s.str();
}

RunResult Encode(std::vector<std::string> frames, std::chrono::milliseconds pace = kModestPace) {
  RunSpec spec = EncoderSpec(std::move(frames));
  spec.input_interval = pace;
  RunResult r = Run(spec);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r;
}

TEST(WebMEncoderEndToEnd, EveryFrameComesOutInOrder) {
  RunResult r = Encode(Frames(320, 240, 0, 45));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Probe(r.out), ExpectedProbe(320, 240));
  EXPECT_EQ(DecodeIndices(r.out, 320, 240), Range(0, 45));
}

TEST(WebMEncoderEndToEnd, EmptyInputGivesEmptyOutput) {
  RunResult r = Encode({});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

// An image that fails the probe is dropped; one that fails the decode is shown as the frame before.
TEST(WebMEncoderEndToEnd, ImagesThatFailTheProbeAreDroppedOnesThatFailTheDecodeKeepTheirSlot) {
  std::vector<std::string> frames = Frames(320, 240, 0, 20);
  // Too short for an image header: dropped by the driver.
  frames.insert(frames.begin() + 7, std::string("\x89PNG\r\n\x1a\n"
                                                "IHDR",
                                                12));
  // A valid header with no image after it: passes the probe, the page cannot decode it.
  std::string broken = IndexedPNG(320, 240, 99).substr(0, 40);
  frames.insert(frames.begin() + 14, broken);
  RunResult r = Encode(std::move(frames));
  std::vector<int> want = Range(0, 20);
  want.insert(want.begin() + 13, 12);
  EXPECT_EQ(DecodeIndices(r.out, 320, 240), want);
}

TEST(WebMEncoderEndToEnd, FramesOfAnotherSizeAreStretched) {
  std::vector<std::string> frames = Frames(320, 240, 0, 5);
  for (auto& f : Frames(640, 360, 5, 5)) frames.push_back(std::move(f));
  for (auto& f : Frames(160, 200, 10, 5)) frames.push_back(std::move(f));
  RunResult r = Encode(std::move(frames));
  EXPECT_EQ(Probe(r.out), ExpectedProbe(320, 240));
  // The bars span the whole width: a crop or a pad would misread the index.
  EXPECT_EQ(DecodeIndices(r.out, 320, 240), Range(0, 15));
}

TEST(WebMEncoderEndToEnd, OutputStreamsWhileInputIsStillComing) {
  // 40 frames over about 8 s; the recorder hands over a chunk about every second. The input
  // waits after its first 20 frames until bytes are out, however slow the browser's start: the
  // 20 frames after them, 4 s of input, come later.
  RunSpec spec = EncoderSpec(Frames(320, 240, 0, 40));
  spec.input_interval = 200ms;
  spec.hold_input_for_output_after = 20;
  RunResult r = qeltest::Run(spec);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  ASSERT_TRUE(r.first_output.has_value());
  EXPECT_LT(*r.first_output + 1s, r.input_closed)
      << "first output after " << r.first_output->count() << " ms, input closed after "
      << r.input_closed.count() << " ms";
  EXPECT_EQ(DecodeIndices(r.out, 320, 240), Range(0, 40));
}

// Turns a PNG's image data after its first few bytes, up to the chunk's CRC, to noise: the header
// still passes, the page cannot decode it.
void BreakImageData(std::string& png) {
  const std::size_t idat = png.find("IDAT");
  ASSERT_NE(idat, std::string::npos);
  for (std::size_t i = idat + 10; i + 16 < png.size(); ++i) png[i] ^= 0x5A;
}

// A PNG with a valid header and broken image data: the page cannot decode it, says so once naming
// the frame, and the frame before it fills its slot; every other frame comes out in order. On both
// routes into the page.
class BrokenImageDataTest : public testing::TestWithParam<const char*> {};

TEST_P(BrokenImageDataTest, OneWarningNamesTheFrameAndTheFrameBeforeFillsItsSlot) {
  std::vector<std::string> frames = Frames(320, 240, 0, 20);
  BreakImageData(frames[7]);
  RunSpec spec = EncoderSpec(std::move(frames));
  spec.env.push_back(std::string("QEL_FRAME_FEED=") + GetParam());
  spec.input_interval = kModestPace;
  RunResult r = qeltest::Run(spec);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<int> want = Range(0, 20);
  want[7] = 6;
  EXPECT_EQ(DecodeIndices(r.out, 320, 240), want);
  const std::string warning = "webm recorder: page: frame 7: image could not be decoded\n";
  EXPECT_NE(r.err.find(warning), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("webm recorder: page: "), r.err.rfind("webm recorder: page: ")) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Routes, BrokenImageDataTest, testing::Values("http", "devtools"));

// At a fixed rate a frame that cannot be decoded keeps every later frame in its slot: the frame
// before it is coded again at its time, so frame i is at exactly i / rate, in both containers.
class BrokenImageAtAFixedRateTest : public testing::TestWithParam<const char*> {};

TEST_P(BrokenImageAtAFixedRateTest, LaterFramesKeepTheirSlots) {
  constexpr int kFrames = 20;
  std::vector<std::string> frames = Frames(320, 240, 0, kFrames);
  BreakImageData(frames[7]);
  RunSpec spec = EncoderSpec(std::move(frames));
  spec.env.insert(spec.env.end(), {"QEL_FRAME_RATE=30", "QEL_RECORDER=webcodecs",
                                   std::string("QEL_CONTAINER=") + GetParam()});
  RunResult r = qeltest::Run(spec);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const auto packets = Packets("-", r.out);
  ASSERT_EQ(packets.size(), static_cast<std::size_t>(kFrames)) << r.err;
  for (int i = 0; i < kFrames; ++i) {
    EXPECT_NEAR(packets[i].first, std::round(i * 1000.0 / 30) / 1000, 0.0005) << "frame " << i;
  }
  std::vector<int> want = Range(0, kFrames);
  want[7] = 6;
  EXPECT_EQ(DecodeIndices(r.out, 320, 240), want);
}

INSTANTIATE_TEST_SUITE_P(Containers, BrokenImageAtAFixedRateTest, testing::Values("webm", "mp4"));

// A first frame that no route codes (the VideoEncoder refuses 8192x8192; in WebM the automatic
// choice then takes the browser's recorder, whose coder fails to start at that size): status 1,
// one line, no output, in both containers. An empty file is not a video.
class UncodableFirstFrameTest : public testing::TestWithParam<const char*> {};

TEST_P(UncodableFirstFrameTest, EndsWithStatusOneAndOneLine) {
  RunSpec spec = EncoderSpec({IndexedPNG(8192, 8192, 1)});
  spec.env.push_back(std::string("QEL_CONTAINER=") + GetParam());
  RunResult r = qeltest::Run(spec);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_NE(r.err.find("webm recorder: "), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Containers, UncodableFirstFrameTest, testing::Values("webm", "mp4"));

}  // namespace
}  // namespace qeltest
