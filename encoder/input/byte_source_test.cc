#include "encoder/input/byte_source.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "encoder/input/png_frame_stream.h"
#include "encoder/input/testing/fake_png.h"

namespace encoder {
namespace {

using testutil::FakePNG;

// The last chunk of every PNG.
const std::string kIEND("\0\0\0\0IEND\xAE\x42\x60\x82", 12);

class Pipe {
 public:
  Pipe() { EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0); }
  ~Pipe() {
    CloseWrite();
    ::close(fds_[0]);
  }
  int read_end() const { return fds_[0]; }
  void Write(const std::string& bytes) {
    ASSERT_EQ(::write(fds_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void CloseWrite() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
};

TEST(FdSourceTest, ReadsUntilTheEndWithAStopThatNeverCame) {
  Pipe pipe;
  auto stop = std::make_shared<ReadStop>();
  FdSource source(pipe.read_end(), stop);
  pipe.Write("abc");
  pipe.CloseWrite();
  char buffer[16];
  const auto piece = source.Read(buffer, sizeof buffer);
  EXPECT_EQ(piece.count, 3u);
  EXPECT_EQ(piece.state, ByteSource::State::kMore);
  EXPECT_EQ(source.Read(buffer, sizeof buffer).state, ByteSource::State::kEnd);
}

TEST(FdSourceTest, StopWinsOverWaitingData) {
  Pipe pipe;
  auto stop = std::make_shared<ReadStop>();
  FdSource source(pipe.read_end(), stop);
  pipe.Write("abc");
  stop->Stop();
  char buffer[16];
  for (int i = 0; i < 2; ++i) {
    const auto piece = source.Read(buffer, sizeof buffer);
    EXPECT_EQ(piece.count, 0u);
    EXPECT_EQ(piece.state, ByteSource::State::kStopped);
  }
}

TEST(FdSourceTest, StopWakesAReadThatWaits) {
  Pipe pipe;  // nothing is ever written, and the write end stays open
  auto stop = std::make_shared<ReadStop>();
  FdSource source(pipe.read_end(), stop);
  std::thread stopper([stop] { stop->Stop(); });
  char buffer[16];
  EXPECT_EQ(source.Read(buffer, sizeof buffer).state, ByteSource::State::kStopped);
  stopper.join();
}

// A stop hands on the images cut so far and the pending one only if its last bytes (the IEND
// chunk) were read.
TEST(FdSourceTest, SplitterAfterAStopKeepsOnlyWholeImages) {
  const std::string a = FakePNG(2, 2, 3000, 1) + kIEND;
  const std::string b = FakePNG(3, 3, 5000, 2) + kIEND;
  struct {
    std::string input;
    std::vector<std::string> want;
  } cases[] = {
      {a + b, {a, b}},
      {a + b.substr(0, 4000), {a}},
      {a + b.substr(0, b.size() - 1), {a}},
      {"junk", {}},
  };
  for (const auto& c : cases) {
    Pipe pipe;
    auto stop = std::make_shared<ReadStop>();
    auto images = splitPNGFrames(std::make_unique<FdSource>(pipe.read_end(), stop));
    pipe.Write(c.input);
    // The splitter has read everything once the images before the last one arrive; the last
    // needs the stop (or the end) to be cut.
    std::vector<std::string> got;
    if (c.want.size() > 1) got.push_back(*images->Pop());
    // Whatever of the input is still in the pipe is read before the stop: wait until it is.
    int waiting = 1;
    while (waiting > 0) {
      ASSERT_EQ(::ioctl(pipe.read_end(), FIONREAD, &waiting), 0);
      if (waiting > 0) std::this_thread::yield();
    }
    stop->Stop();
    while (auto image = images->Pop()) got.push_back(std::move(*image));
    ASSERT_EQ(got.size(), c.want.size()) << c.input.size() << " bytes";
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i] == c.want[i]) << i;
  }
}

}  // namespace
}  // namespace encoder
