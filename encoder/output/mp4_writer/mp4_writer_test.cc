/*
 * Runs the MP4 writer against outputs held in memory and judges the bytes it leaves in two ways:
 * by walking the top-level boxes, and by what ffprobe and ffmpeg report when they read the result.
 * Recorded chunks go through writeAll or single Add calls into an output, whose bytes then reach
 * the tools through a scratch file or as their input. Start has to come before Add, and Finish
 * comes last; writeAll leaves Finish to its caller, so a test can also look at an unfinished file.
 * The outputs differ in whether they read back, fail, or merely count, which decides where the
 * writer can put its index.
 */
#include "encoder/output/mp4_writer/mp4_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "encoder/output/mp4_writer/test_chunks.h"
#include "tests/process.h"

namespace encoder {
namespace {

using mp4test::LoadRecording;
using mp4test::Recording;

// An output in memory. Reading back can be turned off, as for a file opened write-only.
class MemoryOutput : public Mp4Output {
 public:
  explicit MemoryOutput(bool readable = true) : readable_(readable) {}
  base::Status Append(std::string_view bytes) override {
    bytes_.append(bytes);
    ++appends_;
    return base::Ok();
  }
  base::Status WriteAt(uint64_t offset, std::string_view bytes) override {
    // A write that begins past the end would leave a hole in the file, so it fails here and shows
    // up as a failed Finish. A write that begins inside and runs over the end is allowed and grows
    // the file.
    if (offset > bytes_.size()) return base::Fail("write past the end");
    if (offset + bytes.size() > bytes_.size()) bytes_.resize(offset + bytes.size());
    // After the resize the replaced range is as long as the new bytes, so nothing behind it
    // shifts.
    bytes_.replace(offset, bytes.size(), bytes);
    return base::Ok();
  }
  base::Result<std::size_t> ReadAt(uint64_t offset, char* data, std::size_t size) override {
    // Falling back to the base class gives the writer the same answer as an output that never
    // overrides ReadAt.
    if (!readable_) return Mp4Output::ReadAt(offset, data, size);
    if (offset >= bytes_.size()) return 0;
    // A read that crosses the end returns a short count: 100 bytes asked for at offset 90 of a
    // 120-byte file give 30.
    std::size_t n = std::min<std::size_t>(size, bytes_.size() - offset);
    bytes_.copy(data, n, offset);
    return n;
  }
  const std::string& bytes() const { return bytes_; }
  // Counts calls, not bytes, so a test can tell that Start sends its header in one piece.
  int appends() const { return appends_; }

 private:
  bool readable_;
  std::string bytes_;
  int appends_ = 0;
};

// The types of the top-level boxes, in order.
std::vector<std::string> topLevelBoxes(const std::string& file) {
  std::vector<std::string> types;
  uint64_t at = 0;
  // Box fields are big-endian. The cast to uint8_t keeps bytes of 0x80 and above from being
  // sign-extended into the upper bits where char is signed.
  auto be = [&](uint64_t from, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | static_cast<uint8_t>(file[from + i]);
    return v;
  };
  while (at + 8 <= file.size()) {
    uint64_t size = be(at, 4);
    types.push_back(file.substr(at + 4, 4));
    // A 32-bit size of 1 means that the real size is in the 8 bytes after the type.
    if (size == 1) size = be(at + 8, 8);
    // No box is smaller than its 8-byte header, and a size of 0 would keep the loop at the same
    // place for good.
    if (size < 8) {
      types.push_back("<bad size>");
      break;
    }
    at += size;
  }
  // Catches both ways of missing the end: 1 to 7 bytes left over, and a last box that claims more
  // than the file holds. A 20-byte file whose single box says 100 ends with at = 100 and gets the
  // marker.
  if (at != file.size()) types.push_back("<trailing>");
  return types;
}

// Also counts the markers that topLevelBoxes adds for a file whose boxes do not tile it.
int countOf(const std::vector<std::string>& boxes, const std::string& type) {
  return static_cast<int>(std::count(boxes.begin(), boxes.end(), type));
}

struct Probe {
  std::string codec;
  // Stays -1 if ffprobe prints no count, so a failed run cannot pass for a file with no frames.
  int frames = -1;
  std::string duration;
  std::vector<int64_t> pts;  // in the stream's time base
  std::string time_base;
  std::vector<bool> keys;
  // What both ffprobe runs wrote to stderr at warning level; empty means that neither complained.
  std::string error;
};

// ffprobe's view of `file` (a path, or "-" with the bytes as input).
Probe probe(const std::string& source, const std::string& input = "") {
  Probe p;
  // Two runs, since the outputs have different shapes: this one prints key=value lines about the
  // stream and the container, the second one row per packet.
  qeltest::RunResult stream = qeltest::RunTool(
      {"/usr/bin/ffprobe", "-v", "warning", "-select_streams", "v:0", "-count_packets",
       "-show_entries", "stream=codec_name,nb_read_packets,time_base:format=duration", "-of",
       "default=nw=1", source},
      input);
  p.error = stream.err;
  std::istringstream lines(stream.out);
  for (std::string line; std::getline(lines, line);) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "codec_name") p.codec = value;
    if (key == "nb_read_packets") p.frames = std::stoi(value);
    if (key == "time_base") p.time_base = value;
    // The stream entries asked for above leave duration out, so this is the container's duration.
    if (key == "duration") p.duration = value;
  }
  qeltest::RunResult packets =
      qeltest::RunTool({"/usr/bin/ffprobe", "-v", "warning", "-select_streams", "v:0",
                        "-show_entries", "packet=pts,flags", "-of", "csv=p=0", source},
                       input);
  p.error += packets.err;
  std::istringstream rows(packets.out);
  for (std::string row; std::getline(rows, row);) {
    auto comma = row.find(',');
    if (comma == std::string::npos) continue;
    p.pts.push_back(std::stoll(row.substr(0, comma)));
    // A row such as "10000,K__" gives pts 10000 and a key frame. The search starts at the comma,
    // so it looks at the flags alone.
    p.keys.push_back(row.find('K', comma) != std::string::npos);
  }
  return p;
}

// ffmpeg decodes every frame: how many, and what it complained of.
std::pair<int, std::string> decode(const std::string& source, const std::string& input = "") {
  qeltest::RunResult r = qeltest::RunTool(
      {"/usr/bin/ffmpeg", "-v", "warning", "-i", source, "-map", "0:v:0", "-f", "framemd5", "-"},
      input);
  int frames = 0;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    // framemd5 prints one line per decoded frame, after header lines that start with '#'.
    if (!line.empty() && line[0] != '#') ++frames;
  }
  // The exit code joins the text so that a run that fails without a message still differs from the
  // empty string the tests expect.
  return {frames, r.err + (r.exit_code == 0 ? "" : "exit " + std::to_string(r.exit_code))};
}

// Any codec other than H.264 and VP9 comes out as "av1", so pass just the three that the suite
// runs. The result also names the test instances.
std::string ffprobeCodec(Codec codec) {
  return codec == Codec::kH264 ? "h264" : codec == Codec::kVP9 ? "vp9" : "av1";
}

std::vector<bool> keysOf(const Recording& r) {
  std::vector<bool> keys;
  for (const auto& chunk : r.chunks) keys.push_back(chunk.key);
  return keys;
}

// Stops at the first error. A count beyond the recording's length is cut to that length, and
// Finish is not called.
base::Status writeAll(Mp4Writer& writer, const Recording& r, std::size_t count) {
  QEL_RETURN_IF_ERROR(writer.Start(r.track));
  for (std::size_t i = 0; i < count && i < r.chunks.size(); ++i) {
    QEL_RETURN_IF_ERROR(writer.Add(r.chunks[i]));
  }
  return base::Ok();
}

class Mp4WriterCodecTest : public ::testing::TestWithParam<Codec> {
 protected:
  void SetUp() override {
    recording_ = LoadRecording(GetParam());
    ASSERT_EQ(recording_.chunks.size(), 30u) << "testdata missing";
    // The box and frame counts in the tests below rest on key frames 10 apart: 30 frames make runs
    // of 0-9, 10-19 and 20-29. A fatal failure here in SetUp keeps the test body from running.
    ASSERT_TRUE(recording_.chunks[0].key && recording_.chunks[10].key && !recording_.chunks[1].key);
  }
  Recording recording_;
  qeltest::ScratchDir dir_;
};

TEST_P(Mp4WriterCodecTest, FinishedFileIsFastStartWithExactTimes) {
  MemoryOutput out;
  Mp4Writer writer({.frame_rate = 30, .finish = true}, out);
  ASSERT_TRUE(writeAll(writer, recording_, 30));
  ASSERT_TRUE(writer.Finish());
  EXPECT_TRUE(writer.fast_start());
  // The index before the frames, the fragments' moof boxes gone, one mdat per fragment.
  std::vector<std::string> boxes = topLevelBoxes(out.bytes());
  ASSERT_GE(boxes.size(), 4u);
  EXPECT_EQ(boxes[0], "ftyp");
  EXPECT_EQ(boxes[1], "moov");
  EXPECT_EQ(countOf(boxes, "moov"), 1);
  EXPECT_EQ(countOf(boxes, "moof"), 0);
  // One mdat for each of the three runs that begin at frames 0, 10 and 20.
  EXPECT_EQ(countOf(boxes, "mdat"), 3);

  std::string path = dir_.Write("out.mp4", out.bytes());
  Probe p = probe(path);
  EXPECT_EQ(p.error, "");
  EXPECT_EQ(p.codec, ffprobeCodec(GetParam()));
  EXPECT_EQ(p.frames, 30);
  EXPECT_EQ(p.duration, "1.000000");
  EXPECT_EQ(p.time_base, "1/30000");
  ASSERT_EQ(p.pts.size(), 30u);
  // At 30000 ticks a second and 30 frames a second a frame lasts 1000 ticks, so frame 29 starts at
  // 29000.
  for (int i = 0; i < 30; ++i) EXPECT_EQ(p.pts[i], i * 1000) << "frame " << i;
  EXPECT_EQ(p.keys, keysOf(recording_));
  auto [frames, errors] = decode(path);
  EXPECT_EQ(frames, 30);
  EXPECT_EQ(errors, "");
}

TEST_P(Mp4WriterCodecTest, LiveStreamIsFragmentedAtKeyFramesAndReadWhole) {
  MemoryOutput out(/*readable=*/false);
  Mp4Writer writer({.frame_rate = 30}, out);
  ASSERT_TRUE(writer.Start(recording_.track));
  // The header goes out at once; each fragment once the next key frame arrives.
  EXPECT_EQ(out.appends(), 1);
  // Frame 10 is a key frame, so adding it closes the fragment of frames 0-9. It then waits in the
  // writer itself, which is why there is one moof and not two.
  for (int i = 0; i < 11; ++i) ASSERT_TRUE(writer.Add(recording_.chunks[i]));
  EXPECT_EQ(countOf(topLevelBoxes(out.bytes()), "moof"), 1);
  for (int i = 11; i < 30; ++i) ASSERT_TRUE(writer.Add(recording_.chunks[i]));
  // No key frame follows frames 20-29, so it is Finish that sends the third fragment.
  ASSERT_TRUE(writer.Finish());

  std::vector<std::string> boxes = topLevelBoxes(out.bytes());
  EXPECT_EQ(boxes, (std::vector<std::string>{"ftyp", "moov", "moof", "mdat", "moof", "mdat", "moof",
                                             "mdat"}));
  Probe p = probe("-", out.bytes());
  EXPECT_EQ(p.error, "");
  EXPECT_EQ(p.codec, ffprobeCodec(GetParam()));
  EXPECT_EQ(p.frames, 30);
  ASSERT_EQ(p.pts.size(), 30u);
  for (int i = 0; i < 30; ++i) EXPECT_EQ(p.pts[i], i * 1000) << "frame " << i;
  EXPECT_EQ(p.keys, keysOf(recording_));
  auto [frames, errors] = decode("-", out.bytes());
  EXPECT_EQ(frames, 30);
  EXPECT_EQ(errors, "");
}

TEST_P(Mp4WriterCodecTest, FileCutShortKeepsTheFragmentsWritten) {
  // What a killed run leaves: everything appended before the kill, never finished.
  MemoryOutput out;
  Mp4Writer writer({.frame_rate = 30, .finish = true}, out);
  // The key frames 10 and 20 pushed out frames 0-9 and 10-19. Frames 20-24 are still held by the
  // writer, so 20 of the 25 reach the file.
  ASSERT_TRUE(writeAll(writer, recording_, 25));
  std::string path = dir_.Write("killed.mp4", out.bytes());
  Probe p = probe(path);
  EXPECT_EQ(p.error, "");
  EXPECT_EQ(p.frames, 20);
  auto [frames, errors] = decode(path);
  EXPECT_EQ(frames, 20);
  EXPECT_EQ(errors, "");
}

INSTANTIATE_TEST_SUITE_P(Codecs, Mp4WriterCodecTest,
                         ::testing::Values(Codec::kH264, Codec::kVP9, Codec::kAV1),
                         [](const auto& info) { return ffprobeCodec(info.param); });

// When the index outgrows the space held after the first moov.
struct GrownIndexCase {
  // Becomes the last part of the test's name, so it may hold letters and digits but no spaces.
  const char* name;
  uint64_t reserve;
  // Whether the output can hand back the frames, which the writer needs in order to move them and
  // make room for the index.
  bool readable;
  // Whether the index is expected ahead of the frames; if not, it has to be the last box.
  bool fast_start;
};

class Mp4WriterGrownIndexTest : public ::testing::TestWithParam<GrownIndexCase> {};

TEST_P(Mp4WriterGrownIndexTest, StillPlaysEveryFrame) {
  Recording r = LoadRecording(Codec::kH264);
  ASSERT_EQ(r.chunks.size(), 30u);
  MemoryOutput out(GetParam().readable);
  Mp4Writer writer({.frame_rate = 30, .finish = true, .moov_reserve = GetParam().reserve}, out);
  ASSERT_TRUE(writeAll(writer, r, 30));
  ASSERT_TRUE(writer.Finish());
  EXPECT_EQ(writer.fast_start(), GetParam().fast_start);
  std::vector<std::string> boxes = topLevelBoxes(out.bytes());
  ASSERT_GE(boxes.size(), 3u);
  EXPECT_EQ(countOf(boxes, "moof"), 0);
  // Start already wrote a moov, so a count of one shows that it did not survive beside the
  // finished one.
  EXPECT_EQ(countOf(boxes, "moov"), 1);
  EXPECT_EQ(boxes[1] == "moov", GetParam().fast_start);
  EXPECT_EQ(boxes.back() == "moov", !GetParam().fast_start);
  qeltest::ScratchDir dir;
  std::string path = dir.Write("out.mp4", out.bytes());
  Probe p = probe(path);
  EXPECT_EQ(p.error, "");
  ASSERT_EQ(p.pts.size(), 30u);
  EXPECT_EQ(p.pts[29], 29000);
  auto [frames, errors] = decode(path);
  EXPECT_EQ(frames, 30);
  EXPECT_EQ(errors, "");
}

INSTANTIATE_TEST_SUITE_P(Reserves, Mp4WriterGrownIndexTest,
                         ::testing::Values(GrownIndexCase{"NoneFramesMoved", 0, true, true},
                                           GrownIndexCase{"TooSmallFramesMoved", 40, true, true},
                                           GrownIndexCase{"IndexAtEndWhenUnreadable", 0, false,
                                                          false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The size of the top-level box of `type` first found in `file`.
uint64_t boxSize(const std::string& file, const std::string& type) {
  // Looks for the four letters anywhere instead of walking the boxes. That serves for moov, which
  // stands near the start of the file, ahead of the frame data.
  std::size_t at = file.find(type);
  if (at == std::string::npos || at < 4) return 0;
  uint64_t size = 0;
  // The size is the four big-endian bytes before the type: 00 00 02 10 gives 528.
  for (std::size_t i = at - 4; i < at; ++i) size = size << 8 | static_cast<uint8_t>(file[i]);
  return size;
}

TEST(Mp4WriterTest, IndexThatNearlyFillsTheRoom) {
  // A room the finished moov fills exactly, or leaves fewer bytes than a free box's header.
  Recording r = LoadRecording(Codec::kH264);
  ASSERT_EQ(r.chunks.size(), 30u);
  MemoryOutput first;
  Mp4Writer sizing({.frame_rate = 30, .finish = true}, first);
  ASSERT_TRUE(sizing.Start(r.track));
  // Measured straight after Start, while the file still holds the moov of the fragmented form;
  // Finish replaces it.
  const uint64_t fragmented_moov = boxSize(first.bytes(), "moov");
  for (const auto& chunk : r.chunks) ASSERT_TRUE(sizing.Add(chunk));
  ASSERT_TRUE(sizing.Finish());
  const uint64_t finished_moov = boxSize(first.bytes(), "moov");
  // Keeps the subtraction below from wrapping around, and makes the reserve larger than a free
  // box's header even at gap 0.
  ASSERT_GT(finished_moov, fragmented_moov + 8);
  // The first moov's size plus the reserve comes to finished_moov + gap. Gap 0 is an exact fit, 1
  // to 7 are too few bytes for a box header, 8 is a header with no payload, and 9 has one byte of
  // payload.
  for (uint64_t gap = 0; gap <= 9; ++gap) {
    MemoryOutput out;
    Mp4Writer writer(
        {.frame_rate = 30, .finish = true, .moov_reserve = finished_moov - fragmented_moov + gap},
        out);
    ASSERT_TRUE(writeAll(writer, r, 30));
    ASSERT_TRUE(writer.Finish());
    EXPECT_TRUE(writer.fast_start());
    std::vector<std::string> boxes = topLevelBoxes(out.bytes());
    EXPECT_EQ(boxes[1], "moov") << "gap " << gap;
    EXPECT_EQ(countOf(boxes, "moof"), 0) << "gap " << gap;
    EXPECT_EQ(countOf(boxes, "<trailing>") + countOf(boxes, "<bad size>"), 0) << "gap " << gap;
    qeltest::ScratchDir dir;
    EXPECT_EQ(decode(dir.Write("out.mp4", out.bytes())).first, 30) << "gap " << gap;
  }
}

TEST(Mp4WriterTest, WithoutRateKeepsTheChunksMicroseconds) {
  Recording r = LoadRecording(Codec::kVP9);
  ASSERT_EQ(r.chunks.size(), 30u);
  // Uneven times from a clock that does not start at zero, in whole microseconds (not
  // milliseconds, which a writer rounding to them would also keep), and a stated last duration.
  for (std::size_t i = 0; i < r.chunks.size(); ++i) {
    // Frame 1 comes 1007 µs after frame 0 and frame 29 comes 841203 µs after it, so the gaps keep
    // growing and no fixed rate would fit them.
    r.chunks[i].timestamp_us = 5'000'000 + static_cast<int64_t>(i * i) * 1000 + 7 * i;
  }
  r.chunks.back().duration_us = 50'000;
  MemoryOutput out;
  Mp4Writer writer({.finish = true}, out);
  ASSERT_TRUE(writeAll(writer, r, 30));
  ASSERT_TRUE(writer.Finish());
  qeltest::ScratchDir dir;
  Probe p = probe(dir.Write("out.mp4", out.bytes()));
  EXPECT_EQ(p.time_base, "1/1000000");
  ASSERT_EQ(p.pts.size(), 30u);
  // The 5 s at which the clock began are gone: times count from the first frame, so frame 2 is at
  // 4014.
  for (int i = 0; i < 30; ++i) EXPECT_EQ(p.pts[i], int64_t{i} * i * 1000 + 7 * i) << "frame " << i;
  EXPECT_EQ(p.duration, "0.891203");  // 29² ms + 203 µs and the last frame's 50 ms
}

TEST(Mp4WriterTest, TimesThatDoNotRiseAreMadeToRise) {
  Recording r = LoadRecording(Codec::kVP9);
  ASSERT_EQ(r.chunks.size(), 30u);
  for (auto& chunk : r.chunks) chunk.timestamp_us = 1000;
  r.chunks[5].timestamp_us = -7;
  // The lowest value there is: the distance from the first frame's 1000 down to it does not fit in
  // int64_t.
  r.chunks[6].timestamp_us = std::numeric_limits<int64_t>::min();
  MemoryOutput out;
  Mp4Writer writer({.finish = true}, out);
  ASSERT_TRUE(writeAll(writer, r, 30));
  ASSERT_TRUE(writer.Finish());
  qeltest::ScratchDir dir;
  std::string path = dir.Write("out.mp4", out.bytes());
  Probe p = probe(path);
  ASSERT_EQ(p.pts.size(), 30u);
  // Each frame that fails to rise lands one tick after the one before, so 30 frames with nearly
  // equal times become 0 to 29 µs.
  for (int i = 0; i < 30; ++i) EXPECT_EQ(p.pts[i], i) << "frame " << i;
  EXPECT_EQ(decode(path).first, 30);
}

TEST(Mp4WriterTest, FragmentsEndAtTheirBoundsBetweenKeyFrames) {
  Recording r = LoadRecording(Codec::kH264);
  ASSERT_EQ(r.chunks.size(), 30u);
  MemoryOutput out(false);
  // A third of a second: frames 0-9 would be one fragment by key frames; 4 frames at most here.
  Mp4Writer writer({.frame_rate = 30, .max_fragment_duration_us = 120'000}, out);
  ASSERT_TRUE(writeAll(writer, r, 30));
  ASSERT_TRUE(writer.Finish());
  EXPECT_EQ(countOf(topLevelBoxes(out.bytes()), "moof"), 9);  // 4+4+2 per key frame's run
  Probe p = probe("-", out.bytes());
  // Frames 4 and 8 of a run now open a fragment without being key frames, and must not be marked
  // as such.
  EXPECT_EQ(p.keys, keysOf(r));
  EXPECT_EQ(decode("-", out.bytes()).first, 30);
}

TEST(Mp4WriterTest, Av1SamplesGoWithoutTemporalDelimiters) {
  Recording r = LoadRecording(Codec::kAV1);
  ASSERT_EQ(r.chunks.size(), 30u);
  // The two bytes are a temporal delimiter OBU with an empty payload. The explicit length is
  // needed because the second byte is zero and would otherwise end the string.
  ASSERT_EQ(r.chunks[0].data.substr(0, 2), std::string("\x12\x00", 2));
  MemoryOutput out(false);
  Mp4Writer writer({.frame_rate = 30}, out);
  ASSERT_TRUE(writeAll(writer, r, 30));
  ASSERT_TRUE(writer.Finish());
  // The first frame's data follows the first mdat header: the sequence header OBU.
  std::size_t mdat = out.bytes().find("mdat");
  ASSERT_NE(mdat, std::string::npos);
  // Skips the four letters of the type to reach the payload, which must equal the chunk less its
  // two delimiter bytes.
  EXPECT_EQ(out.bytes().substr(mdat + 4, r.chunks[0].data.size() - 2), r.chunks[0].data.substr(2));
  // The delimiter's two bytes could turn up by chance inside compressed data, so the search adds
  // the eight bytes that follow them in the second chunk.
  EXPECT_EQ(out.bytes().find(std::string("\x12\x00", 2) + r.chunks[1].data.substr(2, 8)),
            std::string::npos);
}

TEST(Mp4WriterTest, EmptyVideoIsStillAFile) {
  Recording r = LoadRecording(Codec::kH264);
  MemoryOutput out;
  Mp4Writer writer({.frame_rate = 30, .finish = true}, out);
  ASSERT_TRUE(writer.Start(r.track));
  ASSERT_TRUE(writer.Finish());
  // With no frames there is no mdat, and the space held for the index stays behind as a free box.
  EXPECT_EQ(topLevelBoxes(out.bytes()), (std::vector<std::string>{"ftyp", "moov", "free"}));
}

// An output whose appends fail after some bytes.
class FailingOutput : public Mp4Output {
 public:
  // Fails from the first call on, so Start already runs into the error.
  base::Status Append(std::string_view) override { return base::Fail("disk full"); }
  base::Status WriteAt(uint64_t, std::string_view) override { return base::Fail("disk full"); }
};

TEST(Mp4WriterTest, RefusesWhatCannotBeWritten) {
  Recording r = LoadRecording(Codec::kH264);
  // Shared by the refused writers below, so that one check at the end shows that none of them
  // wrote a byte.
  MemoryOutput out;
  {
    Mp4Writer writer({}, out);
    EXPECT_FALSE(writer.Add(r.chunks[0]));
    EXPECT_FALSE(writer.Finish());
  }
  {
    VideoTrack vp8 = r.track;
    vp8.codec = Codec::kVP8;
    Mp4Writer writer({}, out);
    EXPECT_FALSE(writer.Start(vp8));
    // A refused Start leaves the writer as unusable as one that was never started.
    EXPECT_FALSE(writer.Add(r.chunks[0]));
  }
  {
    VideoTrack no_avcc = r.track;
    no_avcc.description.clear();
    Mp4Writer writer({}, out);
    base::Status status = writer.Start(no_avcc);
    ASSERT_FALSE(status);
    EXPECT_NE(status.error().message().find("avcC"), std::string::npos);
  }
  {
    Mp4Writer writer({.frame_rate = 1e-6}, out);
    EXPECT_FALSE(writer.Start(r.track));
  }
  EXPECT_EQ(out.bytes(), "");
  FailingOutput failing;
  Mp4Writer writer({.frame_rate = 30}, failing);
  base::Status status = writer.Start(r.track);
  ASSERT_FALSE(status);
  // The writer puts its own "write mp4: " in front of the output's message.
  EXPECT_EQ(status.error().message(), "write mp4: disk full");
  EXPECT_FALSE(writer.Add(r.chunks[0]));
}

// An output that keeps only the count of its bytes and the first patch longer than 4 bytes (the
// finished moov).
class CountingOutput : public Mp4Output {
 public:
  base::Status Append(std::string_view bytes) override {
    size_ += bytes.size();
    return base::Ok();
  }
  base::Status WriteAt(uint64_t offset, std::string_view bytes) override {
    // A later patch of more than 4 bytes takes the place of an earlier one, so after Finish this
    // holds the last such patch.
    if (bytes.size() > 4) first_patch_ = std::string(bytes);
    // A patch inside the file leaves the size alone; one that runs over the end extends it.
    size_ = std::max<uint64_t>(size_, offset + bytes.size());
    return base::Ok();
  }
  uint64_t size_ = 0;
  std::string first_patch_;
};

TEST(Mp4WriterTest, TwentyMinutesIndexFitsTheDefaultReserve) {
  // 36000 frames at 30 fps, a key frame every 2 s: the finished moov is written in place.
  Recording r = LoadRecording(Codec::kH264);
  // The frames average 23000 bytes, about 828 MB in all, so they are counted and not stored.
  CountingOutput out;
  Mp4Writer writer({.frame_rate = 30, .finish = true}, out);
  ASSERT_TRUE(writer.Start(r.track));
  for (int i = 0; i < 36000; ++i) {
    ASSERT_TRUE(writer.Add({.data = std::string(20000 + i % 7 * 1000, 'x'), .key = i % 60 == 0}));
  }
  ASSERT_TRUE(writer.Finish());
  // This output does not override ReadAt, so the index can precede the frames just by fitting into
  // the space held for it.
  EXPECT_TRUE(writer.fast_start());
  EXPECT_EQ(out.first_patch_.substr(4, 4), "moov");
  // 4 bytes a frame for its size, about 20 a fragment (a second).
  EXPECT_LT(out.first_patch_.size(), 36000 * 5);
}

TEST(Mp4WriterTest, OffsetsPastFourGiBTakeCo64) {
  Recording r = LoadRecording(Codec::kVP9);
  CountingOutput out;
  Mp4Writer writer({.frame_rate = 30, .finish = true}, out);
  ASSERT_TRUE(writer.Start(r.track));
  constexpr int kFrames = 220;  // of 20 MB: 4.4 GB, each its own fragment
  for (int i = 0; i < kFrames; ++i) {
    ASSERT_TRUE(writer.Add({.data = std::string(20'000'000, 'x'), .key = i % 10 == 0}));
  }
  ASSERT_TRUE(writer.Finish());
  const std::string& moov = out.first_patch_;
  ASSERT_EQ(moov.substr(4, 4), "moov");
  EXPECT_EQ(moov.find("stco"), std::string::npos);
  std::size_t co64 = moov.find("co64");
  ASSERT_NE(co64, std::string::npos);
  auto be = [&](std::size_t at, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | static_cast<uint8_t>(moov[at + i]);
    return v;
  };
  // After the type come 4 bytes of version and flags, then the 4-byte entry count, then 8 bytes
  // per offset.
  ASSERT_EQ(be(co64 + 8, 4), static_cast<uint64_t>(kFrames));  // one chunk a fragment
  // The last chunk's frame is the last 20 MB of the file.
  EXPECT_EQ(be(co64 + 12 + 8 * (kFrames - 1), 8), out.size_ - 20'000'000);
  EXPECT_GT(out.size_, uint64_t{1} << 32);
}

}  // namespace
}  // namespace encoder
