// The frame feed with the real browser and the real qel_encoder binary: frames reach the page over
// loopback HTTP, for a private browser and for one named by QEL_BROWSER_WS_URL, and come out every
// one, in order; QEL_FRAME_FEED=devtools keeps them on the DevTools connection; a page that cannot
// reach the feed falls back to data URLs with one warning and loses nothing, and so does one whose
// feed goes away mid-run while it pulls.
//
// The page is kept from the feed without any hook in the encoder: the browser is started behind a
// proxy that refuses every connection, with loopback taken out of the proxy's bypass list.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "browser/hvx/testing/chromium.h"
#include "tests/breaking_http_proxy.h"
#include "tests/delay_proxy.h"
#include "tests/indexed_frames.h"
#include "tests/process.h"

namespace qeltest {
namespace {

using namespace std::chrono_literals;

constexpr auto kPace = 40ms;
constexpr int kFrames = 30;
constexpr char kProbeWarning[] = "webm recorder: the page cannot reach the frame feed (";

std::vector<std::string> Frames(int width, int height) {
  std::vector<std::string> frames;
  for (int i = 0; i < kFrames; ++i) frames.push_back(IndexedPNG(width, height, i));
  return frames;
}

std::vector<int> AllIndices() {
  std::vector<int> v;
  for (int i = 0; i < kFrames; ++i) v.push_back(i);
  return v;
}

// A TCP port on 127.0.0.1 that refuses connections for as long as the object lives: bound, never
// listening, so nobody else gets it.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
    }
  }
  ~RefusingPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A browser start script in `dir` that puts every request, loopback too, through the proxy at
// `proxy_port`; DevTools is not affected.
std::string WrapperBehindDeadProxy(const std::string& dir, int proxy_port) {
  const std::string path = dir + "/browser-behind-dead-proxy";
  std::ofstream script(path);
  script << "#!/bin/sh\nexec '" << BrowserWrapper()
         << "' --proxy-server=http://127.0.0.1:" << proxy_port
         << " '--proxy-bypass-list=<-loopback>' \"$@\"\n";
  script.close();
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

RunResult Encode(RunSpec spec) {
  spec.input_interval = kPace;
  RunResult r = Run(spec);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r;
}

struct Case {
  const char* name;
  int width;
  int height;
  bool private_browser;  // else a browser started by the test, named by QEL_BROWSER_WS_URL
};

class FrameFeedEndToEnd : public testing::TestWithParam<Case> {};

TEST_P(FrameFeedEndToEnd, EveryFrameComesOutInOrder) {
  const Case& c = GetParam();
  RunSpec spec = EncoderSpec(Frames(c.width, c.height));
  std::unique_ptr<hvx::testing::Chromium> browser;
  if (!c.private_browser) {
    auto started = hvx::testing::Chromium::Start();
    ASSERT_TRUE(started.has_value()) << started.error().message();
    browser = std::move(*started);
    spec.unset_env.clear();
    spec.env.push_back("QEL_BROWSER_WS_URL=" + browser->ws_url());
  }
  RunResult r = Encode(spec);
  // No warning: the page reached the feed and kept to it.
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(DecodeIndices(r.out, c.width, c.height), AllIndices());
}

INSTANTIATE_TEST_SUITE_P(Browsers, FrameFeedEndToEnd,
                         testing::Values(Case{"Private640x480", 640, 480, true},
                                         Case{"Private1280x720", 1280, 720, true},
                                         Case{"Loopback640x480", 640, 480, false},
                                         Case{"Loopback1280x720", 1280, 720, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The coder's page pulls the frames from the feed itself: every frame comes out in order at
// exactly i/30, and what the encoder sends over DevTools does not grow with the frames (a call
// per frame, even with a feed URL, is a few hundred bytes). The DevTools connection goes through
// a proxy that only counts it.
TEST(FrameFeedPull, EveryFrameInOrderAtExactlyIOverTheRateWithNoCallPerFrame) {
  auto browser = hvx::testing::Chromium::Start();
  ASSERT_TRUE(browser.has_value()) << browser.error().message();
  auto url = boost::urls::parse_uri((*browser)->ws_url());
  ASSERT_TRUE(url.has_value()) << (*browser)->ws_url();
  constexpr int kWidth = 320;
  constexpr int kHeight = 240;
  std::vector<std::uint64_t> sent;  // bytes to DevTools, for each run
  for (const int frames : {10, 130}) {
    auto proxy = DelayProxy::Start("127.0.0.1", url->port_number(), std::chrono::microseconds(0));
    ASSERT_TRUE(proxy.has_value()) << proxy.error().message();
    std::vector<std::string> pngs;
    for (int i = 0; i < frames; ++i) pngs.push_back(IndexedPNG(kWidth, kHeight, i));
    RunSpec spec = EncoderSpec(std::move(pngs));
    spec.unset_env.clear();
    spec.env.push_back("QEL_BROWSER_WS_URL=ws://127.0.0.1:" + std::to_string((*proxy)->Port()) +
                       std::string(url->encoded_path()));
    spec.env.push_back("QEL_FRAME_RATE=30");
    spec.env.push_back("QEL_RECORDER=webcodecs");
    // One segment, one tab: the set-up is sent once in either run.
    spec.env.push_back("QEL_SEGMENT_FRAMES=100000");
    const RunResult r = qeltest::Run(spec);
    ASSERT_FALSE(r.timed_out);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(DecodeIndices(r.out, kWidth, kHeight), Range(frames));
    const auto packets = Packets("-", r.out);
    ASSERT_EQ(packets.size(), static_cast<std::size_t>(frames));
    for (int i = 0; i < frames; ++i) {
      EXPECT_NEAR(packets[i].first, i / 30.0, 0.0005) << "frame " << i;
    }
    sent.push_back((*proxy)->ClientBytes());
  }
  // 120 frames more: well under a call's worth of bytes each.
  EXPECT_LT(sent[1], sent[0] + 120 * 40) << sent[0] << " then " << sent[1];
}

// Frames decoded in our process and pulled as their planes: an odd size, and an image in the
// middle that no decoder can read (the frame before fills its slot, said once by the page), in
// both containers: every frame in order at exactly i/30, and the file's colour, in the container
// and in the coded stream, says BT.709 at video range.
struct DecodedCase {
  const char* name;
  int width, height;
  int broken;  // the frame whose image data is broken, or -1
  const char* container;
  const char* codec;
  const char* decode;  // QEL_FRAME_DECODE: our process, or the page converting on its own
};

class DecodedFrames : public testing::TestWithParam<DecodedCase> {};

TEST_P(DecodedFrames, EveryFrameAtExactlyIOverTheRateTaggedVideoRange) {
  const DecodedCase& c = GetParam();
  std::vector<std::string> pngs = Frames(c.width, c.height);
  if (c.broken >= 0) {
    std::string& png = pngs[c.broken];
    for (std::size_t i = png.find("IDAT") + 10; i + 16 < png.size(); ++i) png[i] ^= 0x5A;
  }
  RunSpec spec = EncoderSpec(std::move(pngs));
  spec.env.insert(
      spec.env.end(),
      {"QEL_FRAME_RATE=30", "QEL_RECORDER=webcodecs", std::string("QEL_CONTAINER=") + c.container,
       std::string("QEL_CODEC=") + c.codec, std::string("QEL_FRAME_DECODE=") + c.decode});
  const RunResult r = qeltest::Run(spec);
  ASSERT_FALSE(r.timed_out);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<int> want = AllIndices();
  if (c.broken >= 0) {
    want[c.broken] = c.broken - 1;
    const std::string said =
        "webm recorder: page: frame " + std::to_string(c.broken) + ": image could not be decoded\n";
    EXPECT_NE(r.err.find(said), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("webm recorder: "), r.err.rfind("webm recorder: ")) << r.err;
  } else {
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(DecodeIndices(r.out, c.width, c.height), want);
  const auto packets = Packets("-", r.out);
  ASSERT_EQ(packets.size(), static_cast<std::size_t>(kFrames));
  for (int i = 0; i < kFrames; ++i) EXPECT_NEAR(packets[i].first, i / 30.0, 0.0005) << i;
  // The container's tags, then the coded stream's own (ffmpeg reads them from the bitstream when
  // the container is told to say nothing).
  const RunResult tags =
      RunTool({"/usr/bin/ffprobe", "-v", "error", "-show_entries",
               "stream=width,height,color_range,color_space,color_transfer,color_primaries", "-of",
               "csv=p=0", "-"},
              r.out);
  EXPECT_EQ(tags.out,
            std::to_string(c.width) + "," + std::to_string(c.height) + ",tv,bt709,bt709,bt709\n");
  const RunResult coded = RunTool({"/usr/bin/ffmpeg", "-v", "trace", "-i", "-", "-c", "copy",
                                   "-bsf:v", "trace_headers", "-frames:v", "1", "-f", "null", "-"},
                                  r.out);
  const std::string& trace = coded.err;
  if (std::string(c.codec) == "vp9") {
    EXPECT_NE(trace.find("color_space                                               010 = 2"),
              std::string::npos);
    EXPECT_NE(trace.find("color_range                                                 0 = 0"),
              std::string::npos);
  } else {
    EXPECT_NE(trace.find("video_full_range_flag                                       0 = 0"),
              std::string::npos);
    for (const char* field :
         {"colour_primaries  ", "transfer_characteristics  ", "matrix_coefficients  "}) {
      const std::size_t at = trace.find(field);
      ASSERT_NE(at, std::string::npos) << field;
      EXPECT_EQ(trace.substr(trace.find('=', at), 4), "= 1\n") << field;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DecodedFrames,
    testing::Values(DecodedCase{"OddSizeWebM", 321, 241, -1, "webm", "vp9", "encoder"},
                    DecodedCase{"BrokenInTheMiddleMP4", 320, 240, 7, "mp4", "h264", "encoder"},
                    DecodedCase{"OddSizeWebMByThePage", 321, 241, -1, "webm", "vp9", "browser"},
                    DecodedCase{"BrokenInTheMiddleMP4ByThePage", 320, 240, 7, "mp4", "h264",
                                "browser"}),
    [](const testing::TestParamInfo<DecodedCase>& info) { return std::string(info.param.name); });

// A page that cannot reach the feed: the probe fails, the run says so once and sends data URLs.
// With QEL_FRAME_FEED=devtools the same browser never tries the feed, so nothing is said. With
// parallel recording every segment's tab would probe: the browser is probed once and the
// fall-back said once for the run.
struct ProxyCase {
  const char* name;
  const char* frame_feed;  // QEL_FRAME_FEED's value, or null for unset
  bool warns;
  bool parallel = false;  // QEL_PARALLEL=4 in segments of 5 frames: six segments
};

class FrameFeedUnreachable : public testing::TestWithParam<ProxyCase> {};

TEST_P(FrameFeedUnreachable, EveryFrameStillComesOut) {
  const ProxyCase& c = GetParam();
  RefusingPort proxy;
  ASSERT_NE(proxy.port(), 0);
  RunSpec spec = EncoderSpec(Frames(320, 240));
  const std::string tmpdir = spec.remove_after.at(0);
  spec.env.push_back("ORVANE_PATH=" + WrapperBehindDeadProxy(tmpdir, proxy.port()));
  if (c.frame_feed) spec.env.push_back(std::string("QEL_FRAME_FEED=") + c.frame_feed);
  if (c.parallel) {
    spec.env.insert(spec.env.end(),
                    {"QEL_PARALLEL=4", "QEL_SEGMENT_FRAMES=5", "QEL_FRAME_RATE=30"});
  }
  RunResult r = Encode(spec);
  std::size_t warnings = 0;
  for (auto at = r.err.find(kProbeWarning); at != std::string::npos;
       at = r.err.find(kProbeWarning, at + 1)) {
    ++warnings;
  }
  EXPECT_EQ(warnings, c.warns ? 1u : 0u) << r.err;
  if (!c.warns) {
    EXPECT_EQ(r.err, "");
  }
  // Only that warning: no frame call failed, no fetch failed mid-run.
  EXPECT_EQ(r.err.find("failed"), std::string::npos) << r.err;
  EXPECT_EQ(DecodeIndices(r.out, 320, 240), AllIndices());
}

INSTANTIATE_TEST_SUITE_P(Routes, FrameFeedUnreachable,
                         testing::Values(ProxyCase{"Automatic", nullptr, true},
                                         ProxyCase{"ForcedFeed", "http", true},
                                         ProxyCase{"DevTools", "devtools", false},
                                         ProxyCase{"ParallelSegments", nullptr, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The page pulls its frames and the feed goes away mid-run: the fetch of frame 20 fails (the
// proxy drops it unanswered). That frame and the rest come as data URLs, said once, and every
// frame comes out in order, each at exactly i/30.
TEST(FrameFeedPull, AFetchThatFailsMidRunFallsBackOnceLosingNothing) {
  constexpr int kWidth = 320;
  constexpr int kHeight = 240;
  constexpr int kRunFrames = 60;
  auto proxy = BreakingHttpProxy::Start(20);
  ASSERT_TRUE(proxy.has_value()) << proxy.error().message();
  std::vector<std::string> pngs;
  for (int i = 0; i < kRunFrames; ++i) pngs.push_back(IndexedPNG(kWidth, kHeight, i));
  RunSpec spec = EncoderSpec(std::move(pngs));
  spec.env.push_back("ORVANE_PATH=" +
                     WrapperBehindDeadProxy(spec.remove_after.at(0), (*proxy)->Port()));
  spec.env.insert(spec.env.end(), {"QEL_FRAME_RATE=30", "QEL_RECORDER=webcodecs"});
  const RunResult r = qeltest::Run(spec);
  ASSERT_FALSE(r.timed_out);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_GE((*proxy)->Dropped(), 1);
  EXPECT_EQ(CountOf(r.err, "webm recorder: the page failed to fetch frame 20 from the frame feed"),
            1)
      << r.err;
  EXPECT_EQ(CountOf(r.err, "\n"), 1) << r.err;
  EXPECT_EQ(DecodeIndices(r.out, kWidth, kHeight), Range(kRunFrames));
  const auto packets = Packets("-", r.out);
  ASSERT_EQ(packets.size(), static_cast<std::size_t>(kRunFrames));
  for (int i = 0; i < kRunFrames; ++i) {
    EXPECT_NEAR(packets[i].first, i / 30.0, 0.0005) << "frame " << i;
  }
}

TEST(FrameFeedSetting, BadValueEndsStartUpWithStatusOne) {
  RunSpec spec = EncoderSpec(Frames(320, 240));
  spec.env.push_back("QEL_FRAME_FEED=websocket");
  RunResult r = qeltest::Run(spec);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("QEL_FRAME_FEED=\"websocket\""), std::string::npos) << r.err;
}

}  // namespace
}  // namespace qeltest
