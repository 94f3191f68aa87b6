#include "encoder/output/chunk_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "encoder/output/mp4_writer/test_chunks.h"
#include "encoder/output/track/video_track.h"
#include "encoder/output/webm_writer/ebml_reader.h"
#include "tests/process.h"

namespace encoder {
namespace {

// Takes at most `max_per_write` bytes per call and fails the call numbered `fail_at` (from 0).
class ScriptedSink : public ByteSink {
 public:
  ScriptedSink(std::size_t max_per_write, int fail_at)
      : max_per_write_(max_per_write), fail_at_(fail_at) {}

  base::Result<std::size_t> Write(const char* data, std::size_t size) override {
    if (calls_++ == fail_at_) {
      failed = true;
      return base::Fail("disk full");
    }
    const std::size_t n = std::min(size, max_per_write_);
    writes.emplace_back(data, n);
    return n;
  }

  std::vector<std::string> writes;  // the bytes of each accepted call
  bool failed = false;              // a call failed

 private:
  const std::size_t max_per_write_;
  const int fail_at_;
  int calls_ = 0;
};

struct WriterCase {
  const char* name;
  std::vector<std::string> chunks;
  std::size_t max_per_write;
  int fail_at;  // -1: never
  std::string output;
  std::size_t chunks_left;  // still in the queue afterwards: never taken
};

void PrintTo(const WriterCase& c, std::ostream* os) { *os << c.name; }

// Bytes that are not WebM go through the writer task as they came, chunk by chunk.
class WriteWebMChunksPassThroughTest : public ::testing::TestWithParam<WriterCase> {};

TEST_P(WriteWebMChunksPassThroughTest, WritesWholeChunksInOrderAndStopsAtFirstFailure) {
  const WriterCase& c = GetParam();
  OutputQueue chunks(c.chunks.size() + 1);
  for (const auto& chunk : c.chunks) chunks.Push(chunk);
  chunks.Close();
  ScriptedSink sink(c.max_per_write, c.fail_at);
  base::Signal done;

  const base::Status written = writeWebMChunks(chunks, sink, std::nullopt, done);

  EXPECT_TRUE(done.Fired());
  // The failure is the task's result, for the driver to report.
  EXPECT_EQ(written.has_value(), !sink.failed);
  if (sink.failed) {
    EXPECT_EQ(written.error().message(), "disk full");
  }
  std::string output;
  for (const auto& piece : sink.writes) output += piece;
  EXPECT_EQ(output, c.output);
  std::size_t left = 0;
  while (chunks.Pop()) ++left;
  EXPECT_EQ(left, c.chunks_left);
  // Nothing is gathered across chunks: no single write holds bytes of two chunks.
  std::size_t at = 0, chunk = 0, in_chunk = 0;
  for (const auto& piece : sink.writes) {
    while (chunk < c.chunks.size() && in_chunk == c.chunks[chunk].size()) ++chunk, in_chunk = 0;
    ASSERT_LT(chunk, c.chunks.size());
    EXPECT_LE(in_chunk + piece.size(), c.chunks[chunk].size()) << "write at byte " << at;
    in_chunk += piece.size();
    at += piece.size();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sinks, WriteWebMChunksPassThroughTest,
    ::testing::Values(
        WriterCase{"NoChunks", {}, 100, -1, "", 0},
        WriterCase{"WholeWrites", {"abc", "de", "fghij"}, 100, -1, "abcdefghij", 0},
        WriterCase{
            "PartialWritesContinued", {"abcdefg", "hijklmnop"}, 3, -1, "abcdefghijklmnop", 0},
        WriterCase{"EmptyChunkSkipped", {"ab", "", "cd"}, 1, -1, "abcd", 0},
        WriterCase{"FailOnFirstWrite", {"abc", "def", "ghi"}, 100, 0, "", 2},
        WriterCase{"FailInsideSecondChunk", {"abcd", "efgh", "ijkl"}, 2, 3, "abcdef", 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WriteWebMChunksPassThroughTest, DoneFiresOnlyAfterTheQueueIsClosed) {
  auto chunks = std::make_shared<OutputQueue>(1);
  ScriptedSink sink(100, -1);
  base::Signal done;
  std::thread writer([&] { EXPECT_TRUE(writeWebMChunks(*chunks, sink, std::nullopt, done)); });
  chunks->Push("one");
  chunks->Push("two");  // returns once "one" was taken, i.e. after it was written
  EXPECT_FALSE(done.Fired());
  chunks->Close();
  done.Wait();
  writer.join();
  EXPECT_EQ(sink.writes, (std::vector<std::string>{"one", "two"}));
}

TEST(FdSinkTest, FullDiskFails) {
  const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  FdSink sink(fd);
  const auto status = writeAll(sink, "chunk");
  ::close(fd);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(), "write: No space left on device");
}

// A file opened without truncation (`1<>old.webm`) still holds the old file's bytes past ours:
// End cuts them off at the furthest byte written, by Write or by WriteAt; a file appended to, or
// written from the middle, is not ours to cut.
struct EndCase {
  const char* name;
  int open_flags;
  off_t start;            // where the descriptor starts
  std::string write;      // by Write
  uint64_t patch_at;      // WriteAt of "P" there, when the sink can patch
  std::size_t want_size;  // of the file afterwards
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class FdSinkEndTest : public ::testing::TestWithParam<EndCase> {};

TEST_P(FdSinkEndTest, LeavesOnlyWhatWasWritten) {
  const EndCase& c = GetParam();
  const std::string path =
      (std::filesystem::temp_directory_path() / ("fd_sink_end_" + std::to_string(::getpid())))
          .string();
  { std::ofstream(path) << std::string(100, 'o'); }
  const int fd = ::open(path.c_str(), c.open_flags | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::lseek(fd, c.start, SEEK_SET), c.start);
  {
    FdSink sink(fd);
    const bool can_patch = sink.CanPatch();  // asked before the first write, as the writers do
    ASSERT_TRUE(writeAll(sink, c.write));
    if (can_patch) {
      ASSERT_TRUE(sink.WriteAt(c.patch_at, "P"));
    }
    EXPECT_TRUE(sink.End());
  }
  ::close(fd);
  EXPECT_EQ(std::filesystem::file_size(path), c.want_size);
  std::filesystem::remove(path);
}

INSTANTIATE_TEST_SUITE_P(
    Files, FdSinkEndTest,
    ::testing::Values(EndCase{"ShorterThanTheOldFile", O_RDWR, 0, std::string(10, 'n'), 3, 10},
                      EndCase{"PatchPastTheWrites", O_RDWR, 0, std::string(10, 'n'), 40, 41},
                      EndCase{"LongerThanTheOldFile", O_RDWR, 0, std::string(150, 'n'), 3, 150},
                      EndCase{"Appended", O_WRONLY | O_APPEND, 0, std::string(10, 'n'), 0, 110},
                      EndCase{"FromTheMiddle", O_RDWR, 50, std::string(10, 'n'), 0, 100}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FdSinkTest, NameSaysWhatTheOutputIs) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  EXPECT_EQ(FdSink(fds[1]).Name(), "descriptor " + std::to_string(fds[1]) + " (a pipe)");
  ::close(fds[0]);
  ::close(fds[1]);
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  EXPECT_EQ(FdSink(full).Name(), "descriptor " + std::to_string(full) + " (/dev/full)");
  ::close(full);
}

TEST(FdSinkTest, WritesThroughAPipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string big(1 << 20, 'w');  // larger than the pipe: written while being read
  std::string read_back;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) read_back.append(buf, n);
  });
  FdSink sink(fds[1]);
  EXPECT_TRUE(writeAll(sink, big).has_value());
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(read_back, big);
}

// Which outputs get a finished file: only a regular file written from its start.
struct PatchCase {
  const char* name;
  int flags;            // open(2) flags of a scratch file, or -1 for a pipe, -2 for /dev/null
  const char* earlier;  // its content before
  bool seek_to_end;     // its offset at the end of that content
  bool can_patch;
};

class FdSinkPatchTest : public ::testing::TestWithParam<PatchCase> {};

TEST_P(FdSinkPatchTest, PatchesOnlyAFileWrittenFromItsStart) {
  const PatchCase& c = GetParam();
  int fd = -1, other = -1;
  std::string path;
  if (c.flags == -1) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    fd = fds[1];
    other = fds[0];
  } else if (c.flags == -2) {
    fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  } else {
    path = (std::filesystem::temp_directory_path() / "qel-fdsink-XXXXXX").string();
    const int made = ::mkstemp(path.data());
    ASSERT_GE(made, 0);
    ASSERT_EQ(::write(made, c.earlier, std::strlen(c.earlier)),
              static_cast<ssize_t>(std::strlen(c.earlier)));
    ::close(made);
    fd = ::open(path.c_str(), c.flags | O_CLOEXEC);
    if (c.seek_to_end) ::lseek(fd, 0, SEEK_END);
  }
  ASSERT_GE(fd, 0);
  FdSink sink(fd);
  EXPECT_EQ(sink.CanPatch(), c.can_patch);
  if (c.can_patch) {
    ASSERT_TRUE(writeAll(sink, "0123456789"));
    ASSERT_TRUE(sink.WriteAt(2, "ab"));
    ASSERT_TRUE(writeAll(sink, "!"));  // still at the end
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "01ab456789!");
  }
  ::close(fd);
  if (other >= 0) ::close(other);
  if (!path.empty()) std::filesystem::remove(path);
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, FdSinkPatchTest,
    ::testing::Values(PatchCase{"NewFile", O_WRONLY | O_TRUNC, "", false, true},
                      PatchCase{"TruncatedFile", O_WRONLY | O_TRUNC, "old", false, true},
                      PatchCase{"AppendedFile", O_WRONLY | O_APPEND, "old", false, false},
                      PatchCase{"FileFromTheMiddle", O_WRONLY, "old", true, false},
                      PatchCase{"Pipe", -1, "", false, false},
                      PatchCase{"DevNull", -2, "", false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A sink in memory that may patch, failing every write from `fail_from` on.
class MemoryPatchSink : public ByteSink {
 public:
  MemoryPatchSink(bool can_patch, std::size_t fail_from = SIZE_MAX)
      : can_patch_(can_patch), fail_from_(fail_from) {}
  base::Result<std::size_t> Write(const char* data, std::size_t size) override {
    if (bytes.size() + size > fail_from_) return base::Fail("write: broken pipe");
    bytes.append(data, size);
    return size;
  }
  bool CanPatch() override { return can_patch_; }
  base::Status WriteAt(uint64_t offset, std::string_view patch) override {
    ++patches;
    if (offset + patch.size() > bytes.size()) return base::Fail("pwrite: past the end");
    bytes.replace(offset, patch.size(), patch);
    return base::Ok();
  }
  std::string bytes;
  int patches = 0;

 private:
  const bool can_patch_;
  const std::size_t fail_from_;
};

std::string recordedWebM() {
  std::ifstream in(QEL_WEBM_TESTDATA "/recorded_alpha.webm", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Whether the Segment (after the 36-byte EBML header of the recording) has a known size.
bool segmentSized(const std::string& webm) {
  return webm.size() > 44 && webm.compare(36, 4, "\x18\x53\x80\x67") == 0 &&
         webm.compare(40, 8, std::string("\x01\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 8)) != 0;
}

// The writer task's result.
base::Status writeRecording(MemoryPatchSink& sink, std::optional<double> frame_rate) {
  const std::string webm = recordedWebM();
  OutputQueue chunks(webm.size() / 4096 + 2);
  for (std::size_t at = 0; at < webm.size(); at += 4096) chunks.Push(webm.substr(at, 4096));
  chunks.Close();
  base::Signal done;
  auto written = writeWebMChunks(chunks, sink, frame_rate, done);
  EXPECT_TRUE(done.Fired());
  return written;
}

TEST(WriteWebMChunksTest, FinishesTheFileOnlyWhereTheSinkCanPatch) {
  MemoryPatchSink file(true), pipe(false);
  EXPECT_TRUE(writeRecording(file, 30.0));
  EXPECT_TRUE(writeRecording(pipe, 30.0));
  EXPECT_TRUE(segmentSized(file.bytes));
  EXPECT_GT(file.patches, 3);
  EXPECT_FALSE(segmentSized(pipe.bytes));
  EXPECT_EQ(pipe.patches, 0);
  // Without a frame rate and a file, the bytes are the browser's own.
  MemoryPatchSink as_is(false);
  EXPECT_TRUE(writeRecording(as_is, std::nullopt));
  EXPECT_TRUE(as_is.bytes == recordedWebM());
}

TEST(WriteWebMChunksTest, AFailedWriteStopsThePatchingToo) {
  MemoryPatchSink sink(true, 10000);
  EXPECT_FALSE(writeRecording(sink, 30.0)) << "the failed write is not the task's result";
  EXPECT_LE(sink.bytes.size(), 10000u);
  EXPECT_FALSE(segmentSized(sink.bytes));
  // Only Cluster sizes patched while the stream was written, never the header's.
  EXPECT_LE(sink.patches, 1);
}

// The page's coded frames, as the WebCodecs route hands them over, muxed by the writer task: every
// frame in a finished file, and a track that states the stream's own level (the coder's fixed
// codec strings say another), as mkvinfo and ffprobe read them.
class WriteCodedFramesTest : public ::testing::TestWithParam<Codec> {};

TEST_P(WriteCodedFramesTest, EveryFrameAndTheStreamsLevelInAFinishedFile) {
  mp4test::Recording recording = mp4test::LoadRecording(GetParam());
  ASSERT_FALSE(recording.chunks.empty());
  recording.track.codec_string = GetParam() == Codec::kVP9 ? "vp09.00.50.08" : "av01.0.08M.08";
  auto track = CompleteTrack(recording.track, recording.chunks.front());
  ASSERT_TRUE(track) << track.error().message();
  const auto shared = std::make_shared<const VideoTrack>(*track);
  auto budget = std::make_shared<base::ByteBudget>(kOutputBudgetBytes);
  OutputQueue chunks(recording.chunks.size() + 1);
  for (const EncodedChunk& chunk : recording.chunks) {
    budget->Add(chunk.data.size());
    ASSERT_TRUE(chunks.Push(CodedFrame{.track = shared, .chunk = chunk}));
  }
  chunks.Close();
  MemoryPatchSink file(true);
  base::Signal done;
  EXPECT_TRUE(writeWebMChunks(chunks, file, 30.0, done, budget));
  EXPECT_TRUE(done.Fired());
  EXPECT_EQ(budget->InTransit(), 0u);
  EXPECT_TRUE(segmentSized(file.bytes));

  qeltest::ScratchDir dir;
  const std::string path = dir.Write("out.webm", file.bytes);
  const auto packets =
      qeltest::RunTool({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v:0",
                        "-show_entries", "packet=pts", "-of", "csv=p=0", path});
  std::vector<std::string> pts;
  std::istringstream lines(packets.out);
  for (std::string line; std::getline(lines, line);) pts.push_back(line);
  ASSERT_EQ(pts.size(), recording.chunks.size());
  for (std::size_t i = 0; i < pts.size(); ++i) {
    EXPECT_EQ(std::stoll(pts[i]), std::llround(i * 1000.0 / 30)) << i;
  }
  const std::string info = qeltest::RunTool({"/usr/bin/mkvinfo", path}).out;
  EXPECT_NE(info.find("Default duration: 00:00:00.033333333"), std::string::npos) << info;
  std::string level;
  if (GetParam() == Codec::kVP9) {
    level = "vp09.00.10.08";  // 128x72 at 30: level 1
  } else {
    const auto probed = qeltest::RunTool({"/usr/bin/ffprobe", "-v", "error", "-show_entries",
                                          "stream=level", "-of", "csv=p=0", path});
    char name[24];
    std::snprintf(name, sizeof name, "av01.0.%02dM.08", std::stoi(probed.out));
    level = name;
  }
  EXPECT_NE(info.find("Codec name: " + level + "\n"), std::string::npos) << info;
}

// A coded frame larger than any element the WebM reader takes whole (64 MiB) still goes out as
// a frame, re-timed, in a finished file: the coded route does not read its frames back.
TEST(WriteCodedFrames, AFrameLargerThanTheReadersCapIsWrittenLikeAnyOther) {
  mp4test::Recording recording = mp4test::LoadRecording(Codec::kVP9);
  ASSERT_GE(recording.chunks.size(), 2u);
  auto track = CompleteTrack(recording.track, recording.chunks.front());
  ASSERT_TRUE(track) << track.error().message();
  const auto shared = std::make_shared<const VideoTrack>(*track);
  EncodedChunk large = recording.chunks[0];
  large.data.resize(ebml::kMaxElementSize + 1, '\x5A');
  large.timestamp_us = 0;
  EncodedChunk next = recording.chunks[1];
  next.timestamp_us = 50'000;  // re-timed to 33 ms at 30
  OutputQueue chunks(3);
  ASSERT_TRUE(chunks.Push(CodedFrame{.track = shared, .chunk = std::move(large)}));
  ASSERT_TRUE(chunks.Push(CodedFrame{.track = shared, .chunk = next}));
  chunks.Close();
  MemoryPatchSink file(true);
  base::Signal done;
  EXPECT_TRUE(writeWebMChunks(chunks, file, 30.0, done));
  EXPECT_TRUE(done.Fired());
  // A stream the writer gave up reading would have been passed on unfinished.
  EXPECT_TRUE(segmentSized(file.bytes));

  qeltest::ScratchDir dir;
  const std::string path = dir.Write("large.webm", file.bytes);
  file.bytes.clear();
  const auto packets =
      qeltest::RunTool({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v:0",
                        "-show_entries", "packet=pts,size", "-of", "csv=p=0", path});
  EXPECT_EQ(packets.out, std::to_string(0) + "," + std::to_string(ebml::kMaxElementSize + 1) +
                             "\n33," + std::to_string(next.data.size()) + "\n");
}

INSTANTIATE_TEST_SUITE_P(Codecs, WriteCodedFramesTest, ::testing::Values(Codec::kVP9, Codec::kAV1),
                         [](const auto& info) {
                           return std::string(info.param == Codec::kVP9 ? "VP9" : "AV1");
                         });

}  // namespace
}  // namespace encoder
