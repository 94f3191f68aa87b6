// A far browser: the real binary against a real browser behind a delay proxy (delay_proxy.h) that
// makes a 20 ms round trip, frames as data URLs over DevTools, as a browser on another host gets
// them. Every frame comes out, in order, at exactly i/30. How fast is the bench's to show
// (scripts/bench --far), not a timed test's.
#include <gtest/gtest.h>

#include <boost/url/parse.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "browser/hvx/testing/chromium.h"
#include "tests/delay_proxy.h"
#include "tests/indexed_frames.h"
#include "tests/process.h"

namespace qeltest {
namespace {

using namespace std::chrono_literals;

constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr int kFrames = 60;

TEST(FarBrowserEndToEnd, EveryFrameInOrderAtExactlyIOverTheRateThroughATwentyMsLink) {
  auto browser = hvx::testing::Chromium::Start();
  ASSERT_TRUE(browser.has_value()) << browser.error().message();
  auto url = boost::urls::parse_uri((*browser)->ws_url());
  ASSERT_TRUE(url.has_value()) << (*browser)->ws_url();
  auto proxy = DelayProxy::Start("127.0.0.1", url->port_number(), 10ms);
  ASSERT_TRUE(proxy.has_value()) << proxy.error().message();

  std::vector<std::string> frames;
  for (int i = 0; i < kFrames; ++i) frames.push_back(IndexedPNG(kWidth, kHeight, i));
  RunSpec spec = EncoderSpec(std::move(frames));
  spec.unset_env.clear();
  spec.env.push_back("QEL_BROWSER_WS_URL=ws://127.0.0.1:" + std::to_string((*proxy)->Port()) +
                     std::string(url->encoded_path()));
  spec.env.push_back("QEL_FRAME_FEED=devtools");
  spec.env.push_back("QEL_FRAME_RATE=30");
  spec.timeout = 120s;
  const RunResult r = qeltest::Run(spec);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_GE((*proxy)->Connections(), 1);
  EXPECT_EQ(DecodeIndices(r.out, kWidth, kHeight), Range(kFrames));
  const auto packets = Packets("-", r.out);
  ASSERT_EQ(packets.size(), std::size_t{kFrames});
  for (int i = 0; i < kFrames; ++i) {
    EXPECT_NEAR(packets[i].first, i / 30.0, 0.0005) << "frame " << i;
  }
}

}  // namespace
}  // namespace qeltest
