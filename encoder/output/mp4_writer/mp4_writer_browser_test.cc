// The writer's finished files in headless Chromium, from a file:// page: the duration, and a seek
// to 0.5 s that shows frame 15 (a frame between key frames). The frames are flat greys whose level
// tells their index (test_chunks.h).
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "encoder/output/mp4_writer/mp4_writer.h"
#include "encoder/output/mp4_writer/test_chunks.h"
#include "tests/video_in_browser.h"

namespace encoder {
namespace {

class MemoryOutput : public Mp4Output {
 public:
  base::Status Append(std::string_view bytes) override {
    bytes_.append(bytes);
    return base::Ok();
  }
  base::Status WriteAt(uint64_t offset, std::string_view bytes) override {
    if (offset + bytes.size() > bytes_.size()) bytes_.resize(offset + bytes.size());
    bytes_.replace(offset, bytes.size(), bytes);
    return base::Ok();
  }
  std::string bytes_;
};

class Mp4WriterBrowserTest : public ::testing::TestWithParam<Codec> {};

TEST_P(Mp4WriterBrowserTest, PlaysAndSeeksToTheRightFrame) {
  mp4test::Recording r = mp4test::LoadRecording(GetParam(), mp4test::Fixture::kGreyIndexed);
  ASSERT_EQ(r.chunks.size(), 30u);
  MemoryOutput out;
  Mp4Writer writer({.frame_rate = 30, .finish = true}, out);
  ASSERT_TRUE(writer.Start(r.track));
  for (const auto& chunk : r.chunks) ASSERT_TRUE(writer.Add(chunk));
  ASSERT_TRUE(writer.Finish());

  const qeltest::Playback played = qeltest::PlayAndSeek(out.bytes_, "video.mp4", 0.5);
  ASSERT_TRUE(played.done) << played.page;
  EXPECT_EQ(played.duration, "1");
  EXPECT_EQ(played.seeked, "0.5");
  // Frame i has luma 16 + 7i, which limited-range RGB shows as red (7i) * 255 / 219.
  const double level = static_cast<unsigned char>(
      played.red[static_cast<std::size_t>(played.height / 2) * played.width + played.width / 2]);
  EXPECT_EQ(std::lround(level * 219 / 255 / 7), 15) << level;
}

INSTANTIATE_TEST_SUITE_P(Codecs, Mp4WriterBrowserTest, ::testing::Values(Codec::kH264, Codec::kVP9),
                         [](const auto& info) {
                           return std::string(info.param == Codec::kH264 ? "h264" : "vp9");
                         });

}  // namespace
}  // namespace encoder
