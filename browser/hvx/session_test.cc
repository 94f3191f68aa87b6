// Sessions on one browser-level connection: the top-level sessionId on requests and events, the
// subscriptions that keep each session's events apart, the typed attach and detach, and the dial
// bounded by its context up to the end of the handshake.
#include "browser/hvx/session.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <string>
#include <vector>

#include "base/context.h"
#include "browser/hvx/target.h"
#include "browser/hvx/testing/fake_devtools_server.h"
#include "browser/hvx/testing/silent_listener.h"

namespace hvx {
namespace {

using namespace std::chrono_literals;
using ::hvx::testing::FakeDevToolsServer;
using ::hvx::testing::FakeReply;
using ::hvx::testing::FakeRequest;
using ::hvx::testing::FakeSession;

// The returned writer owns the moved text, so it stays valid after the caller's string is gone.
// The text goes out as it is, with no escaping or checking, so a test must pass complete JSON.
JSONWriter Raw(std::string json) {
  return [json = std::move(json)](std::string& out) { out.append(json); };
}

// Gives each test its own fake server and one open connection to it. Members are destroyed in
// reverse order, so the fixture lets go of the connection before the server.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = FakeDevToolsServer::Start();
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    // A request without params is answered with an empty object, not null; otherwise the params
    // come back unchanged.
    server_->Handle("Echo", [](FakeSession&, const FakeRequest& r) {
      return FakeReply::Result(r.params.is_null() ? boost::json::object() : r.params);
    });
    // Sends each text of params.texts as it is, then replies: once the request returns, the
    // client has read them all.
    server_->Handle("EmitRaw", [](FakeSession& session, const FakeRequest& r) {
      // The handler runs on the server's thread, where Send queues at once, so these texts stand
      // in the queue ahead of the reply returned below.
      for (const auto& text : r.params.at("texts").as_array()) {
        session.Send(std::string(text.as_string()));
      }
      return FakeReply::Result(boost::json::object());
    });
    // Dialling adds nothing to the server's message list, so the first request of a test is
    // message 0 and has id 1.
    auto conn = Conn::Dial(ctx_, server_->URL(), {});
    ASSERT_TRUE(conn) << conn.error().message();
    conn_ = std::move(*conn);
  }

  // The server records a message before it answers it, so the text of any request that has
  // returned is already in this list.
  std::vector<std::string> Texts() const {
    std::vector<std::string> texts;
    for (const auto& m : server_->Messages()) texts.push_back(m.text);
    return texts;
  }

  // The "n" of every event waiting on `sub`, in order, without waiting for more.
  static std::vector<int> Drain(Subscription& sub) {
    std::vector<int> ns;
    // Ready is tested before every Recv, so an idle subscription ends the loop instead of blocking
    // it. This gives the full list only when the events have arrived already, which the tests
    // ensure with EmitRaw.
    while (sub.Ready().Fired()) {
      auto params = sub.Recv();
      if (!params) break;
      ns.push_back(static_cast<int>(params->at("n").to_number<std::int64_t>()));
    }
    return ns;
  }

  base::Context ctx_ = base::Context::Background();
  std::unique_ptr<FakeDevToolsServer> server_;
  std::shared_ptr<Conn> conn_;
};

// Session and browser requests draw ids from one counter: the session's call takes 1 and the two
// browser calls take 2 and 3, so a reply is matched by id alone.
TEST_F(SessionTest, RequestsCarryTheSessionIdAndRepliesMatchById) {
  auto session = NewSessionConn(conn_, "S1");
  const JSONWriter params = Raw(R"({"a":1})");
  boost::json::value result;
  ASSERT_TRUE(session->Request(ctx_, "Echo", &params, &result));
  EXPECT_EQ(result, boost::json::parse(R"({"a":1})"));
  ASSERT_TRUE(conn_->Request(ctx_, "Echo", nullptr, nullptr));
  // An empty session id must give the same text as a plain Request, with no sessionId member at
  // all.
  ASSERT_TRUE(conn_->SessionRequest(ctx_, "", "Echo", nullptr, nullptr));
  // The comparison is on exact text, so it also fixes the member order (id, sessionId, method,
  // params) and the newline that ends each message.
  EXPECT_EQ(Texts(),
            (std::vector<std::string>{
                "{\"id\":1,\"sessionId\":\"S1\",\"method\":\"Echo\",\"params\":{\"a\":1}}\n",
                "{\"id\":2,\"method\":\"Echo\"}\n", "{\"id\":3,\"method\":\"Echo\"}\n"}));
  EXPECT_EQ(server_->Messages().size(), 3u);
}

// Each event carries its own number, so the drained lists show exactly where it went. Numbers 5
// (Other without a session) and 6 (Ev on S3) have no matching subscription and must turn up
// nowhere.
TEST_F(SessionTest, EventsGoOnlyToTheSubscriptionsOfTheirSession) {
  auto s1 = NewSessionConn(conn_, "S1");
  auto s2 = NewSessionConn(conn_, "S2");
  auto browser_ev = conn_->Subscribe(ctx_, "Ev");
  auto s1_ev = s1->Subscribe(ctx_, "Ev");
  auto s2_ev = s2->Subscribe(ctx_, "Ev");
  // Subscribing through the connection with an explicit id must work like subscribing through a
  // session object.
  auto s1_other = conn_->SessionSubscribe(ctx_, "S1", "Other");
  ASSERT_TRUE(browser_ev && s1_ev && s2_ev && s1_other);
  const JSONWriter params =
      Raw(R"({"texts":[)"
          R"("{\"method\":\"Ev\",\"params\":{\"n\":0}}",)"
          R"("{\"method\":\"Ev\",\"sessionId\":\"S1\",\"params\":{\"n\":1}}",)"
          R"("{\"sessionId\":\"S2\",\"method\":\"Ev\",\"params\":{\"n\":2}}",)"
          R"("{\"method\":\"Ev\",\"sessionId\":\"S1\",\"params\":{\"n\":3}}",)"
          R"("{\"method\":\"Other\",\"sessionId\":\"S1\",\"params\":{\"n\":4}}",)"
          R"("{\"method\":\"Other\",\"params\":{\"n\":5}}",)"
          R"("{\"method\":\"Ev\",\"sessionId\":\"S3\",\"params\":{\"n\":6}}")"
          R"(]})");
  ASSERT_TRUE(conn_->Request(ctx_, "EmitRaw", &params, nullptr));
  EXPECT_EQ(Drain(**browser_ev), std::vector<int>{0});
  EXPECT_EQ(Drain(**s1_ev), (std::vector<int>{1, 3}));
  EXPECT_EQ(Drain(**s2_ev), std::vector<int>{2});
  EXPECT_EQ(Drain(**s1_other), std::vector<int>{4});
}

// Closing a session is local to it: a second Close reports kClosed, and requests and subscriptions
// on it fail while the connection keeps working.
TEST_F(SessionTest, ClosedSessionFailsItsCallsAndLeavesTheBrowserConnectionOpen) {
  auto session = NewSessionConn(conn_, "S1");
  ASSERT_TRUE(session->Close());
  auto again = session->Close();
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(base::ErrorCode::kClosed));
  auto request = session->Request(ctx_, "Echo", nullptr, nullptr);
  ASSERT_FALSE(request);
  EXPECT_EQ(request.error().message(), "connection closed");
  EXPECT_FALSE(session->Subscribe(ctx_, "Ev"));
  EXPECT_TRUE(conn_->Request(ctx_, "Echo", nullptr, nullptr));
  // The only message is the browser's own, with id 1: neither Close nor the refused calls wrote
  // anything, and no id was used up.
  EXPECT_EQ(Texts(), std::vector<std::string>{"{\"id\":1,\"method\":\"Echo\"}\n"});
}

TEST_F(SessionTest, AttachAsksForAFlatSessionAndDetachNamesIt) {
  server_->Handle("Target.attachToTarget", [](FakeSession&, const FakeRequest&) {
    return FakeReply::Result(boost::json::parse(R"({"sessionId":"AB12"})"));
  });
  target::Domain target(conn_.get());
  auto attached = target.AttachToTarget(ctx_, "T1");
  ASSERT_TRUE(attached) << attached.error().message();
  EXPECT_EQ(*attached, "AB12");
  // No handler is registered for the detach method, so the fake's default reply must be enough for
  // success.
  ASSERT_TRUE(target.DetachFromTarget(ctx_, "AB12"));
  EXPECT_EQ(Texts(), (std::vector<std::string>{
                         "{\"id\":1,\"method\":\"Target.attachToTarget\",\"params\":{\"targetId\":"
                         "\"T1\",\"flatten\":true}}\n",
                         "{\"id\":2,\"method\":\"Target.detachFromTarget\",\"params\":{"
                         "\"sessionId\":\"AB12\"}}\n"}));
}

// The expected message shows the layers: the typed operation, then the decoding step, then the
// cause. An absent sessionId ends in the same cause as an empty one.
TEST_F(SessionTest, AttachWithoutASessionIdIsADecodeError) {
  target::Domain target(conn_.get());
  auto attached = target.AttachToTarget(ctx_, "T1");  // the fake answers {}
  ASSERT_FALSE(attached);
  EXPECT_EQ(attached.error().message(),
            "hvx.Target: AttachToTarget: decode Target.attachToTarget reply: sessionId: missing "
            "or empty");
}

// A peer that accepts TCP and never answers the handshake holds the dial only until its
// context ends, with TLS as without.
class SilentPeerDialTest : public ::testing::TestWithParam<const char*> {};

// The parameter is the URL scheme. With ws the dial is left waiting for the upgrade response, with
// wss already for the TLS handshake, and both must end with the context's bare error.
TEST_P(SilentPeerDialTest, ContextEndsTheHandshake) {
  auto peer = testing::SilentListener::Start();
  ASSERT_TRUE(peer) << peer.error().message();
  // The clock starts before the deadline is set, so that the deadline cannot pass before it.
  const auto start = std::chrono::steady_clock::now();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 300ms);
  auto conn = Conn::Dial(ctx, (*peer)->URL(GetParam()), {.compression = true});
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // Called after the elapsed time is taken, so the dial can have been ended only by the deadline
  // and not by this cancel.
  cancel();
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().Is(base::ErrorCode::kDeadlineExceeded)) << conn.error().message();
  EXPECT_EQ(conn.error().message(), "context deadline exceeded");
  EXPECT_GE(elapsed, 300ms);
  EXPECT_LT(elapsed, 10s);  // only a generous sanity bound: the point is that it ends at all
}

INSTANTIATE_TEST_SUITE_P(Schemes, SilentPeerDialTest, ::testing::Values("ws", "wss"));

}  // namespace
}  // namespace hvx
