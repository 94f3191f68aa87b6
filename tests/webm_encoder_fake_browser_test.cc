// The encoder's set-up and failure paths, with the real qel_encoder binary against a scripted fake
// DevTools browser (QEL_BROWSER_WS_URL points at it). The fake answers like Chromium unless a test
// scripts otherwise; the page's chunks are whatever bytes a test sends through the binding.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <mutex>
#include <string>
#include <vector>

#include "browser/hvx/testing/fake_devtools_server.h"
#include "encoder/base64.h"
#include "encoder/recorder_script.h"
#include "tests/indexed_frames.h"
#include "tests/process.h"

namespace qeltest {
namespace {

using namespace std::chrono_literals;
using hvx::testing::FakeDevToolsServer;
using hvx::testing::FakeReply;
using hvx::testing::FakeRequest;
using hvx::testing::FakeSession;

constexpr const char* kAddFrame = encoder::kAddFrameFunction;
constexpr const char* kStop = encoder::kStopFunction;
// These tests follow the DevTools route of the frames: a fake browser is on loopback, which would
// otherwise choose the frame feed.
constexpr char kDataURLRoute[] = "QEL_FRAME_FEED=devtools";

FakeReply Undefined() {
  return FakeReply::Result(boost::json::parse(R"({"result":{"type":"undefined"}})"));
}

// Sends one binding call of the page, as Chromium reports it.
void SendBinding(FakeSession& page, std::string_view payload,
                 std::string_view name = "sendWebMChunk") {
  page.SendEvent(
      "Runtime.bindingCalled",
      boost::json::object{{"name", name}, {"payload", payload}, {"executionContextId", 1}});
}

std::string Chunk(std::string_view bytes, bool done = false) {
  std::string b64;
  encoder::AppendBase64(bytes, b64);
  return R"({"data":")" + b64 + R"(","done":)" + (done ? "true" : "false") + "}";
}

std::string FunctionOf(const FakeRequest& request) {
  if (!request.params.is_object()) return "";
  const auto* f = request.params.as_object().if_contains("functionDeclaration");
  return f && f->is_string() ? std::string(f->as_string()) : "";
}

class FakeBrowserTest : public testing::Test {
 protected:
  void SetUp() override {
    auto server = FakeDevToolsServer::Start();
    ASSERT_TRUE(server.has_value()) << server.error().message();
    server_ = std::move(*server);
    Answer("Target.createTarget", R"({"targetId":"T1"})");
    Answer("Runtime.evaluate", R"({"result":{"type":"object","objectId":"ctl"}})");
    // A page that finishes at once when asked to stop: its last message says done.
    server_->Handle("Runtime.callFunctionOn", [](FakeSession& session, const FakeRequest& r) {
      if (FunctionOf(r) == kStop) SendBinding(session, R"({"done":true})");
      return Undefined();
    });
  }

  void Answer(const std::string& method, const char* result) {
    server_->Handle(method, [value = boost::json::parse(result)](FakeSession&, const FakeRequest&) {
      return FakeReply::Result(value);
    });
  }

  RunResult Encode(std::vector<std::string> frames, std::chrono::seconds timeout = 25s) {
    RunSpec spec;
    spec.argv = {EncoderBinary()};
    spec.env = {"QEL_BROWSER_WS_URL=" + server_->URL(), kDataURLRoute};
    spec.input = std::move(frames);
    spec.timeout = timeout;
    RunResult r = qeltest::Run(spec);
    EXPECT_FALSE(r.timed_out);
    return r;
  }

  // The methods requested on connection `session` (0: the browser's, 1: the tab's), in order.
  std::vector<std::string> Methods(int session) const {
    std::vector<std::string> methods;
    for (const auto& m : server_->Messages()) {
      if (m.session != session) continue;
      auto v = boost::json::parse(m.text);
      methods.emplace_back(v.at("method").as_string());
    }
    return methods;
  }
  int Count(int session, std::string_view method) const {
    int n = 0;
    for (const auto& m : Methods(session)) n += m == method;
    return n;
  }

  std::unique_ptr<FakeDevToolsServer> server_;
};

std::vector<std::string> SomeFrames(int n) {
  std::vector<std::string> frames;
  for (int i = 0; i < n; ++i) frames.push_back(IndexedPNG(64, 48, i));
  return frames;
}

int CountLines(const std::string& text, std::string_view needle) {
  int n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    ++n;
  return n;
}

TEST_F(FakeBrowserTest, SetUpTalksToBrowserAndTabInOrder) {
  RunResult r = Encode(SomeFrames(3));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto page_methods = Methods(1);
  if (!page_methods.empty() && page_methods.back() == "Runtime.releaseObject") {
    page_methods.pop_back();
  }
  EXPECT_EQ(page_methods,
            (std::vector<std::string>{"Runtime.enable", "Runtime.addBinding", "Runtime.evaluate",
                                      "Runtime.callFunctionOn", "Runtime.callFunctionOn",
                                      "Runtime.callFunctionOn", "Runtime.callFunctionOn"}))
      << "the release may or may not come before the process ends, nothing else";
  const auto handshakes = server_->Handshakes();
  ASSERT_EQ(handshakes.size(), 2u);
  EXPECT_EQ(handshakes[1].target, "/devtools/page/T1");
  const auto first = boost::json::parse(server_->Messages()[0].text);
  EXPECT_EQ(first.at("method"), "Target.createTarget");
  EXPECT_EQ(first.at("params"),
            boost::json::parse(R"({"url":"about:blank","background":true,"hidden":true})"));
}

TEST_F(FakeBrowserTest, FailedActivationIsOneWarning) {
  server_->Handle("Target.activateTarget", [](FakeSession&, const FakeRequest&) {
    return FakeReply::Error(-32000, "No target with given id found");
  });
  RunResult r = Encode(SomeFrames(2));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(CountLines(r.err, "\n"), 1) << r.err;
  EXPECT_EQ(CountLines(r.err,
                       "] webm encoder: failed to activate target: hvx.Target: "
                       "ActivateTarget: rpc error: No target with given id found "
                       "(code = -32000)\n"),
            1)
      << r.err;
  EXPECT_EQ(Count(1, "Runtime.evaluate"), 1);
}

TEST_F(FakeBrowserTest, RefusedPageConnectionClosesTheTabOnce) {
  // The tab is made only once the server refuses new connections: the browser connection stays,
  // the tab's cannot be made.
  server_->Handle("Target.createTarget",
                  [](FakeSession&, const FakeRequest&) { return FakeReply::None(); });
  std::thread browser_side([&] {
    ASSERT_TRUE(server_->WaitForMessages(1));
    server_->Refuse();
    auto browser = server_->WaitForSession(0);
    ASSERT_TRUE(browser);
    const auto create = boost::json::parse(server_->Messages()[0].text);
    browser->Reply(create.at("id").to_number<std::uint64_t>(),
                   boost::json::parse(R"({"targetId":"T1"})"));
  });
  RunResult r = Encode(SomeFrames(2));
  browser_side.join();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(server_->Connections(), 1);
  EXPECT_EQ(Count(0, "Target.closeTarget"), 1);
}

class FailingPageSetUpTest : public FakeBrowserTest,
                             public testing::WithParamInterface<const char*> {};

TEST_P(FailingPageSetUpTest, ClosesThePageConnectionBeforeTheTab) {
  server_->Handle(GetParam(), [](FakeSession&, const FakeRequest&) {
    return FakeReply::Error(-32601, "refused");
  });
  // The tab-closing call is held unanswered: if the page connection were closed only after it,
  // it would still be open while the call waits.
  server_->Handle("Target.closeTarget",
                  [](FakeSession&, const FakeRequest&) { return FakeReply::None(); });
  RunSpec spec;
  spec.argv = {EncoderBinary()};
  spec.env = {"QEL_BROWSER_WS_URL=" + server_->URL(), kDataURLRoute};
  spec.input = SomeFrames(2);
  std::thread browser_side([&] {
    // Wait for the tab-closing call, check the page connection, then answer the call.
    for (;;) {
      const auto messages = server_->Messages();
      if (!server_->WaitForMessages(messages.size() + 1, 10s)) return;
      const auto last = boost::json::parse(server_->Messages().back().text);
      if (last.at("method") != "Target.closeTarget") continue;
      EXPECT_TRUE(server_->WaitForSessionEnd(1, 5s));
      auto browser = server_->WaitForSession(0, 1s);
      ASSERT_TRUE(browser);
      browser->Reply(last.at("id").to_number<std::uint64_t>(), boost::json::object());
      return;
    }
  });
  RunResult r = qeltest::Run(spec);
  browser_side.join();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Count(0, "Target.closeTarget"), 1);
}

INSTANTIATE_TEST_SUITE_P(Methods, FailingPageSetUpTest,
                         testing::Values("Runtime.enable", "Runtime.addBinding"));

TEST_F(FakeBrowserTest, ThrowingScriptIsAnErrorLineAndAnEmptyVideo) {
  Answer("Runtime.evaluate",
         R"({"result":{"type":"object","objectId":"x"},"exceptionDetails":{"exceptionId":1,)"
         R"("text":"Uncaught","lineNumber":3,"columnNumber":1,"exception":{"type":"object",)"
         R"("subtype":"error","description":"NotSupportedError: no VP9"}}})");
  RunResult r = Encode(SomeFrames(40));  // more than the queues hold
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(CountLines(r.err, "\n"), 1) << r.err;
  EXPECT_NE(r.err.find("] webm recorder: failed to init"), std::string::npos) << r.err;
  EXPECT_EQ(CountLines(r.err,
                       "webm recorder: failed to init JS recorder: recorder script "
                       "exception: NotSupportedError: no VP9\n"),
            1)
      << r.err;
  EXPECT_EQ(Count(1, "Runtime.callFunctionOn"), 0);
  EXPECT_EQ(Count(1, "Runtime.releaseObject"), 0);
}

TEST_F(FakeBrowserTest, FailedFrameCallEndsTheRunWithoutHanging) {
  server_->Handle("Runtime.callFunctionOn", [](FakeSession& session, const FakeRequest& r) {
    if (FunctionOf(r) == kAddFrame) return FakeReply::Error(-32000, "Cannot find context");
    SendBinding(session, Chunk("tail", true));
    return Undefined();
  });
  RunResult r = Encode(SomeFrames(300));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "tail");
  EXPECT_EQ(CountLines(r.err, "webm recorder: failed to send frame: "), 1) << r.err;
  EXPECT_EQ(Count(1, "Runtime.callFunctionOn"), 2);  // one frame, then the stop
}

TEST_F(FakeBrowserTest, FinalChunkThatNeverComesTimesOut) {
  server_->Handle("Runtime.callFunctionOn",
                  [](FakeSession&, const FakeRequest&) { return Undefined(); });
  RunResult r = Encode(SomeFrames(2));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(CountLines(r.err, "webm recorder: timeout waiting for final chunks\n"), 1) << r.err;
  EXPECT_GE(r.elapsed, 5s);
}

TEST_F(FakeBrowserTest, UndecodablePayloadEndsTheOutputEarly) {
  server_->Handle("Runtime.callFunctionOn", [](FakeSession& session, const FakeRequest& r) {
    if (FunctionOf(r) == kAddFrame) {
      SendBinding(session, Chunk("one,"));
      SendBinding(session, R"({"data":"not base64!","done":false})");
      SendBinding(session, Chunk("lost"));
    } else {
      SendBinding(session, Chunk("lost too", true));
    }
    return Undefined();
  });
  RunResult r = Encode(SomeFrames(1));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "one,");
}

TEST_F(FakeBrowserTest, ReadsMessagesLenientlyAndOnlyItsOwnBinding) {
  server_->Handle("Runtime.callFunctionOn", [](FakeSession& session, const FakeRequest& r) {
    if (FunctionOf(r) == kAddFrame) {
      std::string b64;
      encoder::AppendBase64("B,", b64);
      SendBinding(session, Chunk("A,"));
      SendBinding(session, R"({"DATA":")" + b64 + R"(","Done":false,"size":2,"x":{"done":true}})");
      SendBinding(session, Chunk("not ours"), "otherBinding");
      SendBinding(session, Chunk("not ours either", true), "sendWebMChunk2");
    } else {
      SendBinding(session, Chunk("C", true));
    }
    return Undefined();
  });
  RunResult r = Encode(SomeFrames(1));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "A,B,C");
}

// The page's own failures reach the log: one line for the first of each kind, a count at the end
// for a kind that came again; the chunks around them are untouched.
TEST_F(FakeBrowserTest, PageWarningsAreLoggedOncePerKindWithACount) {
  server_->Handle("Runtime.callFunctionOn", [](FakeSession& session, const FakeRequest& r) {
    if (FunctionOf(r) == kAddFrame) {
      SendBinding(session, Chunk("A,"));
      SendBinding(session, R"({"warning":"frame 3: image could not be decoded","done":false})");
      SendBinding(session, R"({"warning":"a recorded chunk could not be read","done":false})");
      SendBinding(session, R"({"warning":"frame 5: image could not be decoded","done":false})");
      SendBinding(session, R"({"warning":"frame 6: image could not be decoded","done":false})");
    } else if (FunctionOf(r) == kStop) {
      SendBinding(session, Chunk("B", true));
    }
    return Undefined();
  });
  RunResult r = Encode(SomeFrames(1));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "A,B");
  EXPECT_EQ(CountLines(r.err, "webm recorder: page: "), 3) << r.err;
  EXPECT_EQ(CountLines(r.err, "webm recorder: page: frame 3: image could not be decoded\n"), 1)
      << r.err;
  EXPECT_EQ(CountLines(r.err, "webm recorder: page: a recorded chunk could not be read\n"), 1)
      << r.err;
  EXPECT_EQ(CountLines(r.err, "webm recorder: page: image could not be decoded: 3 times in all\n"),
            1)
      << r.err;
}

}  // namespace
}  // namespace qeltest
