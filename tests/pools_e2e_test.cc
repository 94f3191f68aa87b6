// Many encoders on one browser, and a browser behind a pool that routes only its browser-level
// endpoint: the real binary against a real browser that the test starts, directly or through a
// stand-in pool proxy (pool_proxy.h) that answers 404 to every page endpoint.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <boost/json/value.hpp>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "browser/hvx/conn.h"
#include "browser/hvx/testing/chromium.h"
#include "browser/hvx/testing/test_ca.h"
#include "tests/child_process.h"
#include "tests/indexed_frames.h"
#include "tests/pool_proxy.h"
#include "tests/process.h"

namespace qeltest {
namespace {

using namespace std::chrono_literals;

constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr char kFallbackLine[] = "webm encoder: page endpoint unavailable (";

std::vector<std::string> Frames(int count) {
  std::vector<std::string> frames;
  for (int i = 0; i < count; ++i) frames.push_back(IndexedPNG(kWidth, kHeight, i));
  return frames;
}

RunSpec EncodeOn(const std::string& ws_url, std::vector<std::string> env, int frames) {
  RunSpec spec;
  spec.argv = {EncoderBinary()};
  spec.env = {"QEL_BROWSER_WS_URL=" + ws_url};
  for (auto& e : env) spec.env.push_back(std::move(e));
  spec.input = Frames(frames);
  spec.timeout = 60s;
  return spec;
}

// How many hidden tabs (targets of type "other") the browser has.
int HiddenTabs(const std::string& ws_url) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
  auto conn = hvx::Conn::Dial(ctx, ws_url, {});
  if (!conn) {
    ADD_FAILURE() << conn.error().message();
    return -1;
  }
  boost::json::value result;
  auto got = (*conn)->Request(ctx, "Target.getTargets", nullptr, &result);
  (void)(*conn)->Close();
  cancel();
  if (!got) {
    ADD_FAILURE() << got.error().message();
    return -1;
  }
  int n = 0;
  for (const auto& info : result.at("targetInfos").as_array()) n += info.at("type") == "other";
  return n;
}

class PoolsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    auto browser = hvx::testing::Chromium::Start();
    ASSERT_TRUE(browser) << browser.error().message();
    browser_ = std::move(*browser);
  }
  std::unique_ptr<hvx::testing::Chromium> browser_;
};

// A pool that refuses the page endpoint: the encode falls back to a session, says so once, and
// is complete.
TEST_F(PoolsEndToEnd, PoolProxyRefusingThePageEndpointFallsBackToASession) {
  auto proxy = PoolProxy::Start(browser_->ws_url());
  ASSERT_TRUE(proxy) << proxy.error().message();
  RunResult r = qeltest::Run(EncodeOn((*proxy)->URL(), {}, 40));
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(CountOf(r.err, "\n"), 1) << r.err;
  EXPECT_EQ(CountOf(r.err, kFallbackLine), 1) << r.err;
  EXPECT_EQ(CountOf(r.err, "HTTP status 404"), 1) << r.err;
  EXPECT_EQ(DecodeIndices(r.out, kWidth, kHeight), Range(40));
  EXPECT_EQ((*proxy)->PageRequests(), 1);
  EXPECT_EQ((*proxy)->Forwarded(), 1);
}

// The same behind TLS, with a certificate of the test's own CA.
TEST_F(PoolsEndToEnd, PoolProxyOverTlsFallsBackToASession) {
  const ScratchDir scratch;
  ASSERT_FALSE(scratch.path().empty());
  const std::string& dir = scratch.path();
  auto ca = hvx::testing::TestCA::Make(dir, "qel pools test CA");
  ASSERT_TRUE(ca) << ca.error().message();
  auto cert = ca->Issue("127.0.0.1", "IP:127.0.0.1");
  ASSERT_TRUE(cert) << cert.error().message();
  auto proxy = PoolProxy::Start(
      browser_->ws_url(),
      {.cert_chain_file = cert->chain_file, .key_file = cert->key_file, .silent_pages = false});
  ASSERT_TRUE(proxy) << proxy.error().message();
  ASSERT_TRUE((*proxy)->URL().starts_with("wss://"));
  RunSpec spec = EncodeOn((*proxy)->URL(), {"SSL_CERT_FILE=" + ca->cert_file()}, 30);
  spec.remove_after = {dir};
  RunResult r = qeltest::Run(spec);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(CountOf(r.err, kFallbackLine), 1) << r.err;
  EXPECT_EQ(DecodeIndices(r.out, kWidth, kHeight), Range(30));
  EXPECT_EQ((*proxy)->PageRequests(), 1);
}

// A pool that takes the page endpoint's connection and never answers: the page endpoint gets half
// the set-up time, then the encoder records on a session. The other half is room enough for the
// rest of the set-up on a loaded machine.
TEST_F(PoolsEndToEnd, SilentPageEndpointFallsBackWithinTheDeadline) {
  auto proxy = PoolProxy::Start(browser_->ws_url(),
                                {.cert_chain_file = {}, .key_file = {}, .silent_pages = true});
  ASSERT_TRUE(proxy) << proxy.error().message();
  RunResult r = qeltest::Run(EncodeOn((*proxy)->URL(), {"QEL_CONNECT_TIMEOUT=16"}, 20));
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(CountOf(r.err, kFallbackLine), 1) << r.err;
  EXPECT_EQ(CountOf(r.err, "context deadline exceeded"), 1) << r.err;
  EXPECT_EQ(DecodeIndices(r.out, kWidth, kHeight), Range(20));
  EXPECT_EQ((*proxy)->PageRequests(), 1);
}

// QEL_BROWSER_SESSIONS=flatten never tries the page endpoint: the proxy sees the browser-level
// connection only, and nothing is logged.
TEST_F(PoolsEndToEnd, FlattenOpensNoPageConnection) {
  auto proxy = PoolProxy::Start(browser_->ws_url());
  ASSERT_TRUE(proxy) << proxy.error().message();
  RunResult r = qeltest::Run(EncodeOn((*proxy)->URL(), {"QEL_BROWSER_SESSIONS=flatten"}, 40));
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(DecodeIndices(r.out, kWidth, kHeight), Range(40));
  EXPECT_EQ((*proxy)->PageRequests(), 0);
  EXPECT_EQ((*proxy)->Forwarded(), 1);
  EXPECT_EQ(HiddenTabs(browser_->ws_url()), 0) << "the encoder closes its tab before it ends";
}

// QEL_BROWSER_SESSIONS=page behind the same pool: a set-up failure, no fallback.
TEST_F(PoolsEndToEnd, PageOnlyBehindThePoolFailsStartUp) {
  auto proxy = PoolProxy::Start(browser_->ws_url());
  ASSERT_TRUE(proxy) << proxy.error().message();
  RunResult r = qeltest::Run(EncodeOn((*proxy)->URL(), {"QEL_BROWSER_SESSIONS=page"}, 5));
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(CountOf(r.err, kFallbackLine), 0) << r.err;
}

// Eight encoders at once on one browser, half on their page endpoints and half on sessions, and
// a ninth killed mid-run: each of the eight has all its frames, in order.
TEST_F(PoolsEndToEnd, EightEncodersAtOnceAndOneKilled) {
  constexpr int kEncoders = 8;
  constexpr int kFrames = 150;
  std::vector<RunResult> results(kEncoders);
  std::vector<std::thread> runs;
  // Made once, before any encoder starts: made in each thread, on a small machine under a
  // sanitizer, they took longer than the victim's wait for its first output.
  const std::vector<std::string> frames = Frames(kFrames);

  auto victim = Child::Start(
      {.argv = {EncoderBinary()},
       .env = {"QEL_BROWSER_WS_URL=" + browser_->ws_url(), "QEL_BROWSER_SESSIONS=flatten"},
       .unset_env = {}});
  ASSERT_TRUE(victim) << victim.error().message();
  // Four times over, so that it is still recording when it is killed.
  std::thread victim_input([&child = **victim, &frames] {
    for (int round = 0; round < 4; ++round) {
      for (const auto& frame : frames) {
        if (!child.Write(frame)) return;
      }
    }
    child.CloseInput();
  });

  for (int i = 0; i < kEncoders; ++i) {
    runs.emplace_back([&, i] {
      RunSpec spec = EncodeOn(
          browser_->ws_url(),
          {i % 2 ? "QEL_BROWSER_SESSIONS=flatten" : "QEL_BROWSER_SESSIONS=page"}, 0);
      spec.input = frames;
      spec.timeout = 150s;  // nine encoders and a sanitizer on two cores take their time
      results[i] = qeltest::Run(spec);
    });
  }
  // Killed once its recording is under way, while the others record.
  EXPECT_GT((*victim)->WaitForOutput(1, 120s), 0u) << (*victim)->Errors();
  ASSERT_EQ(::kill((*victim)->pid(), SIGKILL), 0);
  const ChildExit killed = (*victim)->Wait(10s);
  victim_input.join();
  EXPECT_EQ(killed.term_signal, SIGKILL);

  for (auto& t : runs) t.join();
  for (int i = 0; i < kEncoders; ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(results[i].timed_out);
    EXPECT_EQ(results[i].exit_code, 0) << results[i].err;
    EXPECT_EQ(results[i].err, "");
    EXPECT_EQ(DecodeIndices(results[i].out, kWidth, kHeight), Range(kFrames));
  }
  // Each of the eight closed its tab. The killed one could not close its own; Chromium drops the
  // tabs a connection made when the connection goes, but that is the browser's doing.
  const int left = HiddenTabs(browser_->ws_url());
  EXPECT_LE(left, 1);
  std::cout << "hidden tabs left behind: " << left << "\n";
}

}  // namespace
}  // namespace qeltest
