#include "encoder/output/mp4_chunk_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "encoder/output/mp4_writer/test_chunks.h"
#include "encoder/output/webm_muxer/webm_muxer.h"
#include "tests/process.h"

namespace encoder {
namespace {

// The recording's stream as the recording hands it to the writer task: the muxer's live WebM, cut
// into one piece per frame.
std::vector<std::string> recordedStream(const mp4test::Recording& recording) {
  auto track = WebMMuxer::CompleteTrack(recording.track, recording.chunks.at(0));
  EXPECT_TRUE(track) << track.error().message();
  if (!track) return {};
  WebMMuxer muxer(*track);
  std::vector<std::string> pieces{muxer.Header()};
  for (const auto& chunk : recording.chunks) {
    auto bytes = muxer.Add(chunk);
    EXPECT_TRUE(bytes) << bytes.error().message();
    if (bytes) pieces.push_back(*bytes);
  }
  return pieces;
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

void writeAll(const std::vector<std::string>& pieces, ByteSink& sink, int fd,
              std::optional<double> rate) {
  base::Queue<std::string> chunks(pieces.size() + 1);
  for (const auto& piece : pieces) ASSERT_TRUE(chunks.Push(piece));
  chunks.Close();
  base::Signal done;
  EXPECT_TRUE(writeMp4Chunks(chunks, sink, fd, rate, done));
  EXPECT_TRUE(done.Fired());
}

struct Probed {
  std::string codec;
  std::vector<std::string> pts;
  std::string boxes;
};

Probed probe(const std::string& path) {
  Probed p;
  auto stream = qeltest::RunTool({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v:0",
                                  "-show_entries", "stream=codec_name", "-of", "csv=p=0", path});
  p.codec = stream.out.substr(0, stream.out.find('\n'));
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
  for (std::size_t at = 0; at + 8 <= bytes.size();) {
    uint64_t size = 0;
    for (int i = 0; i < 4; ++i) size = size << 8 | static_cast<unsigned char>(bytes[at + i]);
    out += (out.empty() ? "" : " ") + bytes.substr(at + 4, 4);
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
  writeAll(recordedStream(recording), sink, fd, 30.0);
  ::close(fd);

  const std::string bytes = qeltest::ReadFile(path);
  const std::string boxes = topBoxes(bytes);
  EXPECT_EQ(boxes.substr(0, 9), "ftyp moov") << boxes;
  EXPECT_EQ(boxes.find("moof"), std::string::npos) << boxes;
  const Probed p = probe(path);
  EXPECT_EQ(p.codec, GetParam() == Codec::kH264 ? "h264" : GetParam() == Codec::kVP9 ? "vp9" : "av1");
  ASSERT_EQ(p.pts.size(), recording.chunks.size());
  for (std::size_t i = 0; i < p.pts.size(); ++i) {
    EXPECT_NEAR(std::stod(p.pts[i]), static_cast<double>(i) / 30, 1e-6) << i;
  }
}

TEST_P(Mp4ChunkWriter, APipeGetsFragmentsThatReadWhole) {
  const auto recording = mp4test::LoadRecording(GetParam());
  ASSERT_FALSE(recording.chunks.empty());
  PipeLikeSink sink;
  writeAll(recordedStream(recording), sink, -1, 30.0);
  const std::string boxes = topBoxes(sink.bytes);
  EXPECT_EQ(boxes.substr(0, 14), "ftyp moov moof") << boxes;
  qeltest::ScratchDir dir;
  const Probed p = probe(dir.Write("out.mp4", sink.bytes));
  EXPECT_EQ(p.pts.size(), recording.chunks.size());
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
  base::Queue<std::string> chunks(3);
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
