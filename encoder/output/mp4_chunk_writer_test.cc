#include "encoder/output/mp4_chunk_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/select.h"
#include "base/timer.h"
#include "encoder/output/mp4_writer/test_chunks.h"
#include "encoder/output/track/video_track.h"
#include "tests/process.h"

namespace encoder {
namespace {

// The recording as the recording hands it to the writer task: one coded frame per chunk, all on
// the track the first chunk completes.
std::vector<OutputChunk> recordedFrames(const mp4test::Recording& recording) {
  auto track = CompleteTrack(recording.track, recording.chunks.at(0));
  EXPECT_TRUE(track) << track.error().message();
  if (!track) return {};
  const auto shared = std::make_shared<const VideoTrack>(*track);
  std::vector<OutputChunk> frames;
  for (const auto& chunk : recording.chunks) {
    frames.push_back(CodedFrame{.track = shared, .chunk = chunk});
  }
  return frames;
}

// A sink that cannot patch, as a pipe: the fragmented form.
class PipeLikeSink : public ByteSink {
 public:
  base::Result<std::size_t> Write(const char* data, std::size_t size) override {
    bytes.append(data, size);
    return size;
  }
  std::string bytes;
};

// Writes `items` through the writer task, counted into a budget as the recording counts them:
// every byte is counted out once the task has taken them all.
void writeAll(const std::vector<OutputChunk>& items, ByteSink& sink, int fd,
              std::optional<double> rate) {
  auto budget = std::make_shared<base::ByteBudget>(kOutputBudgetBytes);
  OutputQueue chunks(items.size() + 1);
  for (const auto& item : items) {
    budget->Add(BytesOf(item));
    ASSERT_TRUE(chunks.Push(item));
  }
  chunks.Close();
  base::Signal done;
  EXPECT_TRUE(writeMp4Chunks(chunks, sink, fd, rate, done, budget));
  EXPECT_TRUE(done.Fired());
  EXPECT_EQ(budget->InTransit(), 0u);
}

struct Probed {
  std::string codec;
  std::vector<std::string> pts;
  std::string boxes;
};

Probed probe(const std::string& path) {
  Probed p;
  // Only the text before the first newline is kept, so "h264\n" becomes "h264".
  auto stream = qeltest::RunTool({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v:0",
                                  "-show_entries", "stream=codec_name", "-of", "csv=p=0", path});
  p.codec = stream.out.substr(0, stream.out.find('\n'));
  // Packets are listed without decoding, one row per sample, so the number of rows can be held
  // against the number of recorded frames.
  auto packets = qeltest::RunTool({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v:0",
                                   "-show_entries", "packet=pts_time", "-of", "csv=p=0", path});
  std::istringstream rows(packets.out);
  for (std::string row; std::getline(rows, row);) {
    if (!row.empty()) p.pts.push_back(row);
  }
  return p;
}

// The top-level boxes' types in order.
std::string topBoxes(const std::string& bytes) {
  std::string out;
  // Steps from box to box by the 32-bit big-endian size; the loop needs 8 bytes for a whole
  // header.
  for (std::size_t at = 0; at + 8 <= bytes.size();) {
    uint64_t size = 0;
    for (int i = 0; i < 4; ++i) size = size << 8 | static_cast<unsigned char>(bytes[at + i]);
    out += (out.empty() ? "" : " ") + bytes.substr(at + 4, 4);
    // A size below 8 cannot step past its own header: 0 would loop forever, and 1 means a 64-bit
    // size follows, which is not read here. The type has been added by then, so such a box is the
    // last one listed.
    if (size < 8) break;
    at += size;
  }
  return out;
}

class Mp4ChunkWriter : public testing::TestWithParam<Codec> {};

TEST_P(Mp4ChunkWriter, AFileIsFinishedWithTheIndexFirstAndEveryFrameAtItsTime) {
  const auto recording = mp4test::LoadRecording(GetParam());
  ASSERT_FALSE(recording.chunks.empty());
  qeltest::ScratchDir dir;
  const std::string path = dir.File("out.mp4");
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  FdSink sink(fd);
  writeAll(recordedFrames(recording), sink, fd, 30.0);
  ::close(fd);

  const std::string bytes = qeltest::ReadFile(path);
  const std::string boxes = topBoxes(bytes);
  EXPECT_EQ(boxes.substr(0, 9), "ftyp moov") << boxes;
  EXPECT_EQ(boxes.find("moof"), std::string::npos) << boxes;
  const Probed p = probe(path);
  EXPECT_EQ(p.codec, GetParam() == Codec::kH264  ? "h264"
                     : GetParam() == Codec::kVP9 ? "vp9"
                                                 : "av1");
  ASSERT_EQ(p.pts.size(), recording.chunks.size());
  for (std::size_t i = 0; i < p.pts.size(); ++i) {
    EXPECT_NEAR(std::stod(p.pts[i]), static_cast<double>(i) / 30, 1e-6) << i;
  }
}

TEST_P(Mp4ChunkWriter, APipeGetsFragmentsThatReadWhole) {
  const auto recording = mp4test::LoadRecording(GetParam());
  ASSERT_FALSE(recording.chunks.empty());
  PipeLikeSink sink;
  writeAll(recordedFrames(recording), sink, -1, 30.0);
  const std::string boxes = topBoxes(sink.bytes);
  EXPECT_EQ(boxes.substr(0, 14), "ftyp moov moof") << boxes;
  qeltest::ScratchDir dir;
  const Probed p = probe(dir.Write("out.mp4", sink.bytes));
  EXPECT_EQ(p.pts.size(), recording.chunks.size());
}

// The byte at `at` past the first box of `type` (its size and type included), or -1.
int byteOfBox(const std::string& file, std::string_view type, std::size_t at) {
  const std::size_t box = file.find(type);
  if (box == std::string::npos || box < 4 || box - 4 + at >= file.size()) return -1;
  return static_cast<unsigned char>(file[box - 4 + at]);
}

int probedLevel(const std::string& path) {
  auto r = qeltest::RunTool({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v:0",
                             "-show_entries", "stream=level", "-of", "csv=p=0", path});
  return std::stoi(r.out);
}

// The coder's own configuration says a level the stream does not have (as the fixed codec
// strings do): the written record says the stream's, as its decoder reads it.
TEST_P(Mp4ChunkWriter, TheConfigurationRecordSaysTheStreamsLevel) {
  auto recording = mp4test::LoadRecording(GetParam());
  ASSERT_FALSE(recording.chunks.empty());
  if (GetParam() == Codec::kH264) {
    ASSERT_GE(recording.track.description.size(), 4u);
    recording.track.description[3] = 31;  // 3.1: an avcC unlike its own SPS
  }
  recording.track.codec_string =
      GetParam() == Codec::kVP9 ? "vp09.00.50.08" : recording.track.codec_string;
  qeltest::ScratchDir dir;
  PipeLikeSink sink;
  writeAll(recordedFrames(recording), sink, -1, 30.0);
  const std::string path = dir.Write("out.mp4", sink.bytes);
  switch (GetParam()) {
    case Codec::kH264:  // avcC: size, type, version, profile, compatibility, level
      EXPECT_EQ(byteOfBox(sink.bytes, "avcC", 11), probedLevel(path));
      break;
    case Codec::kAV1:  // av1C: size, type, marker and version, profile and level
      EXPECT_EQ(byteOfBox(sink.bytes, "av1C", 9) & 0x1F, probedLevel(path));
      break;
    default:  // vpcC: size, type, version and flags, profile, level; 128x72 at 30 is level 1
      EXPECT_EQ(byteOfBox(sink.bytes, "vpcC", 13), 10);
  }
}

INSTANTIATE_TEST_SUITE_P(Codecs, Mp4ChunkWriter,
                         testing::Values(Codec::kH264, Codec::kVP9, Codec::kAV1),
                         [](const auto& info) {
                           return std::string(info.param == Codec::kH264  ? "H264"
                                              : info.param == Codec::kVP9 ? "VP9"
                                                                          : "AV1");
                         });

TEST(Mp4ChunkWriterStream, AStreamThatIsNotWebMIsDroppedAndEveryChunkStillTaken) {
  PipeLikeSink sink;
  OutputQueue chunks(3);
  ASSERT_TRUE(chunks.Push("not a recording"));
  ASSERT_TRUE(chunks.Push("nor this"));
  chunks.Close();
  base::Signal done;
  // A stream that cannot go into MP4 is said and dropped; the output itself has not failed.
  EXPECT_TRUE(writeMp4Chunks(chunks, sink, -1, std::nullopt, done));
  EXPECT_TRUE(done.Fired());
  EXPECT_TRUE(sink.bytes.empty());
  EXPECT_FALSE(chunks.Pop());  // taken to the end, so that the recording is never held back
}

}  // namespace
}  // namespace encoder

namespace encoder {
namespace {

// Coded frames larger than the whole output budget, a key frame only at the start, taken as the
// recording takes frames: only while the budget has room. A writer that counted a frame out only
// once its fragment was written would hold the budget full with the open fragment, waiting for
// the frame the full budget keeps from coming.
TEST(Mp4ChunkWriterBudget, FramesLargerThanTheBudgetNeverHoldItFull) {
  const auto fixture = mp4test::LoadRecording(Codec::kH264);
  ASSERT_FALSE(fixture.chunks.empty());
  const auto track = std::make_shared<const VideoTrack>(fixture.track);
  constexpr int kFrames = 8;
  const std::size_t frame_bytes = kOutputBudgetBytes * 3 / 2;
  for (const bool file : {false, true}) {
    SCOPED_TRACE(file ? "file" : "pipe");
    auto budget = std::make_shared<base::ByteBudget>(kOutputBudgetBytes);
    auto chunks = std::make_shared<OutputQueue>(kOutputQueueCapacity);
    qeltest::ScratchDir dir;
    const std::string path = dir.File("out.mp4");
    const int fd = file ? ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644) : -1;
    PipeLikeSink pipe;
    FdSink file_sink(fd);
    ByteSink& sink = file ? static_cast<ByteSink&>(file_sink) : pipe;
    base::Signal done;
    std::thread writer([&] { EXPECT_TRUE(writeMp4Chunks(*chunks, sink, fd, 30.0, done, budget)); });
    int sent = 0;
    for (; sent < kFrames; ++sent) {
      // Bounded, so that the old fault fails the test instead of hanging it.
      if (base::Select(base::Within(*budget), base::Fired(base::After(std::chrono::seconds(20)))) !=
          0) {
        break;
      }
      EncodedChunk chunk{.data = std::string(frame_bytes, static_cast<char>(sent)),
                         .timestamp_us = sent * 33'333,
                         .key = sent == 0};
      budget->Add(chunk.data.size());
      ASSERT_TRUE(chunks->Push(CodedFrame{.track = track, .chunk = std::move(chunk)}));
    }
    chunks->Close();
    writer.join();
    EXPECT_EQ(sent, kFrames) << "the budget stayed full";
    EXPECT_EQ(budget->InTransit(), 0u);
    if (file) {
      ::close(fd);
      // Every frame is in the finished file, each a sample of its own size.
      const std::string bytes = qeltest::ReadFile(path);
      EXPECT_GT(bytes.size(), kFrames * frame_bytes);
      EXPECT_EQ(topBoxes(bytes).substr(0, 9), "ftyp moov");
    } else {
      EXPECT_GT(pipe.bytes.size(), kFrames * frame_bytes);
    }
  }
}

}  // namespace
}  // namespace encoder
