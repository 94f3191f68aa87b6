// The writer's finished files in headless Chromium, from a file:// page: the duration, and a seek
// to 0.5 s that shows frame 15 (a frame between key frames). The frames are flat greys whose level
// tells their index (test_chunks.h).
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>

#include "encoder/output/mp4_writer/mp4_writer.h"
#include "encoder/output/mp4_writer/test_chunks.h"
#include "tests/process.h"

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

// Seeks to 0.5 s, draws the frame shown and reads its middle pixel's red level.
constexpr char kSeekPage[] = R"(<!doctype html><body>
<video id="v" src="video.mp4" muted preload="auto"></video><pre id="r">waiting</pre>
<script>
const v = document.getElementById('v'), r = document.getElementById('r');
v.onerror = () => { r.textContent = 'error ' + (v.error && v.error.message); };
v.onloadedmetadata = () => { r.textContent = 'duration=' + v.duration; v.currentTime = 0.5; };
v.onseeked = () => {
  const c = document.createElement('canvas'); c.width = v.videoWidth; c.height = v.videoHeight;
  const g = c.getContext('2d'); g.drawImage(v, 0, 0);
  const red = g.getImageData(c.width / 2, c.height / 2, 1, 1).data[0];
  r.textContent = 'duration=' + v.duration + ' seeked=' + v.currentTime + ' red=' + red + ' done';
};
</script></body>
)";

class Mp4WriterBrowserTest : public ::testing::TestWithParam<Codec> {};

TEST_P(Mp4WriterBrowserTest, PlaysAndSeeksToTheRightFrame) {
  mp4test::Recording r = mp4test::LoadRecording(GetParam(), mp4test::Fixture::kGreyIndexed);
  ASSERT_EQ(r.chunks.size(), 30u);
  MemoryOutput out;
  Mp4Writer writer({.frame_rate = 30, .finish = true}, out);
  ASSERT_TRUE(writer.Start(r.track));
  for (const auto& chunk : r.chunks) ASSERT_TRUE(writer.Add(chunk));
  ASSERT_TRUE(writer.Finish());

  qeltest::ScratchDir scratch;
  scratch.Write("video.mp4", out.bytes_);
  scratch.Write("page.html", kSeekPage);
  qeltest::RunResult run = qeltest::RunTool(
      {qeltest::BrowserWrapper(), "--headless", "--user-data-dir=" + scratch.File("profile"),
       "--allow-file-access-from-files", "--virtual-time-budget=10000", "--dump-dom",
       "file://" + scratch.File("page.html")});
  const auto at = run.out.find("<pre id=\"r\">duration=");
  ASSERT_NE(at, std::string::npos) << run.out << run.err;
  std::istringstream fields(run.out.substr(at + 12));
  std::string duration, seeked, red, done;
  fields >> duration >> seeked >> red >> done;
  ASSERT_EQ(done.substr(0, 4), "done") << run.out;
  EXPECT_EQ(duration, "duration=1");
  EXPECT_EQ(seeked, "seeked=0.5");
  // Frame i has luma 16 + 7i, which limited-range RGB shows as red (7i) * 255 / 219.
  const double level = std::stod(red.substr(red.find('=') + 1));
  EXPECT_EQ(std::lround(level * 219 / 255 / 7), 15) << red;
}

INSTANTIATE_TEST_SUITE_P(Codecs, Mp4WriterBrowserTest, ::testing::Values(Codec::kH264, Codec::kVP9),
                         [](const auto& info) {
                           return std::string(info.param == Codec::kH264 ? "h264" : "vp9");
                         });

}  // namespace
}  // namespace encoder
