// The encoder's set-up and failure paths, with the real qel_encoder binary against a scripted fake
// DevTools browser (QEL_BROWSER_WS_URL points at it). The fake answers like Chromium unless a test
// scripts otherwise; the page's chunks are whatever bytes a test sends through the binding. Most
// run twice: with the tab's own page endpoint (the default) and with a flattened session on the
// browser connection (QEL_BROWSER_SESSIONS=flatten), whose page commands and events carry the
// session's id.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "browser/hvx/testing/fake_devtools_server.h"
#include "browser/hvx/testing/silent_listener.h"
#include "encoder/page/base64.h"
#include "encoder/page/recorder_script.h"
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

// Sends one binding call of the page, as Chromium reports it, on the session of the request `r`
// that it answers (none on a page connection).
void SendBinding(FakeSession& page, const FakeRequest& r, std::string_view payload,
                 std::string_view name = "sendWebMChunk") {
  page.SendEvent(
      "Runtime.bindingCalled",
      boost::json::object{{"name", name}, {"payload", payload}, {"executionContextId", 1}},
      r.session_id);
}

// How the encoder reaches its tab: QEL_BROWSER_SESSIONS, unset for the default.
enum class Mode { kPageEndpoint, kSession };

constexpr char kSessionId[] = "S1";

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

class FakeBrowserBase : public testing::Test {
 protected:
  void SetUp() override {
    auto server = FakeDevToolsServer::Start();
    ASSERT_TRUE(server.has_value()) << server.error().message();
    server_ = std::move(*server);
    Answer("Target.createTarget", R"({"targetId":"T1"})");
    Answer("Target.attachToTarget", R"({"sessionId":"S1"})");
    AnswerEvaluate(R"({"result":{"type":"object","objectId":"ctl"}})");
    // A page that finishes at once when asked to stop: its last message says done. As with
    // Chromium, the call's reply comes before the final chunks; the other way round, the end of
    // the output could close a shared browser connection under the reply still on its way.
    server_->Handle("Runtime.callFunctionOn", [](FakeSession& session, const FakeRequest& r) {
      if (FunctionOf(r) != kStop) return Undefined();
      session.Send(R"({"id":)" + std::to_string(r.id) +
                   R"(,"result":{"result":{"type":"undefined"}}})");
      SendBinding(session, r, R"({"done":true})");
      return FakeReply::None();
    });
  }

  // Runtime.evaluate: the set-up's codec check gets `check`, every other script `script`.
  void AnswerEvaluate(const char* script,
                      const char* check = R"({"result":{"type":"boolean","value":true}})") {
    server_->Handle("Runtime.evaluate", [script = boost::json::parse(script),
                                         check = boost::json::parse(check)](FakeSession&,
                                                                            const FakeRequest& r) {
      const auto* expression =
          r.params.is_object() ? r.params.as_object().if_contains("expression") : nullptr;
      const bool is_check = expression && expression->is_string() &&
                            expression->as_string().starts_with("MediaRecorder.isTypeSupported(");
      return FakeReply::Result(is_check ? check : script);
    });
  }

  void Answer(const std::string& method, const char* result) {
    server_->Handle(method, [value = boost::json::parse(result)](FakeSession&, const FakeRequest&) {
      return FakeReply::Result(value);
    });
  }

  bool session() const { return mode_ == Mode::kSession; }

  RunSpec Spec(std::vector<std::string> frames) const {
    RunSpec spec;
    spec.argv = {EncoderBinary()};
    spec.env = {"QEL_BROWSER_WS_URL=" + server_->URL(), kDataURLRoute, recorder_};
    if (session()) spec.env.push_back("QEL_BROWSER_SESSIONS=flatten");
    for (const auto& e : extra_env_) spec.env.push_back(e);
    spec.input = std::move(frames);
    return spec;
  }

  RunResult Encode(std::vector<std::string> frames, std::chrono::seconds timeout = 25s) {
    RunSpec spec = Spec(std::move(frames));
    spec.timeout = timeout;
    RunResult r = qeltest::Run(spec);
    EXPECT_FALSE(r.timed_out);
    return r;
  }

  // The methods requested, in order, on the browser's own connection (kBrowser) or for the tab
  // (kPage: on its page connection, or on the browser's with the session's id).
  enum Side { kBrowser, kPage };
  std::vector<std::string> Methods(Side side) const {
    std::vector<std::string> methods;
    for (const auto& m : server_->Messages()) {
      auto v = boost::json::parse(m.text);
      const auto* id = v.as_object().if_contains("sessionId");
      const bool page = session() ? m.session == 0 && id && *id == kSessionId : m.session == 1;
      const bool browser = m.session == 0 && !id;
      if ((side == kPage && page) || (side == kBrowser && browser)) {
        methods.emplace_back(v.at("method").as_string());
      }
    }
    return methods;
  }
  // The expressions of the tab's Runtime.evaluate calls, in order.
  std::vector<std::string> PageEvaluations() const {
    std::vector<std::string> expressions;
    for (const auto& m : server_->Messages()) {
      auto v = boost::json::parse(m.text);
      const auto* id = v.as_object().if_contains("sessionId");
      const bool page = session() ? m.session == 0 && id && *id == kSessionId : m.session == 1;
      if (page && v.at("method") == "Runtime.evaluate") {
        expressions.emplace_back(v.at("params").at("expression").as_string());
      }
    }
    return expressions;
  }
  int Count(Side side, std::string_view method) const {
    int n = 0;
    for (const auto& m : Methods(side)) n += m == method;
    return n;
  }

  Mode mode_ = Mode::kPageEndpoint;
  std::vector<std::string> extra_env_;
  // The browser's recorder unless a test says otherwise: the fake page has no VideoEncoder.
  std::string recorder_ = "QEL_RECORDER=mediarecorder";
  std::unique_ptr<FakeDevToolsServer> server_;
};

class FakeBrowserTest : public FakeBrowserBase, public testing::WithParamInterface<Mode> {
 protected:
  void SetUp() override {
    mode_ = GetParam();
    FakeBrowserBase::SetUp();
  }
};

std::string ModeName(const testing::TestParamInfo<Mode>& info) {
  return info.param == Mode::kSession ? "Session" : "PageEndpoint";
}

std::vector<std::string> SomeFrames(int n) {
  std::vector<std::string> frames;
  for (int i = 0; i < n; ++i) frames.push_back(IndexedPNG(64, 48, i));
  return frames;
}

TEST_P(FakeBrowserTest, SetUpTalksToBrowserAndTabInOrder) {
  RunResult r = Encode(SomeFrames(3));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto page_methods = Methods(kPage);
  if (!page_methods.empty() && page_methods.back() == "Runtime.releaseObject") {
    page_methods.pop_back();
  }
  EXPECT_EQ(page_methods,
            (std::vector<std::string>{"Runtime.enable", "Runtime.addBinding",
                                      "Runtime.evaluate",  // the codec check
                                      "Runtime.evaluate",  // the recorder script
                                      "Runtime.callFunctionOn", "Runtime.callFunctionOn",
                                      "Runtime.callFunctionOn", "Runtime.callFunctionOn"}))
      << "the release may or may not come before the process ends, nothing else";
  const auto handshakes = server_->Handshakes();
  if (session()) {
    ASSERT_EQ(handshakes.size(), 1u) << "no page connection";
    auto browser_methods = Methods(kBrowser);
    ASSERT_GE(browser_methods.size(), 3u);
    browser_methods.resize(3);
    EXPECT_EQ(browser_methods,
              (std::vector<std::string>{"Target.createTarget", "Target.activateTarget",
                                        "Target.attachToTarget"}));
    const auto attach = boost::json::parse(server_->Messages()[2].text);
    EXPECT_EQ(attach.at("params"), boost::json::parse(R"({"targetId":"T1","flatten":true})"));
  } else {
    ASSERT_EQ(handshakes.size(), 2u);
    EXPECT_EQ(handshakes[1].target, "/devtools/page/T1");
    EXPECT_EQ(Count(kBrowser, "Target.attachToTarget"), 0);
  }
  const auto first = boost::json::parse(server_->Messages()[0].text);
  EXPECT_EQ(first.at("method"), "Target.createTarget");
  EXPECT_EQ(first.at("params"),
            boost::json::parse(R"({"url":"about:blank","background":true,"hidden":true})"));
}

TEST_P(FakeBrowserTest, FailedActivationIsOneWarning) {
  server_->Handle("Target.activateTarget", [](FakeSession&, const FakeRequest&) {
    return FakeReply::Error(-32000, "No target with given id found");
  });
  RunResult r = Encode(SomeFrames(2));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(CountOf(r.err, "\n"), 1) << r.err;
  EXPECT_EQ(CountOf(r.err,
                       "] webm encoder: failed to activate target: hvx.Target: "
                       "ActivateTarget: rpc error: No target with given id found "
                       "(code = -32000)\n"),
            1)
      << r.err;
  EXPECT_EQ(Count(kPage, "Runtime.evaluate"), 2);  // the codec check and the recorder script
}

// The tab is made only once the server refuses new connections: the browser connection stays,
// the tab's cannot be made. Answers the tab-making call from the test's own thread.
void RefuseAfterCreateTarget(FakeDevToolsServer& server) {
  server.Handle("Target.createTarget",
                [](FakeSession&, const FakeRequest&) { return FakeReply::None(); });
}
std::thread AnswerCreateTargetAfterRefusing(FakeDevToolsServer& server) {
  return std::thread([&server] {
    ASSERT_TRUE(server.WaitForMessages(1));
    server.Refuse();
    auto browser = server.WaitForSession(0);
    ASSERT_TRUE(browser);
    const auto create = boost::json::parse(server.Messages()[0].text);
    browser->Reply(create.at("id").to_number<std::uint64_t>(),
                   boost::json::parse(R"({"targetId":"T1"})"));
  });
}

// QEL_BROWSER_SESSIONS=page: the page endpoint only, as without sessions.
TEST_F(FakeBrowserBase, RefusedPageConnectionClosesTheTabOnce) {
  extra_env_ = {"QEL_BROWSER_SESSIONS=page"};
  RefuseAfterCreateTarget(*server_);
  std::thread browser_side = AnswerCreateTargetAfterRefusing(*server_);
  RunResult r = Encode(SomeFrames(2));
  browser_side.join();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(server_->Connections(), 1);
  EXPECT_EQ(Count(kBrowser, "Target.closeTarget"), 1);
  EXPECT_EQ(Count(kBrowser, "Target.attachToTarget"), 0);
}

// Unset: a refused page connection falls back to a session on the browser connection, once.
TEST_F(FakeBrowserBase, RefusedPageConnectionFallsBackToASession) {
  mode_ = Mode::kSession;  // where the page commands are looked for
  RefuseAfterCreateTarget(*server_);
  std::thread browser_side = AnswerCreateTargetAfterRefusing(*server_);
  RunSpec spec = Spec(SomeFrames(3));
  spec.env = {"QEL_BROWSER_WS_URL=" + server_->URL(), kDataURLRoute};  // QEL_BROWSER_SESSIONS unset
  RunResult r = qeltest::Run(spec);
  browser_side.join();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(CountOf(r.err, "\n"), 1) << r.err;
  EXPECT_EQ(CountOf(r.err,
                       "] webm encoder: page endpoint unavailable (dial HVX WebSocket "
                       "endpoint: connect to 127.0.0.1:"),
            1)
      << r.err;
  EXPECT_EQ(CountOf(r.err, "): using a session on the browser connection\n"), 1) << r.err;
  EXPECT_EQ(Count(kBrowser, "Target.attachToTarget"), 1);
  EXPECT_EQ(Count(kPage, "Runtime.callFunctionOn"), 4);  // three frames and the stop
}

TEST_F(FakeBrowserBase, FailedAttachClosesTheTabOnce) {
  mode_ = Mode::kSession;
  server_->Handle("Target.attachToTarget", [](FakeSession&, const FakeRequest&) {
    return FakeReply::Error(-32000, "Not allowed");
  });
  RunResult r = Encode(SomeFrames(2));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Methods(kBrowser),
            (std::vector<std::string>{"Target.createTarget", "Target.activateTarget",
                                      "Target.attachToTarget", "Target.closeTarget"}));
}

class FailingPageSetUpTest : public FakeBrowserBase,
                             public testing::WithParamInterface<std::tuple<Mode, const char*>> {
 protected:
  void SetUp() override {
    mode_ = std::get<0>(GetParam());
    FakeBrowserBase::SetUp();
  }
};

// The page connection is closed, or the session detached, before the tab is closed.
TEST_P(FailingPageSetUpTest, UndoesThePageSideBeforeTheTab) {
  server_->Handle(std::get<1>(GetParam()), [](FakeSession&, const FakeRequest&) {
    return FakeReply::Error(-32601, "refused");
  });
  // The tab-closing call is held unanswered: if the page connection were closed only after it,
  // it would still be open while the call waits.
  server_->Handle("Target.closeTarget",
                  [](FakeSession&, const FakeRequest&) { return FakeReply::None(); });
  RunSpec spec = Spec(SomeFrames(2));
  std::thread browser_side([&] {
    // Wait for the tab-closing call, check the page side, then answer the call.
    for (;;) {
      const auto messages = server_->Messages();
      if (!server_->WaitForMessages(messages.size() + 1, 10s)) return;
      const auto last = boost::json::parse(server_->Messages().back().text);
      if (last.at("method") != "Target.closeTarget") continue;
      if (session()) {
        const auto methods = Methods(kBrowser);
        ASSERT_GE(methods.size(), 2u);
        EXPECT_EQ(methods[methods.size() - 2], "Target.detachFromTarget");
      } else {
        EXPECT_TRUE(server_->WaitForSessionEnd(1, 5s));
      }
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
  EXPECT_EQ(Count(kBrowser, "Target.closeTarget"), 1);
  EXPECT_EQ(Count(kBrowser, "Target.detachFromTarget"), session() ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Methods, FailingPageSetUpTest,
                         testing::Combine(testing::Values(Mode::kPageEndpoint, Mode::kSession),
                                          testing::Values("Runtime.enable", "Runtime.addBinding")));

TEST_P(FakeBrowserTest, ThrowingScriptIsAnErrorLineAndAnEmptyVideo) {
  AnswerEvaluate(
      R"({"result":{"type":"object","objectId":"x"},"exceptionDetails":{"exceptionId":1,)"
      R"("text":"Uncaught","lineNumber":3,"columnNumber":1,"exception":{"type":"object",)"
      R"("subtype":"error","description":"NotSupportedError: no VP9"}}})");
  RunResult r = Encode(SomeFrames(40));  // more than the queues hold
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(CountOf(r.err, "\n"), 1) << r.err;
  EXPECT_NE(r.err.find("] webm recorder: failed to init"), std::string::npos) << r.err;
  EXPECT_EQ(CountOf(r.err,
                       "webm recorder: failed to init JS recorder: recorder script "
                       "exception: NotSupportedError: no VP9\n"),
            1)
      << r.err;
  EXPECT_EQ(Count(kPage, "Runtime.callFunctionOn"), 0);
  EXPECT_EQ(Count(kPage, "Runtime.releaseObject"), 0);
}

// A codec that the page's recorder does not take ends the set-up: status 1, one line, no output,
// no recorder script and no frame sent, the tab closed.
TEST_P(FakeBrowserTest, UnsupportedCodecEndsSetUpWithStatusOne) {
  AnswerEvaluate(R"({"result":{"type":"object","objectId":"ctl"}})",
                 R"({"result":{"type":"boolean","value":false}})");
  extra_env_.push_back("QEL_CODEC=av1");
  RunResult r = Encode(SomeFrames(40));
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(CountOf(r.err, "\n"), 1) << r.err;
  EXPECT_EQ(CountOf(r.err,
                       "] webm encoder: the browser's recorder does not support "
                       "video/webm;codecs=av1\n"),
            1)
      << r.err;
  EXPECT_EQ(PageEvaluations(),
            std::vector<std::string>{R"(MediaRecorder.isTypeSupported("video/webm;codecs=av1"))"});
  EXPECT_EQ(Count(kPage, "Runtime.callFunctionOn"), 0);
  EXPECT_EQ(Count(kBrowser, "Target.closeTarget"), 1);
}

// The WebCodecs route's set-up on the fake: the secure page's and the recorder's checks say yes,
// and the page's
// VideoEncoder check gives `coder` ("none": no VideoEncoder; "": it takes the configuration).
void AnswerCoderPage(FakeDevToolsServer& server, std::string coder) {
  server.Handle("Runtime.evaluate", [coder](FakeSession&, const FakeRequest& r) {
    const auto* expression =
        r.params.is_object() ? r.params.as_object().if_contains("expression") : nullptr;
    const std::string text = expression && expression->is_string()
                                 ? std::string(expression->as_string())
                                 : std::string();
    if (text.find("isSecureContext") != std::string::npos ||
        text.starts_with("MediaRecorder.isTypeSupported(")) {
      return FakeReply::Result(boost::json::parse(R"({"result":{"type":"boolean","value":true}})"));
    }
    if (text.find("isConfigSupported") != std::string::npos) {
      return FakeReply::Result(boost::json::object{
          {"result", boost::json::object{{"type", "string"}, {"value", coder}}}});
    }
    return FakeReply::Result(
        boost::json::parse(R"({"result":{"type":"object","objectId":"ctl"}})"));
  });
}

// QEL_RECORDER=webcodecs on a page without VideoEncoder: status 1, one line saying why, no frame.
TEST_P(FakeBrowserTest, WebCodecsWithoutVideoEncoderEndsSetUpWithStatusOne) {
  AnswerCoderPage(*server_, "none");
  recorder_ = "QEL_RECORDER=webcodecs";
  RunResult r = Encode(SomeFrames(5));
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(CountOf(r.err, "\n"), 1) << r.err;
  EXPECT_EQ(CountOf(r.err,
                       "] webm encoder: QEL_RECORDER=webcodecs: the page has no "
                       "VideoEncoder"),
            1)
      << r.err;
  EXPECT_EQ(Count(kPage, "Runtime.callFunctionOn"), 0);
  EXPECT_EQ(Count(kBrowser, "Target.closeTarget"), 1);
}

// Unset, the same page records with the browser's recorder.
TEST_P(FakeBrowserTest, WithoutVideoEncoderTheAutomaticChoiceIsTheRecorder) {
  AnswerCoderPage(*server_, "none");
  recorder_ = "QEL_RECORDER=";
  RunResult r = Encode(SomeFrames(2));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  int recorder_checks = 0;
  for (const auto& e : PageEvaluations()) recorder_checks += e.starts_with("MediaRecorder.");
  EXPECT_EQ(recorder_checks, 1);
}

// The page says a frame gave no chunk: the line is logged, and the chunks around it still come
// out, muxed.
TEST_P(FakeBrowserTest, AFrameThatGivesNoChunkIsLogged) {
  AnswerCoderPage(*server_, "");
  recorder_ = "QEL_RECORDER=webcodecs";
  server_->Handle("Runtime.callFunctionOn", [](FakeSession& session, const FakeRequest& r) {
    if (FunctionOf(r) != kStop) {
      return FakeReply::Result(boost::json::parse(R"({"result":{"type":"string","value":""}})"));
    }
    session.Send(R"({"id":)" + std::to_string(r.id) +
                 R"(,"result":{"result":{"type":"undefined"}}})");
    SendBinding(session, r, R"({"config":{"codec":"vp09.00.10.08"}})");
    SendBinding(session, r, R"({"chunk":"a2V5","timestamp":0,"key":true})");
    SendBinding(session, r, R"({"warning":"frame 1: the coder gave no chunk for it"})");
    SendBinding(session, r, R"({"chunk":"ZGVsdGE=","timestamp":66667,"key":false})");
    SendBinding(session, r, R"({"done":true})");
    return FakeReply::None();
  });
  RunResult r = Encode(SomeFrames(3));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(CountOf(r.err, "] webm recorder: page: frame 1: the coder gave no chunk for it\n"),
            1)
      << r.err;
  EXPECT_TRUE(r.out.starts_with("\x1A\x45\xDF\xA3")) << "not WebM";
  EXPECT_NE(r.out.find("key"), std::string::npos);
  EXPECT_NE(r.out.find("delta"), std::string::npos);
}

// A message that is not one ends the chunks, and says so, instead of ending them in silence.
TEST_P(FakeBrowserTest, AnUnreadableMessageIsLogged) {
  server_->Handle("Runtime.callFunctionOn", [](FakeSession& session, const FakeRequest& r) {
    if (FunctionOf(r) != kStop) return Undefined();
    session.Send(R"({"id":)" + std::to_string(r.id) +
                 R"(,"result":{"result":{"type":"undefined"}}})");
    SendBinding(session, r, Chunk("head"));
    SendBinding(session, r, R"({"data":"not base64!","done":false})");
    SendBinding(session, r, Chunk("lost", true));
    return FakeReply::None();
  });
  RunResult r = Encode(SomeFrames(2));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "head");
  EXPECT_EQ(CountOf(r.err,
                       "] webm recorder: cannot read the page's message (data is not "
                       "base64): the video ends here\n"),
            1)
      << r.err;
}

// A failure the page reports (a chunk it could not read leaves a hole) is an error, and no frame
// goes in after it.
TEST_P(FakeBrowserTest, AFailureThePageReportsEndsTheFeeding) {
  server_->Handle("Runtime.callFunctionOn", [](FakeSession& session, const FakeRequest& r) {
    if (FunctionOf(r) == kStop) {
      session.Send(R"({"id":)" + std::to_string(r.id) +
                   R"(,"result":{"result":{"type":"undefined"}}})");
      SendBinding(session, r, R"({"done":true})");
      return FakeReply::None();
    }
    SendBinding(
        session, r,
        R"({"failure":"a recorded chunk could not be read: NotReadableError","done":false})");
    return Undefined();
  });
  RunResult r = Encode(SomeFrames(200));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Frame calls already on their way when it came may bring one more each.
  EXPECT_GE(CountOf(r.err,
                       "] webm recorder: page: a recorded chunk could not be read: "
                       "NotReadableError\n"),
            1)
      << r.err;
  EXPECT_LT(Count(kPage, "Runtime.callFunctionOn"), 100);
}

TEST_P(FakeBrowserTest, FailedFrameCallEndsTheRunWithoutHanging) {
  server_->Handle("Runtime.callFunctionOn", [](FakeSession& session, const FakeRequest& r) {
    if (FunctionOf(r) == kAddFrame) return FakeReply::Error(-32000, "Cannot find context");
    SendBinding(session, r, Chunk("tail", true));
    return Undefined();
  });
  RunResult r = Encode(SomeFrames(300));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "tail");
  EXPECT_EQ(CountOf(r.err, "webm recorder: failed to send frame: "), 1) << r.err;
  // The frames of one window at most (the first fails, the rest are ended), then the stop.
  EXPECT_GE(Count(kPage, "Runtime.callFunctionOn"), 2);
  EXPECT_LE(Count(kPage, "Runtime.callFunctionOn"), 16 + 1);
}

TEST_P(FakeBrowserTest, FinalChunkThatNeverComesTimesOut) {
  server_->Handle("Runtime.callFunctionOn",
                  [](FakeSession&, const FakeRequest&) { return Undefined(); });
  RunResult r = Encode(SomeFrames(2));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(CountOf(r.err, "webm recorder: timeout waiting for final chunks\n"), 1) << r.err;
  EXPECT_GE(r.elapsed, 5s);
}

TEST_P(FakeBrowserTest, UndecodablePayloadEndsTheOutputEarly) {
  server_->Handle("Runtime.callFunctionOn", [](FakeSession& session, const FakeRequest& r) {
    if (FunctionOf(r) == kAddFrame) {
      SendBinding(session, r, Chunk("one,"));
      SendBinding(session, r, R"({"data":"not base64!","done":false})");
      SendBinding(session, r, Chunk("lost"));
    } else {
      SendBinding(session, r, Chunk("lost too", true));
    }
    return Undefined();
  });
  RunResult r = Encode(SomeFrames(1));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "one,");
}

TEST_P(FakeBrowserTest, ReadsMessagesLenientlyAndOnlyItsOwnBinding) {
  server_->Handle("Runtime.callFunctionOn", [](FakeSession& session, const FakeRequest& r) {
    if (FunctionOf(r) == kAddFrame) {
      std::string b64;
      encoder::AppendBase64("B,", b64);
      SendBinding(session, r, Chunk("A,"));
      SendBinding(session, r,
                  R"({"DATA":")" + b64 + R"(","Done":false,"size":2,"x":{"done":true}})");
      SendBinding(session, r, Chunk("not ours"), "otherBinding");
      SendBinding(session, r, Chunk("not ours either", true), "sendWebMChunk2");
      // Another tab's binding of the same name, on another session or on no session at all.
      session.SendEvent("Runtime.bindingCalled",
                        boost::json::object{{"name", "sendWebMChunk"},
                                            {"payload", Chunk("another tab's", true)},
                                            {"executionContextId", 1}},
                        r.session_id.empty() ? "S2" : "");
    } else {
      SendBinding(session, r, Chunk("C", true));
    }
    return Undefined();
  });
  RunResult r = Encode(SomeFrames(1));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "A,B,C");
}

// The page's own failures reach the log: one line for the first of each kind, a count at the end
// for a kind that came again; the chunks around them are untouched.
TEST_P(FakeBrowserTest, PageWarningsAreLoggedOncePerKindWithACount) {
  server_->Handle("Runtime.callFunctionOn", [](FakeSession& session, const FakeRequest& r) {
    if (FunctionOf(r) == kAddFrame) {
      SendBinding(session, r, Chunk("A,"));
      SendBinding(session, r, R"({"warning":"frame 3: image could not be decoded","done":false})");
      SendBinding(session, r, R"({"warning":"a recorded chunk could not be read","done":false})");
      SendBinding(session, r, R"({"warning":"frame 5: image could not be decoded","done":false})");
      SendBinding(session, r, R"({"warning":"frame 6: image could not be decoded","done":false})");
    } else if (FunctionOf(r) == kStop) {
      SendBinding(session, r, Chunk("B", true));
    }
    return Undefined();
  });
  RunResult r = Encode(SomeFrames(1));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "A,B");
  EXPECT_EQ(CountOf(r.err, "webm recorder: page: "), 3) << r.err;
  EXPECT_EQ(CountOf(r.err, "webm recorder: page: frame 3: image could not be decoded\n"), 1)
      << r.err;
  EXPECT_EQ(CountOf(r.err, "webm recorder: page: a recorded chunk could not be read\n"), 1)
      << r.err;
  EXPECT_EQ(CountOf(r.err, "webm recorder: page: image could not be decoded: 3 times in all\n"),
            1)
      << r.err;
}

INSTANTIATE_TEST_SUITE_P(Modes, FakeBrowserTest,
                         testing::Values(Mode::kPageEndpoint, Mode::kSession), ModeName);

// Silent peers hold start-up only until QEL_CONNECT_TIMEOUT has passed: one that takes the TCP
// connection and never answers the handshake, and one that never answers Target.createTarget.
TEST(SilentPeerTest, HandshakeWithNoAnswerEndsStartUpAtTheDeadline) {
  auto peer = hvx::testing::SilentListener::Start();
  ASSERT_TRUE(peer) << peer.error().message();
  RunSpec spec;
  spec.argv = {EncoderBinary()};
  spec.env = {"QEL_BROWSER_WS_URL=" + (*peer)->URL(), "QEL_CONNECT_TIMEOUT=2"};
  spec.input = SomeFrames(2);
  spec.timeout = 20s;
  RunResult r = qeltest::Run(spec);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_GE(r.elapsed, 2s);
  EXPECT_EQ(r.out, "");
}

TEST_F(FakeBrowserBase, CreateTargetWithNoAnswerEndsStartUpAtTheDeadline) {
  server_->Handle("Target.createTarget",
                  [](FakeSession&, const FakeRequest&) { return FakeReply::None(); });
  extra_env_ = {"QEL_CONNECT_TIMEOUT=2"};
  RunResult r = Encode(SomeFrames(2), 20s);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_GE(r.elapsed, 2s);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(Methods(kBrowser), std::vector<std::string>{"Target.createTarget"});
}

}  // namespace
}  // namespace qeltest
