/*
 * Checks, against a fake DevTools server, what the hidden-target holder puts on the wire and which
 * errors it hands back. Each HolderTest test gets its own server, dials it with NewHolder, and
 * then looks at the results and at the messages and handshakes the server recorded. Handlers are
 * set before the command they answer is sent; the records are read after it returns. The
 * argument-record test needs no server and compares the JSON alone. The session tests open a
 * second holder over the browser holder's connection and check that the two stay apart.
 */
#include "browser/browserabstractions/hvx_client/holder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "browser/browserabstractions/hvx_client/create_target_args.h"
#include "browser/hvx/testing/fake_devtools_server.h"

namespace hvxclient {
namespace {

using ::hvx::testing::FakeDevToolsServer;
using ::hvx::testing::FakeReply;
using ::hvx::testing::FakeRequest;
using ::hvx::testing::FakeSession;
using ::testing::StartsWith;

std::string JSONOf(const createTargetArgsWithHidden& args) {
  std::string out;
  args.WriteJSON(out);
  return out;
}

// An unset member is left out altogether, while one set to false is written: url alone gives one
// member, url with SetHidden(false) gives two.
TEST(CreateTargetArgsWithHiddenTest, WritesSetMembersInOrderAndFalseWhenSet) {
  createTargetArgsWithHidden plain;
  plain.url = "about:blank";
  EXPECT_EQ(JSONOf(plain), R"({"url":"about:blank"})");

  createTargetArgsWithHidden hidden_false;
  hidden_false.url = "about:blank";
  hidden_false.SetHidden(false);
  EXPECT_EQ(JSONOf(hidden_false), R"({"url":"about:blank","hidden":false})");

  // hidden comes after the base record's members, whatever the order of the calls; the base
  // record's own setters are tested with it (browser/hvx/typed_test.cc).
  createTargetArgsWithHidden all;
  all.SetHidden(true);
  all.url = "https://a.test/?q=\"x\"";
  all.SetForTab(false).SetBackground(true);
  EXPECT_EQ(JSONOf(all),
            R"({"url":"https://a.test/?q=\"x\"","background":true,"forTab":false,"hidden":true})");
}

class HolderTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so the tests use server_ without checking
  // it.
  void SetUp() override {
    auto server = FakeDevToolsServer::Start();
    ASSERT_TRUE(server);
    server_ = std::move(*server);
  }

  // Uses EXPECT because gtest's fatal assertions need a function that returns void. A failed dial
  // therefore gives null, and callers must check the pointer before using it.
  std::shared_ptr<Holder> Open() {
    auto holder = NewHolder(ctx_, server_->URL());
    EXPECT_TRUE(holder) << holder.error().message();
    return holder ? *holder : nullptr;
  }

  // The reply is captured by value because the handler outlives this call. A second Answer in one
  // test takes over from the first, which the error test relies on.
  void Answer(FakeReply reply) {
    server_->Handle("Target.createTarget",
                    [reply](FakeSession&, const FakeRequest&) { return reply; });
  }

  base::Context ctx_ = base::Context::Background();
  std::unique_ptr<FakeDevToolsServer> server_;
};

TEST_F(HolderTest, CreateHiddenTargetSendsUrlBackgroundAndHiddenOnly) {
  // The extra member "more" shows that an unknown reply member does not make decoding fail.
  Answer(FakeReply::Result(boost::json::parse(R"({"targetId":"T1","more":{}})")));
  auto holder = Open();
  ASSERT_TRUE(holder);
  auto target = holder->CreateHiddenTarget(ctx_, "about:blank");
  ASSERT_TRUE(target) << target.error().message();
  EXPECT_EQ(target->targetId, "T1");
  ASSERT_EQ(server_->Messages().size(), 1u);
  // The whole line is compared, including id 1, the first a connection hands out, and the closing
  // line feed. forTab was not set, so it must not appear.
  EXPECT_EQ(server_->Messages()[0].text,
            "{\"id\":1,\"method\":\"Target.createTarget\",\"params\":{\"url\":\"about:blank\","
            "\"background\":true,\"hidden\":true}}\n");
  // NewHolder asks for compression.
  EXPECT_EQ(server_->Handshakes()[0].extensions,
            "permessage-deflate; server_no_context_takeover; client_no_context_takeover");
}

// Four failures on one holder, in an order that matters: an error reply, an undecodable reply and
// a canceled context leave the connection open, while Close ends it and so comes last.
TEST_F(HolderTest, CreateHiddenTargetReturnsTheRequestErrorUnchanged) {
  auto holder = Open();
  ASSERT_TRUE(holder);

  Answer(FakeReply::Error(-32000, "Failed to open a new tab"));
  auto refused = holder->CreateHiddenTarget(ctx_, "about:blank");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "rpc error: Failed to open a new tab (code = -32000)");

  // The browser's reply is a success here; it is the decoding that fails, because targetId arrives
  // as a number.
  Answer(FakeReply::Result(boost::json::parse(R"({"targetId":1})")));
  auto undecodable = holder->CreateHiddenTarget(ctx_, "about:blank");
  ASSERT_FALSE(undecodable);
  EXPECT_EQ(undecodable.error().message(),
            "decode Target.createTarget reply: targetId: cannot decode number as string");

  auto [done, cancel] = base::WithCancel(ctx_);
  cancel();
  auto canceled = holder->CreateHiddenTarget(done, "about:blank");
  ASSERT_FALSE(canceled);
  EXPECT_EQ(canceled.error().message(), "context canceled");

  ASSERT_TRUE(holder->Close());
  auto closed = holder->CreateHiddenTarget(ctx_, "about:blank");
  ASSERT_FALSE(closed);
  // No cause follows the text, because the caller closed the connection; a failed read would have
  // added one.
  EXPECT_EQ(closed.error().message(), "connection closed");
}

TEST_F(HolderTest, CloseClosesOnce) {
  auto holder = Open();
  ASSERT_TRUE(holder);
  EXPECT_TRUE(holder->Close());
  auto again = holder->Close();
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(base::ErrorCode::kClosed));
}

TEST_F(HolderTest, DialFailuresAreWrapped) {
  const std::string port = std::to_string(server_->port());
  auto http = NewHolder(ctx_, "http://127.0.0.1:" + port + "/devtools/browser/x");
  ASSERT_FALSE(http);
  EXPECT_EQ(http.error().message(),
            "dial HVX WebSocket endpoint: unsupported URL scheme \"http\" (want ws or wss)");
  // The scheme is refused before any traffic, so the server must not have seen a connection.
  EXPECT_EQ(server_->Connections(), 0);

  server_->Refuse();
  auto refused = NewHolder(ctx_, "ws://127.0.0.1:" + port + "/devtools/browser/x");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(),
              StartsWith("dial HVX WebSocket endpoint: connect to 127.0.0.1:" + port + ": "));
}

TEST_F(HolderTest, CarriesAWholeLargeImageInOneRequest) {
  // Far past the default write buffer: a 20 MiB data URL goes out as one message.
  auto holder = Open();
  ASSERT_TRUE(holder);
  // 20 << 20 is 20 * 1,048,576 = 20,971,520 bytes.
  const std::size_t size = 20 << 20;
  const hvx::JSONWriter params = [size](std::string& out) {
    // The writer adds size + 8 bytes, six before the value and two after it, which leaves 248 of
    // the 256 slack bytes for what closes the request.
    out.reserve(out.size() + size + hvx::kMessageSlack);
    out.append("{\"u\":\"").append(size, 'A').append("\"}");
  };
  // No handler is set for this method; the test relies on the fake server answering such a request
  // with success.
  ASSERT_TRUE(holder->conn()->Request(ctx_, "Runtime.callFunctionOn", &params, nullptr));
  EXPECT_GT(server_->Messages()[0].size, size);
}

}  // namespace
}  // namespace hvxclient

namespace hvxclient {
namespace {

TEST_F(HolderTest, SessionHolderRunsItsCommandsOnItsSessionAndDetachesOnClose) {
  server_->Handle("Target.attachToTarget", [](FakeSession&, const FakeRequest&) {
    return FakeReply::Result(boost::json::parse(R"({"sessionId":"S1"})"));
  });
  // Each binding as this session's, another session's and the browser's own.
  server_->Handle("Runtime.addBinding", [](FakeSession& session, const FakeRequest& r) {
    // S1 comes last, so a filter that let the other two through would make the first Recv return
    // S2.
    for (const char* id : {"S2", "", "S1"}) {
      session.SendEvent(
          "Runtime.bindingCalled",
          boost::json::object{{"name", "b"}, {"payload", id}, {"executionContextId", 1}}, id);
    }
    EXPECT_EQ(r.session_id, "S1");
    return FakeReply::Result(boost::json::object());
  });
  auto browser = Open();
  ASSERT_TRUE(browser);
  auto page = NewSessionHolder(ctx_, browser, "T1");
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ((*page)->session_id(), "S1");
  // Subscribed before AddBinding, because the handler sends its events ahead of its reply and a
  // subscription misses whatever arrived before it was made.
  auto bindings = (*page)->Client.Runtime.BindingCalled(ctx_);
  ASSERT_TRUE(bindings);
  ASSERT_TRUE((*page)->Client.Runtime.Enable(ctx_));
  ASSERT_TRUE((*page)->Client.Runtime.AddBinding(ctx_, "b"));
  auto event = (*bindings)->Recv();
  ASSERT_TRUE(event) << event.error().message();
  EXPECT_EQ(event->payload, "S1");
  // All three events precede the AddBinding reply and are handled in order, so by now no stray one
  // can still be on its way.
  EXPECT_FALSE((*bindings)->Ready().Fired()) << "only the session's own events";

  ASSERT_TRUE((*page)->Close());
  EXPECT_FALSE((*page)->Close());
  EXPECT_FALSE((*page)->Client.Runtime.Enable(ctx_));
  ASSERT_TRUE(browser->Client.Target.CloseTarget(ctx_, "T1")) << "the browser connection stays";
  std::vector<std::string> texts;
  for (const auto& m : server_->Messages()) texts.push_back(m.text);
  // Browser and session commands draw ids from one counter. The second Close and the Enable after
  // it fail without sending anything or using an id, so CloseTarget gets 5 right after the
  // detach's 4.
  EXPECT_EQ(
      texts,
      (std::vector<std::string>{
          R"({"id":1,"method":"Target.attachToTarget","params":{"targetId":"T1","flatten":true}})"
          "\n",
          R"({"id":2,"sessionId":"S1","method":"Runtime.enable"})"
          "\n",
          R"({"id":3,"sessionId":"S1","method":"Runtime.addBinding","params":{"name":"b"}})"
          "\n",
          R"({"id":4,"method":"Target.detachFromTarget","params":{"sessionId":"S1"}})"
          "\n",
          R"({"id":5,"method":"Target.closeTarget","params":{"targetId":"T1"}})"
          "\n"}));
  EXPECT_EQ(server_->Connections(), 1);
}

TEST_F(HolderTest, FailedAttachIsReturnedUnchanged) {
  server_->Handle("Target.attachToTarget", [](FakeSession&, const FakeRequest&) {
    return FakeReply::Error(-32602, "No target with given id found");
  });
  auto browser = Open();
  ASSERT_TRUE(browser);
  auto page = NewSessionHolder(ctx_, browser, "T9");
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().message(),
            "hvx.Target: AttachToTarget: rpc error: No target with given id found (code = -32602)");
  // A null browser has to give an error result as well.
  EXPECT_FALSE(NewSessionHolder(ctx_, nullptr, "T9"));
}

}  // namespace
}  // namespace hvxclient
