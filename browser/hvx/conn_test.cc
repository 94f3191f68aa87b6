#include "browser/hvx/conn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/queue.h"
#include "base/select.h"
#include "browser/hvx/dialer.h"
#include "browser/hvx/internal/websocket_transport.h"
#include "browser/hvx/testing/fake_devtools_server.h"

namespace hvx {
namespace {

using ::hvx::testing::FakeDevToolsServer;
using ::hvx::testing::FakeReply;
using ::hvx::testing::FakeRequest;
using ::hvx::testing::FakeSession;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Throws on malformed JSON, so a mistyped literal fails its test instead of comparing as some
// other value.
boost::json::value J(std::string_view text) { return boost::json::parse(text); }

// Appends the text unchecked, which lets a test send params that are not an object. The closure
// owns its copy of the text, so the writer does not depend on the caller's string.
JSONWriter Raw(std::string json) {
  return [json = std::move(json)](std::string& out) { out.append(json); };
}

// A handler that answers with the request's params: each caller can tell its own reply.
FakeReply Echo(FakeSession&, const FakeRequest& request) {
  // A request without params gets an empty object, so the reply carries an object as its result in
  // that case too.
  return FakeReply::Result(request.params.is_null() ? boost::json::object() : request.params);
}

// "Emit" sends the events listed in its params ({"events":[[method, params], …]}) and then
// replies, so that once the request returns the client has read every one of them.
FakeReply Emit(FakeSession& session, const FakeRequest& request) {
  for (const auto& event : request.params.at("events").as_array()) {
    session.SendEvent(event.at(0).as_string(), event.at(1));
  }
  return FakeReply::Result(boost::json::object());
}

// A server is started before each test body. Connections are locals of the tests, so they are
// released before the fixture destroys the server.
class ConnTest : public ::testing::Test {
 protected:
  void SetUp() override { StartServer({}); }

  // May be called again inside a test to swap in a server with other options. The old server goes
  // first, and the handlers are registered anew because they belong to the server object. Recorded
  // handshakes, messages and session numbers then start from nothing.
  void StartServer(FakeDevToolsServer::Options options) {
    server_.reset();
    auto server = FakeDevToolsServer::Start(std::move(options));
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    server_->Handle("Echo", Echo);
    server_->Handle("Emit", Emit);
    // Never answers, so a caller of "Slow" stays blocked until its context or the connection ends.
    server_->Handle("Slow", [](FakeSession&, const FakeRequest&) { return FakeReply::None(); });
  }

  // Gives null on failure, after recording it with EXPECT, because ASSERT cannot be used in a
  // function that returns a value. Callers therefore check the pointer before using it. Tests that
  // want a dial to fail call Conn::Dial themselves.
  std::shared_ptr<Conn> Dial(DialOptions options = {}) {
    auto conn = Conn::Dial(ctx_, server_->URL(), options);
    EXPECT_TRUE(conn) << conn.error().message();
    return conn ? *conn : nullptr;
  }

  // Sends Emit with the given [method, params] pairs.
  void EmitEvents(Conn& conn, std::string_view events) {
    // The pairs [["E",{"n":1}]] become the params {"events":[["E",{"n":1}]]}, the shape the Emit
    // handler unpacks.
    const JSONWriter params = Raw("{\"events\":" + std::string(events) + "}");
    ASSERT_TRUE(conn.Request(ctx_, "Emit", &params, nullptr));
  }

  // The raw text of what the server received, across all of its sessions, including the line feed
  // that ends a request.
  std::vector<std::string> Texts() const {
    std::vector<std::string> texts;
    for (const auto& m : server_->Messages()) texts.push_back(m.text);
    return texts;
  }

  base::Context ctx_ = base::Context::Background();
  std::unique_ptr<FakeDevToolsServer> server_;
};

TEST_F(ConnTest, OffersExactlyTheDeflateParametersOnlyWhenAsked) {
  for (const bool compression : {true, false}) {
    SCOPED_TRACE(compression);
    // A new server per pass keeps the handshake count at one, so handshakes[0] belongs to this
    // pass.
    StartServer({});
    auto conn = Dial({.compression = compression});
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->Request(ctx_, "Echo", nullptr, nullptr));
    const auto handshakes = server_->Handshakes();
    ASSERT_EQ(handshakes.size(), 1u);
    EXPECT_EQ(handshakes[0].target, "/devtools/browser/fake");
    EXPECT_EQ(handshakes[0].host, "127.0.0.1:" + std::to_string(server_->port()));
    if (compression) {
      EXPECT_EQ(handshakes[0].extensions,
                "permessage-deflate; server_no_context_takeover; client_no_context_takeover");
    } else {
      // Without compression the header has to be absent, not merely empty.
      EXPECT_EQ(handshakes[0].extensions, std::nullopt);
    }
    for (const auto& [name, value] : handshakes[0].headers) {
      EXPECT_NE(name, "Cookie");
      EXPECT_NE(name, "Sec-WebSocket-Protocol");
    }
  }
}

class ExtensionAnswerTest : public ConnTest, public ::testing::WithParamInterface<const char*> {};

// Uses Conn::Dial directly, since the fixture's Dial would record the expected error as a test
// failure.
TEST_P(ExtensionAnswerTest, FailsTheDialWhenTheAnswerDiffersFromTheOffer) {
  StartServer({.extension_answer = GetParam()});
  auto conn = Conn::Dial(ctx_, server_->URL(), {.compression = true});
  ASSERT_FALSE(conn);
  EXPECT_THAT(conn.error().message(), HasSubstr("does not match the offer"));
}

// Each answer departs from the offer in some way: one or both parameters missing, a window size
// that was not offered, a second extension after a matching first one, or another extension name.
INSTANTIATE_TEST_SUITE_P(
    Answers, ExtensionAnswerTest,
    ::testing::Values("permessage-deflate", "permessage-deflate; server_no_context_takeover",
                      "permessage-deflate; client_no_context_takeover",
                      "permessage-deflate; server_no_context_takeover; "
                      "client_no_context_takeover; server_max_window_bits=10",
                      "permessage-deflate; server_no_context_takeover; client_max_window_bits=9",
                      "permessage-deflate; server_no_context_takeover; "
                      "client_no_context_takeover, permessage-deflate",
                      "x-webkit-deflate-frame"));

// What a request of `size` payload bytes took on the server's socket.
std::uint64_t WireBytesOf(FakeDevToolsServer& server, Conn& conn, std::size_t size) {
  // wire_bytes is treated as a running count, so the cost of a request is the last count minus the
  // one before it. Counts of 500 and then 620 would give 120.
  const auto before = server.Messages();
  const JSONWriter params = Raw("{\"pad\":\"" + std::string(size, 'a') + "\"}");
  // The reply has to be back before the messages are read again; otherwise the last entry could
  // still be the previous request.
  EXPECT_TRUE(conn.Request(base::Context::Background(), "Echo", &params, nullptr));
  const auto after = server.Messages();
  const std::uint64_t start = before.empty() ? 0 : before.back().wire_bytes;
  return after.back().wire_bytes - start;
}

TEST_F(ConnTest, CompressesSmallMessagesAndSendsLargeOnesPlain) {
  // 8 << 20 is 8 MiB, room enough that the write buffer limit plays no part here.
  auto conn = Dial({.write_buffer_size = 8 << 20, .compression = true});
  ASSERT_TRUE(conn);
  // The threshold has to hold for the whole message, not just the padding. The id, method and
  // braces add 45 bytes to the first request, which fits in the 100 left free here.
  const std::size_t small = kCompressThreshold - 100;
  const std::size_t large = kCompressThreshold + 1;
  // A run of one letter deflates to far less than a tenth of its size, while a plain message costs
  // at least its own length plus the frame header.
  EXPECT_LT(WireBytesOf(*server_, *conn, small), small / 10);
  EXPECT_GT(WireBytesOf(*server_, *conn, large), large);
  // The server read both in full.
  const auto messages = server_->Messages();
  EXPECT_EQ(messages[messages.size() - 2].size, messages[messages.size() - 2].text.size());
  EXPECT_GT(messages[messages.size() - 2].size, small);
  EXPECT_GT(messages.back().size, large);
}

TEST_F(ConnTest, SendsPlainWhenTheServerDeclinesCompression) {
  StartServer({.decline_compression = true});
  auto conn = Dial({.compression = true});
  ASSERT_TRUE(conn);
  EXPECT_EQ(server_->Handshakes()[0].extensions,
            "permessage-deflate; server_no_context_takeover; client_no_context_takeover");
  // The offer was made but not accepted, so 1000 repeated letters must cost more than 1000 bytes.
  // Deflated they would take a small fraction of that.
  EXPECT_GT(WireBytesOf(*server_, *conn, 1000), 1000u);
}

TEST_F(ConnTest, WritesOneLinePerRequestWithIdsFromOneAndNoEmptyParams) {
  // Two connections in turn show that ids are counted per connection: the second starts at 1
  // again.
  for (int connection = 0; connection < 2; ++connection) {
    auto conn = Dial();
    ASSERT_TRUE(conn);
    const JSONWriter params = Raw(R"({"name":"sendWebMChunk"})");
    ASSERT_TRUE(conn->Request(ctx_, "Runtime.enable", nullptr, nullptr));
    ASSERT_TRUE(conn->Request(ctx_, "Runtime.addBinding", &params, nullptr));
  }
  const std::vector<std::string> one_connection = {
      "{\"id\":1,\"method\":\"Runtime.enable\"}\n",
      "{\"id\":2,\"method\":\"Runtime.addBinding\",\"params\":{\"name\":\"sendWebMChunk\"}}\n"};
  // Each request waits for its reply before the next is sent, so the order of the four texts is
  // fixed.
  auto expected = one_connection;
  expected.insert(expected.end(), one_connection.begin(), one_connection.end());
  EXPECT_EQ(Texts(), expected);
}

TEST_F(ConnTest, ReturnsTheReplyResult) {
  auto conn = Dial();
  ASSERT_TRUE(conn);
  const JSONWriter params = Raw(R"({"targetId":"T1","n":[1,2]})");
  boost::json::value result;
  ASSERT_TRUE(conn->Request(ctx_, "Echo", &params, &result));
  EXPECT_EQ(result, J(R"({"targetId":"T1","n":[1,2]})"));
}

// The first three fields go into the server's error reply; the last is the full message the caller
// must see.
struct RPCErrorCase {
  std::int64_t code;
  const char* message;
  const char* data;
  const char* want;
};

TEST_F(ConnTest, ErrorRepliesReadAsRPCErrors) {
  const RPCErrorCase cases[] = {
      {-32601, "'Nope.method' wasn't found", "",
       "rpc error: 'Nope.method' wasn't found "
       "(code = -32601)"},
      {-32602, "Invalid parameters", "Failed to deserialize params.objectId",
       "rpc error: Invalid parameters (code = -32602, data = Failed to deserialize "
       "params.objectId)"},
  };
  auto conn = Dial();
  ASSERT_TRUE(conn);
  for (const auto& c : cases) {
    // Registering "Fail" again replaces the handler of the previous pass. The case is captured by
    // value because the server keeps the handler after this loop and its array are gone.
    server_->Handle("Fail", [c](FakeSession&, const FakeRequest&) {
      return FakeReply::Error(c.code, c.message, c.data);
    });
    // Both cases share one connection, so this also shows that an error reply fails its own
    // request and leaves the connection usable.
    auto status = conn->Request(ctx_, "Fail", nullptr, nullptr);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), c.want);
  }
}

TEST_F(ConnTest, ContextEndingBeforeTheReplyReturnsAtOnceAndTheLateReplyIsDropped) {
  auto [ctx, cancel] = base::WithCancel(ctx_);
  std::atomic<std::uint64_t> slow_id = 0;
  std::shared_ptr<FakeSession> session;
  server_->Handle("Slow", [&, cancel = cancel](FakeSession&, const FakeRequest& request) {
    // Stored before cancel(), because cancelling releases the test thread, which then reads the
    // id. It is atomic since the handler does not run on the test thread.
    slow_id = request.id;
    cancel();  // the caller is waiting now; end its context before any reply
    return FakeReply::None();
  });
  auto conn = Dial();
  ASSERT_TRUE(conn);
  auto status = conn->Request(ctx, "Slow", nullptr, nullptr);
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().Is(base::ErrorCode::kCanceled));
  EXPECT_EQ(status.error().message(), "context canceled");

  // The late reply comes first on the wire; the next request still gets its own.
  server_->WaitForSession(0)->Reply(slow_id, J(R"({"late":true})"));
  const JSONWriter params = Raw(R"({"own":true})");
  boost::json::value result;
  // The late reply carries the id of a request that has stopped waiting. It must neither be handed
  // to this one nor break the connection.
  ASSERT_TRUE(conn->Request(ctx_, "Echo", &params, &result));
  EXPECT_EQ(result, J(R"({"own":true})"));
}

TEST_F(ConnTest, ContextEndedBeforeTheCallSendsNothing) {
  auto [ctx, cancel] = base::WithCancel(ctx_);
  cancel();
  auto conn = Dial();
  ASSERT_TRUE(conn);
  auto status = conn->Request(ctx, "Echo", nullptr, nullptr);
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().Is(base::ErrorCode::kCanceled));
  // A message sent by the cancelled call would have reached the server ahead of this one. That
  // this request gets id 1 also shows that the cancelled call used up no id.
  ASSERT_TRUE(conn->Request(ctx_, "Echo", nullptr, nullptr));
  EXPECT_EQ(Texts(), std::vector<std::string>{"{\"id\":1,\"method\":\"Echo\"}\n"});
}

TEST_F(ConnTest, ManyTasksAtOnceEachGetTheirOwnReply) {
  auto conn = Dial({.write_buffer_size = 1 << 20, .compression = true});
  ASSERT_TRUE(conn);
  constexpr int kTasks = 8;
  constexpr int kEach = 40;
  // Counts mismatches from all tasks; atomic because the worker threads share it.
  std::atomic<int> wrong = 0;
  std::vector<std::thread> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Some large enough to go out uncompressed, so both kinds of write interleave.
        const std::string pad(i % 5 == 0 ? kCompressThreshold + 10 : 10, 'p');
        // The pair of task and index makes each body unique, so a reply delivered to the wrong
        // caller cannot compare equal.
        const std::string body = R"({"t":)" + std::to_string(t) + R"(,"i":)" + std::to_string(i) +
                                 R"(,"pad":")" + pad + "\"}";
        const JSONWriter params = Raw(body);
        boost::json::value result;
        if (!conn->Request(ctx_, "Echo", &params, &result) || result != J(body)) ++wrong;
      }
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(wrong, 0);
  // 8 tasks with 40 requests each make 320 messages, 64 of them with the large padding (i = 0, 5,
  // … 35).
  EXPECT_EQ(server_->Messages().size(), static_cast<std::size_t>(kTasks * kEach));
}

TEST_F(ConnTest, SubscriptionsSeeOnlyLaterEventsOfTheirNameInOrder) {
  auto conn = Dial();
  ASSERT_TRUE(conn);
  EmitEvents(*conn, R"([["Runtime.bindingCalled",{"n":0}]])");  // before subscribing

  auto sub = conn->Subscribe(ctx_, "Runtime.bindingCalled");
  ASSERT_TRUE(sub);
  auto other = conn->Subscribe(ctx_, "Runtime.bindingCalled");
  ASSERT_TRUE(other);
  // The event with n = 0 came before the subscription and must not count as waiting.
  EXPECT_FALSE((*sub)->Ready().Fired());
  EmitEvents(*conn, R"([["Runtime.bindingCalled",{"n":1}],["Page.other",{"n":99}],
                        ["Runtime.bindingCalled",{"n":2}],["Runtime.bindingCalled",{"n":3}]])");

  // Both subscriptions get the full sequence: taking an event from one does not take it from the
  // other. Page.other has another name and must not appear between 1 and 2.
  for (auto* s : {sub->get(), other->get()}) {
    EXPECT_TRUE(s->Ready().Fired());
    for (int n = 1; n <= 3; ++n) {
      auto event = s->Recv();
      ASSERT_TRUE(event) << event.error().message();
      EXPECT_EQ(*event, J("{\"n\":" + std::to_string(n) + "}"));
    }
    // All taken: a fresh signal that has not fired.
    EXPECT_FALSE(s->Ready().Fired());
  }
}

TEST_F(ConnTest, CloseWakesSubscribersWhoDrainAndThenGetTheClosedError) {
  auto conn = Dial();
  ASSERT_TRUE(conn);
  auto busy = conn->Subscribe(ctx_, "E");
  auto idle = conn->Subscribe(ctx_, "E2");
  ASSERT_TRUE(busy && idle);
  EmitEvents(*conn, R"([["E",{"n":1}],["E",{"n":2}]])");

  // One subscriber waits on its readiness signal with nothing waiting for it.
  std::optional<base::Error> idle_end;
  // The thread may reach Wait before or after Close runs. The signal has to release it in both
  // cases.
  std::thread waiter([&] {
    (*idle)->Ready().Wait();
    auto event = (*idle)->Recv();
    if (!event) idle_end = event.error();
  });
  ASSERT_TRUE(conn->Close());
  // Joining first makes the thread's write to idle_end visible here.
  waiter.join();
  ASSERT_TRUE(idle_end);
  EXPECT_TRUE(idle_end->Is(base::ErrorCode::kClosed));

  // The other still takes what was left, then gets the closed error.
  EXPECT_TRUE((*busy)->Ready().Fired());
  // The inner star opens the Result that holds the subscription, the outer one the Result that
  // Recv returns.
  EXPECT_EQ(*(*busy)->Recv(), J(R"({"n":1})"));
  EXPECT_EQ(*(*busy)->Recv(), J(R"({"n":2})"));
  auto end = (*busy)->Recv();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().message(), "connection closed");
  // The signal still reads as fired after the end, so code that waits on it before Recv gets the
  // error instead of blocking.
  EXPECT_TRUE((*busy)->Ready().Fired());

  auto late = conn->Subscribe(ctx_, "E");
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(base::ErrorCode::kClosed));
}

TEST_F(ConnTest, SubscriptionEndsWithItsContextEvenWithEventsLeft) {
  auto conn = Dial();
  ASSERT_TRUE(conn);
  auto [ctx, cancel] = base::WithCancel(ctx_);
  auto sub = conn->Subscribe(ctx, "E");
  ASSERT_TRUE(sub);
  EmitEvents(*conn, R"([["E",{"n":1}]])");
  // The event is already waiting, so this signal has fired before cancel() is called. What matters
  // is the Recv below: it has to report the cancellation and not hand out n = 1.
  const base::Signal ready = (*sub)->Ready();
  cancel();
  ready.Wait();
  auto event = (*sub)->Recv();
  ASSERT_FALSE(event);
  EXPECT_TRUE(event.error().Is(base::ErrorCode::kCanceled));

  // A subscription that was closed drains what it had; the connection goes on.
  auto closed = conn->Subscribe(ctx_, "E");
  ASSERT_TRUE(closed);
  EmitEvents(*conn, R"([["E",{"n":2}]])");
  (*closed)->Close();
  // Arrives after Close, so the subscription must not deliver it: after n = 2 comes the end.
  EmitEvents(*conn, R"([["E",{"n":3}]])");
  EXPECT_EQ(*(*closed)->Recv(), J(R"({"n":2})"));
  auto after = (*closed)->Recv();
  ASSERT_FALSE(after);
  // The text differs from "connection closed", so a caller can tell that just this subscription
  // ended.
  EXPECT_EQ(after.error().message(), "subscription closed");
  EXPECT_TRUE(conn->Request(ctx_, "Echo", nullptr, nullptr));
}

TEST_F(ConnTest, RecvWaitsForTheNextEvent) {
  auto conn = Dial();
  ASSERT_TRUE(conn);
  auto sub = conn->Subscribe(ctx_, "E");
  ASSERT_TRUE(sub);
  std::optional<boost::json::value> got;
  // Recv may start before or after the event arrives. Both orders must give n = 7, so the test
  // needs no delay.
  std::thread receiver([&] {
    auto event = (*sub)->Recv();
    if (event) got = *event;
  });
  EmitEvents(*conn, R"([["E",{"n":7}]])");
  receiver.join();
  EXPECT_EQ(got, J(R"({"n":7})"));
}

TEST_F(ConnTest, TooLargeMessageFailsThatConnectionForGoodButNotOthers) {
  constexpr std::size_t kLimit = 1024;
  auto small = Dial({.write_buffer_size = kLimit});
  auto other = Dial({.write_buffer_size = kLimit});
  ASSERT_TRUE(small && other);

  // 1024 letters and two quotes make 1026 bytes, over the limit even before the id and method are
  // added.
  const JSONWriter big = Raw("\"" + std::string(kLimit, 'x') + "\"");
  auto status = small->Request(ctx_, "Echo", &big, nullptr);
  ASSERT_FALSE(status);
  EXPECT_THAT(status.error().message(), StartsWith("message too large"));
  EXPECT_THAT(status.error().message(), HasSubstr("larger write buffer or compression"));
  // This request would fit easily. It gets the very same error because the first failure is kept
  // and ends the connection.
  auto later = small->Request(ctx_, "Echo", nullptr, nullptr);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error(), status.error());

  EXPECT_TRUE(other->Request(ctx_, "Echo", nullptr, nullptr));
  // Nothing of the oversized request may reach the server, not even a first part.
  EXPECT_EQ(Texts(), std::vector<std::string>{"{\"id\":1,\"method\":\"Echo\"}\n"});
  // Sessions are numbered from 0 in the order of dialling, so 1 is the second connection.
  EXPECT_EQ(server_->Messages()[0].session, 1);
}

TEST_F(ConnTest, CloseFailsWaitingRequestsAtOnceAndOnlyOnce) {
  auto conn = Dial();
  ASSERT_TRUE(conn);
  std::optional<base::Status> waiting;
  std::thread caller([&] { waiting = conn->Request(ctx_, "Slow", nullptr, nullptr); });
  // Without this wait Close could run before the request is sent, and the test would cover a
  // request on a closed connection instead of one that is waiting.
  ASSERT_TRUE(server_->WaitForMessages(1));
  ASSERT_TRUE(conn->Close());
  caller.join();
  ASSERT_FALSE(*waiting);
  EXPECT_TRUE(waiting->error().Is(base::ErrorCode::kClosed));
  EXPECT_EQ(waiting->error().message(), "connection closed");

  // The first Close succeeds. A second one reports that the connection has already ended.
  auto again = conn->Close();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), ConnectionClosedError());
  auto after = conn->Request(ctx_, "Echo", nullptr, nullptr);
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Is(base::ErrorCode::kClosed));
  // No close frame: the server just sees the socket end.
  EXPECT_TRUE(server_->WaitForSessionEnd(0));
}

TEST_F(ConnTest, PeerGoingAwayClosesTheConnectionWithTheCause) {
  for (const bool close_frame : {false, true}) {
    SCOPED_TRACE(close_frame);
    StartServer({});
    auto conn = Dial();
    ASSERT_TRUE(conn);
    auto sub = conn->Subscribe(ctx_, "E");
    ASSERT_TRUE(sub);
    std::optional<base::Status> waiting;
    std::thread caller([&] { waiting = conn->Request(ctx_, "Slow", nullptr, nullptr); });
    ASSERT_TRUE(server_->WaitForMessages(1));
    auto session = server_->WaitForSession(0);
    // The peer ends the connection either with a WebSocket close frame or by just dropping the
    // socket. The client must treat both as a failed read.
    if (close_frame) {
      session->SendClose();
    } else {
      session->Drop();
    }
    caller.join();
    ASSERT_FALSE(*waiting);
    EXPECT_TRUE(waiting->error().Is(base::ErrorCode::kClosed));
    EXPECT_THAT(waiting->error().message(), StartsWith("connection closed: read: "));
    auto end = (*sub)->Recv();
    ASSERT_FALSE(end);
    // The waiting request, the subscription and a later Close all report one error, the cause that
    // was recorded first.
    EXPECT_EQ(end.error(), waiting->error());
    auto close = conn->Close();
    ASSERT_FALSE(close);
    EXPECT_EQ(close.error(), waiting->error());
  }
}

TEST_F(ConnTest, AnswersPings) {
  auto conn = Dial({.compression = true});
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Request(ctx_, "Echo", nullptr, nullptr));
  // No request is under way at this point, so the client has to answer the ping by itself.
  server_->WaitForSession(0)->Ping();
  EXPECT_TRUE(server_->WaitForPongs(0, 1));
  // The pong must leave the stream intact for the next request.
  EXPECT_TRUE(conn->Request(ctx_, "Echo", nullptr, nullptr));
}

TEST_F(ConnTest, ReadsLargeCompressedMessagesInFull) {
  // Past Beast's default 16 MiB limit on incoming messages; marks every 4 KiB so that a piece
  // lost or repeated between reads would show.
  const std::string payload = [] {
    // 17 << 20 is 17825792 bytes, which gives 4352 marks. They run from 10000000 to 10004351, all
    // eight digits long, so each replaces exactly eight dots and the length stays the same.
    std::string s(17 << 20, '.');
    for (std::size_t i = 0; i < s.size(); i += 4096)
      s.replace(i, 8, std::to_string(10000000 + i / 4096));
    return s;
  }();
  server_->Handle("Big", [&](FakeSession& session, const FakeRequest&) {
    // Sent before the reply, so the event is already queued when the request returns.
    session.SendEvent("Runtime.bindingCalled", boost::json::object{{"payload", payload}});
    return FakeReply::Result(boost::json::object{{"size", payload.size()}});
  });
  auto conn = Dial({.compression = true});
  ASSERT_TRUE(conn);
  auto sub = conn->Subscribe(ctx_, "Runtime.bindingCalled");
  ASSERT_TRUE(sub);
  ASSERT_TRUE(conn->Request(ctx_, "Big", nullptr, nullptr));
  auto event = (*sub)->Recv();
  ASSERT_TRUE(event) << event.error().message();
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 17 MiB strings on a mismatch.
  EXPECT_TRUE(event->at("payload").as_string() == payload);
}

TEST_F(ConnTest, MalformedMessageClosesTheConnection) {
  // The WebSocket message is complete but the JSON in it stops short. The client cannot wait for
  // more, so the whole connection ends and not just request 1.
  server_->Handle("Bad", [](FakeSession&, const FakeRequest&) {
    return FakeReply::Raw("{\"id\":1,\"result\":{");
  });
  auto conn = Dial();
  ASSERT_TRUE(conn);
  auto status = conn->Request(ctx_, "Bad", nullptr, nullptr);
  ASSERT_FALSE(status);
  EXPECT_THAT(status.error().message(), StartsWith("connection closed: decode message: "));
}

TEST_F(ConnTest, DialErrors) {
  auto [done, cancel] = base::WithCancel(ctx_);
  cancel();
  auto canceled = Conn::Dial(done, server_->URL(), {});
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(canceled.error().Is(base::ErrorCode::kCanceled));

  const std::string url = server_->URL();
  server_->Refuse();
  auto refused = Conn::Dial(ctx_, url, {});
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), StartsWith("connect to 127.0.0.1:"));
  // Covers both attempts: the cancelled dial must not have connected either.
  EXPECT_EQ(server_->Connections(), 0);
}

TEST_F(ConnTest, RejectsEndpointsItCannotDialWithoutAnyTraffic) {
  const std::string port = std::to_string(server_->port());
  // The list needs a single element type, hence the explicit std::string around the plain
  // literals.
  for (const std::string& url :
       {"http://127.0.0.1:" + port + "/devtools/browser/x", "https://127.0.0.1:" + port + "/",
        "ws://user:secret@127.0.0.1:" + port + "/", "ws://127.0.0.1:" + port + "x/",
        std::string("ws://127.0.0.1:70000/"), std::string("ws:///nohost"),
        std::string("not a url")}) {
    auto conn = Conn::Dial(ctx_, url, {});
    EXPECT_FALSE(conn) << url;
  }
  // All of these are turned down from the URL alone, before a socket is opened.
  EXPECT_EQ(server_->Connections(), 0);
}

// An in-memory byte stream: what the client writes is handed to a scripted peer, which answers
// through `incoming`.
class PipeStream : public ByteStream {
 public:
  explicit PipeStream(std::function<void(std::string_view)> peer) : peer_(std::move(peer)) {}
  base::Result<std::size_t> Read(char* buf, std::size_t size) override {
    std::unique_lock lock(mu_);
    // Waits for bytes or for Close. Waking with an empty buffer can only mean Close, which is the
    // end of the stream.
    cv_.wait(lock, [&] { return closed_ || !incoming_.empty(); });
    if (incoming_.empty()) return base::Fail("stream closed");
    // Hands out what is there, up to the caller's size, and keeps the rest for the next call: with
    // 10 bytes buffered and a size of 4, it returns 4 and leaves 6.
    const std::size_t n = std::min(size, incoming_.size());
    std::copy_n(incoming_.begin(), n, buf);
    incoming_.erase(incoming_.begin(), incoming_.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }
  base::Status Write(std::string_view bytes) override {
    // Called without holding mu_, because the peer answers through Feed, which locks it. Taking
    // the lock here would deadlock.
    peer_(bytes);
    return base::Ok();
  }
  base::Status Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    // Wakes a Read that is blocked, so that the connection's reader can finish.
    cv_.notify_all();
    return base::Ok();
  }
  void Feed(std::string_view bytes) {
    std::lock_guard lock(mu_);
    incoming_.insert(incoming_.end(), bytes.begin(), bytes.end());
    cv_.notify_all();
  }

 private:
  std::function<void(std::string_view)> peer_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<char> incoming_;
  bool closed_ = false;
};

TEST(CustomDialerTest, CarriesJSONOverTheDialersStream) {
  std::vector<std::string> written;
  // Does not own the stream, which passes to the connection. The peer's lambda captures this
  // variable by reference because the stream does not exist yet when the lambda is made; it is set
  // before the first write.
  PipeStream* pipe = nullptr;
  const Dialer dialer = [&](const base::Context&,
                            std::string_view url) -> base::Result<std::unique_ptr<ByteStream>> {
    // The URL reaches the dialer untouched. The limit to ws and wss does not apply here.
    EXPECT_EQ(url, "anything://at/all");
    auto stream = std::make_unique<PipeStream>([&](std::string_view bytes) {
      written.emplace_back(bytes);
      // The peer answers with an event and the reply split across reads.
      pipe->Feed(R"({"method":"E","params":{"n":1}} {"id":1,"res)");
      // The first piece holds a whole event and the reply up to the middle of the key "result".
      // The reader must deliver the event and keep the rest until this piece completes it.
      pipe->Feed(R"(ult":{"ok":true}})");
    });
    pipe = stream.get();
    return stream;
  };
  const auto ctx = base::Context::Background();
  auto conn = Conn::Dial(ctx, "anything://at/all", {.dialer = dialer});
  ASSERT_TRUE(conn) << conn.error().message();
  auto sub = (*conn)->Subscribe(ctx, "E");
  ASSERT_TRUE(sub);
  boost::json::value result;
  ASSERT_TRUE((*conn)->Request(ctx, "Do.it", nullptr, &result));
  EXPECT_EQ(result, J(R"({"ok":true})"));
  // The event stood before the reply in the stream, so it is already waiting.
  EXPECT_EQ(*(*sub)->Recv(), J(R"({"n":1})"));
  // Just the JSON text and its line feed, with no WebSocket framing around it.
  EXPECT_EQ(written, std::vector<std::string>{"{\"id\":1,\"method\":\"Do.it\"}\n"});
  EXPECT_TRUE((*conn)->Close());
}

}  // namespace
}  // namespace hvx
