// Test support: a video played by headless Chromium (through the root wrapper) from a file://
// page, driven over DevTools and waited for in real time: its duration as the <video> reports it,
// and the frame it shows after a seek.
//
//   qeltest::Playback p = qeltest::PlayAndSeek(mp4_bytes, "video.mp4", 0.5);
//   ASSERT_TRUE(p.done) << p.page;
//   EXPECT_EQ(qeltest::ReadIndex(p.red, p.width, p.height), 15);
#ifndef TESTS_VIDEO_IN_BROWSER_H_
#define TESTS_VIDEO_IN_BROWSER_H_

#include <string>

namespace qeltest {

struct Playback {
  bool done = false;     // the page saw the metadata, the seek and the frame drawn
  std::string page;      // what the page and the browser said, for failure messages
  std::string duration;  // the <video>'s duration and currentTime after the seek, as it prints
  std::string seeked;    // them ("1", "0.5")
  int width = 0;
  int height = 0;
  // The red level of every pixel of the frame shown after the seek, row after row (a grey frame's
  // level).
  std::string red;
};

// Writes `video` as `name` (its extension tells the browser the type) beside a page that plays it,
// seeks to `seconds` and draws the frame shown.
Playback PlayAndSeek(const std::string& video, const std::string& name, double seconds);

}  // namespace qeltest

#endif  // TESTS_VIDEO_IN_BROWSER_H_
