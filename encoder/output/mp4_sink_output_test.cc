/*
 * Writes a made-up video through SinkMp4Output onto a temporary file and checks where the index
 * ends up. writeVideo drives Mp4Writer through Start, Add and Finish, and MemoryOutput supplies
 * the reference bytes for the case that moves frames. The other cases take reading away, by
 * passing no descriptor or a pipe.
 */
#include "encoder/output/mp4_sink_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace encoder {
namespace {

class MemoryOutput : public Mp4Output {
 public:
  base::Status Append(std::string_view bytes) override {
    bytes_.append(bytes);
    return base::Ok();
  }
  base::Status WriteAt(uint64_t offset, std::string_view bytes) override {
    // Grows as a file does when written past its end, which happens when moveFrames shifts the
    // last block forward.
    if (offset + bytes.size() > bytes_.size()) bytes_.resize(offset + bytes.size());
    bytes_.replace(offset, bytes.size(), bytes);
    return base::Ok();
  }
  base::Result<std::size_t> ReadAt(uint64_t offset, char* data, std::size_t size) override {
    // `offset` must not be past the end, or the unsigned subtraction wraps.
    std::size_t n = std::min<std::size_t>(size, bytes_.size() - offset);
    bytes_.copy(data, n, offset);
    return n;
  }
  std::string bytes_;
};

// 90 frames of made-up bytes, a key frame every 30, through `output`; whether it was fast start.
bool writeVideo(Mp4Output& output, uint64_t reserve) {
  Mp4Writer writer({.frame_rate = 30, .finish = true, .moov_reserve = reserve}, output);
  VideoTrack track{.codec = Codec::kVP9,
                   .codec_string = "vp09.00.10.08",
                   .width = 64,
                   .height = 48,
                   .description = {}};
  EXPECT_TRUE(writer.Start(track));
  for (int i = 0; i < 90; ++i) {
    // Sizes run from 500 to 589 bytes and each frame has its own fill byte, so a frame that is
    // moved wrongly shows up in a byte comparison.
    EXPECT_TRUE(
        writer.Add({.data = std::string(500 + i, static_cast<char>(i)), .key = i % 30 == 0}));
  }
  EXPECT_TRUE(writer.Finish());
  return writer.fast_start();
}

class SinkMp4OutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run at the same time off each other's file.
    path_ = std::filesystem::temp_directory_path() /
            ("mp4_sink_output_test." + std::to_string(::getpid()) + "." +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  void TearDown() override { std::filesystem::remove(path_); }
  std::string contents() const {
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::filesystem::path path_;
};

TEST_F(SinkMp4OutputTest, MovesFramesInAFileOpenForWritingOnly) {
  // As the shell opens `> out.mp4`; no space held, so every frame is read back and moved.
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  FdSink sink(fd);
  ASSERT_TRUE(sink.CanPatch());
  {
    SinkMp4Output output(sink, fd);
    // With no reserve, the only room is that of the empty first moov. The full index outgrows it,
    // so finishing has to read the frames back and shift them.
    EXPECT_TRUE(writeVideo(output, 0));
  }
  ::close(fd);
  MemoryOutput memory;
  EXPECT_TRUE(writeVideo(memory, 0));
  EXPECT_EQ(contents(), memory.bytes_);
}

TEST_F(SinkMp4OutputTest, WithoutReadingTheIndexGoesLast) {
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  FdSink sink(fd);
  {
    SinkMp4Output output(sink, /*fd=*/-1);
    // With -1 the one-byte probe read in finishFile fails, so the index is written after the
    // frames and the first moov is turned into free space.
    EXPECT_FALSE(writeVideo(output, 0));
  }
  ::close(fd);
  std::string file = contents();
  ASSERT_GT(file.size(), 1000u);
  EXPECT_EQ(file.rfind("moov"), file.find("moov", 40));  // one moov, after the frames
  EXPECT_GT(file.find("moov", 40), file.find("mdat"));
}

TEST(SinkMp4OutputPipeTest, PipeCannotBeReadBack) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  FdSink sink(fds[1]);
  SinkMp4Output output(sink, fds[1]);
  char byte = 0;
  // The regular-file check fails before any read, so the call returns although the pipe is empty.
  EXPECT_FALSE(output.ReadAt(0, &byte, 1));
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace encoder
