// MP4 end to end with the real browser (QEL_CONTAINER=mp4; the automatic choice takes the page's
// VideoEncoder): H.264, AV1 and VP9 to a regular file give a finished fast-start MP4 that ffprobe,
// ffmpeg and headless Chromium read whole, with every frame at exactly i / 30; through a pipe a
// fragmented MP4 that starts coming out while the input is still being written.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/indexed_frames.h"
#include "tests/process.h"
#include "tests/video_in_browser.h"

namespace qeltest {
namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 240;

std::vector<std::string> Frames(int count) {
  std::vector<std::string> frames;
  for (int i = 0; i < count; ++i) frames.push_back(IndexedPNG(kWidth, kHeight, i));
  return frames;
}

RunSpec Mp4Spec(const std::string& codec, int frames) {
  RunSpec spec = EncoderSpec(Frames(frames));
  spec.env.push_back("QEL_CONTAINER=mp4");
  spec.env.push_back("QEL_CODEC=" + codec);
  spec.env.push_back("QEL_FRAME_RATE=30");
  spec.timeout = std::chrono::seconds(60);
  return spec;
}

// The top-level boxes of an ISO-BMFF file: type, offset and size.
struct Box {
  std::string type;
  std::uint64_t offset;
  std::uint64_t size;
};

std::uint64_t BigEndian(const std::string& bytes, std::uint64_t at, int length) {
  std::uint64_t value = 0;
  for (int i = 0; i < length; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// Walks the top level; a box that runs past the end is a test failure.
std::vector<Box> TopLevelBoxes(const std::string& bytes) {
  std::vector<Box> boxes;
  std::uint64_t at = 0;
  while (at + 8 <= bytes.size()) {
    std::uint64_t size = BigEndian(bytes, at, 4);
    if (size == 1) size = BigEndian(bytes, at + 8, 8);
    if (size == 0) size = bytes.size() - at;
    boxes.push_back({bytes.substr(at + 4, 4), at, size});
    if (size < 8 || at + size > bytes.size()) {
      ADD_FAILURE() << "box " << boxes.back().type << " at " << at << " runs past the end";
      break;
    }
    at += size;
  }
  EXPECT_EQ(at, bytes.size());
  return boxes;
}

std::string Types(const std::vector<Box>& boxes) {
  std::string types;
  for (const Box& box : boxes) types += (types.empty() ? "" : " ") + box.type;
  return types;
}

std::string Trim(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// ffprobe's word on the stream: "codec,frames,duration" (the duration in seconds, as it prints it).
std::string StreamSummary(const std::string& path) {
  RunResult r = RunTool({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v:0",
                         "-count_packets", "-show_entries",
                         "stream=codec_name,nb_read_packets,duration", "-of", "csv=p=0", path});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return Trim(r.out);
}

// Every packet's presentation time in ticks of the stream's time base, in decoding order, and the
// time base's denominator over its numerator.
std::pair<std::vector<std::int64_t>, std::pair<std::int64_t, std::int64_t>> PacketTicks(
    const std::string& path) {
  RunResult base = RunTool({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v:0",
                            "-show_entries", "stream=time_base", "-of", "csv=p=0", path});
  EXPECT_EQ(base.exit_code, 0) << base.err;
  std::pair<std::int64_t, std::int64_t> time_base{0, 1};
  char slash = 0;
  std::istringstream(Trim(base.out)) >> time_base.first >> slash >> time_base.second;
  RunResult r = RunTool({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v:0",
                         "-show_entries", "packet=pts", "-of", "csv=p=0", path});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::int64_t> ticks;
  std::istringstream lines(r.out);
  for (std::int64_t pts; lines >> pts;) ticks.push_back(pts);
  return {ticks, time_base};
}

struct FileCase {
  const char* codec;
  bool seek_in_browser;  // headless Chromium here does not seek in AV1
};

void PrintTo(const FileCase& c, std::ostream* os) { *os << c.codec; }

class Mp4FileTest : public testing::TestWithParam<FileCase> {};

TEST_P(Mp4FileTest, AFinishedFastStartFileWithEveryFrameAtExactlyIOverTheRate) {
  const FileCase& c = GetParam();
  constexpr int kFrames = 30;
  ScratchDir scratch;
  const std::string path = scratch.File("video.mp4");
  RunSpec spec = Mp4Spec(c.codec, kFrames);
  spec.argv = {"/bin/sh", "-c", "exec \"$0\" > \"$1\"", EncoderBinary(), path};
  RunResult r = qeltest::Run(spec);
  ASSERT_FALSE(r.timed_out);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string mp4 = ReadFile(path);

  // ftyp, then the whole index, then the frames; the fragments' moof boxes are gone.
  const auto boxes = TopLevelBoxes(mp4);
  ASSERT_GE(boxes.size(), 3u) << Types(boxes);
  EXPECT_EQ(boxes[0].type, "ftyp") << Types(boxes);
  EXPECT_EQ(boxes[1].type, "moov") << Types(boxes);
  for (const Box& box : boxes) EXPECT_NE(box.type, "moof") << Types(boxes);
  EXPECT_NE(Types(boxes).find("mdat"), std::string::npos) << Types(boxes);

  EXPECT_EQ(StreamSummary(path), std::string(c.codec) + ",1.000000,30");
  EXPECT_EQ(DecodeIndices(mp4, kWidth, kHeight), Range(kFrames));
  const auto [ticks, time_base] = PacketTicks(path);
  ASSERT_EQ(ticks.size(), static_cast<std::size_t>(kFrames));
  ASSERT_GT(time_base.first, 0);
  // Frame i at i / 30 s exactly: ticks x num / den == i / 30.
  for (int i = 0; i < kFrames; ++i) {
    EXPECT_EQ(ticks[i] * time_base.first * 30, i * time_base.second)
        << "frame " << i << " at " << ticks[i] << " x " << time_base.first << "/"
        << time_base.second;
  }

  if (!c.seek_in_browser) return;
  // 0.5 s is frame 15, between key frames (one every 5 s by default).
  const Playback played = PlayAndSeek(mp4, "video.mp4", 0.5);
  ASSERT_TRUE(played.done) << played.page;
  EXPECT_EQ(played.duration, "1");
  EXPECT_EQ(played.seeked, "0.5");
  ASSERT_EQ(played.width, kWidth);
  ASSERT_EQ(played.height, kHeight);
  EXPECT_EQ(ReadIndex(played.red, kWidth, kHeight), 15);
}

INSTANTIATE_TEST_SUITE_P(Codecs, Mp4FileTest,
                         testing::Values(FileCase{"h264", true}, FileCase{"vp9", true},
                                         FileCase{"av1", false}),
                         [](const testing::TestParamInfo<FileCase>& info) {
                           return std::string(info.param.codec);
                         });

class Mp4PipeTest : public testing::TestWithParam<const char*> {};

TEST_P(Mp4PipeTest, AFragmentedStreamThatComesOutWhileTheInputIsWritten) {
  constexpr int kFrames = 60;
  RunSpec spec = Mp4Spec(GetParam(), kFrames);
  // A key frame, and so a fragment, every 6 frames; the input takes about 5 s, and waits after
  // its first 30 frames until bytes are out, however slow the browser's start.
  spec.env.push_back("QEL_KEYFRAME_INTERVAL=0.2");
  spec.input_interval = std::chrono::milliseconds(80);
  spec.hold_input_for_output_after = 30;
  RunResult r = qeltest::Run(spec);
  ASSERT_FALSE(r.timed_out);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_TRUE(r.first_output.has_value());
  EXPECT_LT(*r.first_output, r.input_closed)
      << "first output after " << r.first_output->count() << " ms, input closed after "
      << r.input_closed.count() << " ms";

  const auto boxes = TopLevelBoxes(r.out);
  ASSERT_GE(boxes.size(), 4u) << Types(boxes);
  EXPECT_EQ(boxes[0].type, "ftyp") << Types(boxes);
  ASSERT_EQ(boxes[1].type, "moov") << Types(boxes);
  EXPECT_NE(r.out.substr(boxes[1].offset, boxes[1].size).find("mvex"), std::string::npos);
  int fragments = 0;
  for (std::size_t i = 2; i < boxes.size(); ++i) {
    if (boxes[i].type != "moof") continue;
    ++fragments;
    ASSERT_LT(i + 1, boxes.size());
    EXPECT_EQ(boxes[i + 1].type, "mdat") << Types(boxes);
  }
  EXPECT_GE(fragments, kFrames / 6) << Types(boxes);

  ScratchDir scratch;
  const std::string path = scratch.Write("stream.mp4", r.out);
  EXPECT_EQ(DecodeIndices(r.out, kWidth, kHeight), Range(kFrames));
  const auto packets = Packets(path);
  ASSERT_EQ(packets.size(), static_cast<std::size_t>(kFrames));
  for (int i = 0; i < kFrames; ++i) {
    EXPECT_NEAR(packets[i].first, i / 30.0, 1e-6) << "frame " << i;
    EXPECT_EQ(packets[i].second, i % 6 == 0) << "frame " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Codecs, Mp4PipeTest, testing::Values("h264", "vp9", "av1"));

// The automatic choice cannot fall back to the browser's recorder for MP4: a first frame the
// VideoEncoder refuses (H.264 here takes no frame 16384 wide) ends the run with status 1 and the
// reason, not with an empty file and status 0.
TEST(Mp4EndToEnd, AFrameThePageCoderRefusesEndsTheRunWithStatus1) {
  std::vector<std::string> frames;
  for (int i = 0; i < 3; ++i) frames.push_back(IndexedPNG(16384, 32, i));
  RunSpec spec = EncoderSpec(std::move(frames));
  spec.env.push_back("QEL_CONTAINER=mp4");
  spec.env.push_back("QEL_CODEC=h264");
  RunResult r = qeltest::Run(spec);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("QEL_CONTAINER=mp4: the browser's VideoEncoder does not take "
                       "avc1.42E03C at 16384x32\n"),
            std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace qeltest
