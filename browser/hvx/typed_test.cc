// The typed Target and Runtime groups: the exact requests they write, how they read replies and
// events, and the form of their errors.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "browser/hvx/client.h"
#include "browser/hvx/testing/fake_devtools_server.h"

namespace hvx {
namespace {

using ::hvx::testing::FakeDevToolsServer;
using ::hvx::testing::FakeReply;
using ::hvx::testing::FakeRequest;
using ::hvx::testing::FakeSession;

// Throws on malformed JSON, so a typo in a test's literal fails that test.
boost::json::value J(std::string_view text) { return boost::json::parse(text); }

// Gives each test its own server, connection and client, so request ids and recorded messages
// start afresh.
class TypedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = FakeDevToolsServer::Start();
    ASSERT_TRUE(server);
    server_ = std::move(*server);
    auto conn = Conn::Dial(ctx_, server_->URL(), {.write_buffer_size = 1 << 20});
    ASSERT_TRUE(conn);
    conn_ = *conn;
    // The client gets only a raw pointer. conn_ is declared before client_ and so is destroyed
    // after it.
    client_ = std::make_unique<Client>(conn_.get());
  }

  // Scripts the same successful result for each later request of `method`. The text is parsed
  // here, once, and the handler keeps the value.
  void Answer(std::string method, std::string_view result) {
    server_->Handle(std::move(method), [r = J(result)](FakeSession&, const FakeRequest&) {
      return FakeReply::Result(r);
    });
  }

  // The newest request as the server read it. At least one message must have arrived, which holds
  // once a call has had its reply.
  std::string LastText() const { return server_->Messages().back().text; }

  base::Context ctx_ = base::Context::Background();
  std::unique_ptr<FakeDevToolsServer> server_;
  std::shared_ptr<Conn> conn_;
  std::unique_ptr<Client> client_;
};

struct CreateTargetCase {
  target::CreateTargetArgs args;
  const char* params;
};

// The expected texts fix the order of members whatever the order of the setters: the second case
// sets background before newWindow, yet newWindow is written first. Members set to false or 0 are
// written too; only unset ones are left out.
TEST_F(TypedTest, CreateTargetWritesSetMembersInOrder) {
  const CreateTargetCase cases[] = {
      {target::CreateTargetArgs{.url = "about:blank"}, R"({"url":"about:blank"})"},
      {target::CreateTargetArgs{.url = "about:blank"}.SetBackground(true).SetNewWindow(false),
       R"({"url":"about:blank","newWindow":false,"background":true})"},
      {target::CreateTargetArgs{.url = "x"}
           .SetForTab(false)
           .SetBackground(false)
           .SetNewWindow(true)
           .SetEnableBeginFrameControl(true)
           .SetBrowserContextID("C\"1")
           .SetHeight(0)
           .SetWidth(640),
       R"({"url":"x","width":640,"height":0,"browserContextId":"C\"1",)"
       R"("enableBeginFrameControl":true,"newWindow":true,"background":false,"forTab":false})"},
  };
  // The extra member checks that the decoder passes over what it does not know.
  Answer("Target.createTarget", R"({"targetId":"T1","extra":[1]})");
  for (const auto& c : cases) {
    auto reply = client_->Target.CreateTarget(ctx_, c.args);
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->targetId, "T1");
    // Ids count up from 1 and each case sends one request, so the number of messages so far is
    // also the id of the latest: the first case expects "id":1, the second "id":2.
    EXPECT_EQ(LastText(), std::string(R"({"id":)") + std::to_string(server_->Messages().size()) +
                              R"(,"method":"Target.createTarget","params":)" + c.params + "}\n");
  }
}

TEST_F(TypedTest, WritesEachMethodsParameters) {
  Answer("Runtime.evaluate", R"({"result":{"type":"object","objectId":"O1"}})");
  Answer("Runtime.callFunctionOn", R"({"result":{"type":"undefined"}})");
  // An argument's value is a function that appends JSON text straight to the request, so it has to
  // write the quotes around its string itself.
  runtime::CallFunctionOnArgs call{
      .functionDeclaration = "function(u) { return this.addFrame(u); }",
      .objectId = "O1",
      .arguments = std::vector<runtime::CallArgument>{
          {.value = [](std::string& out) { out.append("\"data:image/png;base64,iVBO\""); },
           .size_hint = 27}}};
  // With no arguments set, the request must have no "arguments" member at all, rather than an
  // empty list.
  runtime::CallFunctionOnArgs no_args{.functionDeclaration = "function() {}", .objectId = "O1"};
  no_args.awaitPromise = true;

  // Each call is reduced to a bool so that methods with different reply types fit one table. The
  // expected text starts at the method name; the loop adds the id before it and the closing brace
  // and newline after it.
  const std::pair<std::function<bool()>, const char*> cases[] = {
      {[&] { return bool(client_->Target.ActivateTarget(ctx_, "T1")); },
       R"("Target.activateTarget","params":{"targetId":"T1"})"},
      {[&] { return bool(client_->Target.CloseTarget(ctx_, "T1")); },
       R"("Target.closeTarget","params":{"targetId":"T1"})"},
      {[&] { return bool(client_->Runtime.Enable(ctx_)); }, R"("Runtime.enable")"},
      {[&] { return bool(client_->Runtime.AddBinding(ctx_, "sendWebMChunk")); },
       R"("Runtime.addBinding","params":{"name":"sendWebMChunk"})"},
      {[&] {
         // The expression holds a real line break, which must go out escaped as \n. The expected
         // literal uses the x delimiter because the expression's own )" would end a plain raw
         // string.
         return bool(client_->Runtime.Evaluate(
             ctx_, {.expression = "new Recorder(\n640)", .returnByValue = false}));
       },
       R"x("Runtime.evaluate","params":{"expression":"new Recorder(\n640)","returnByValue":false})x"},
      {[&] { return bool(client_->Runtime.CallFunctionOn(ctx_, call)); },
       R"("Runtime.callFunctionOn","params":{"functionDeclaration":)"
       R"("function(u) { return this.addFrame(u); }","objectId":"O1",)"
       R"("arguments":[{"value":"data:image/png;base64,iVBO"}]})"},
      {[&] { return bool(client_->Runtime.CallFunctionOn(ctx_, no_args)); },
       R"("Runtime.callFunctionOn","params":{"functionDeclaration":"function() {}",)"
       R"("objectId":"O1","awaitPromise":true})"},
      {[&] { return bool(client_->Runtime.ReleaseObject(ctx_, "O1")); },
       R"("Runtime.releaseObject","params":{"objectId":"O1"})"},
  };
  for (const auto& [call_it, want] : cases) {
    ASSERT_TRUE(call_it()) << want;
    EXPECT_EQ(LastText(), R"({"id":)" + std::to_string(server_->Messages().size()) +
                              R"(,"method":)" + want + "}\n");
  }
}

// The reply carries a member "new" that must not disturb the decoding of its neighbours.
TEST_F(TypedTest, DecodesRepliesAndIgnoresUnknownMembers) {
  Answer("Runtime.evaluate",
         R"({"result":{"type":"object","className":"Recorder","objectId":"O9","new":1},)"
         R"("exceptionDetails":{"exceptionId":3,"text":"Uncaught","lineNumber":4,)"
         R"("columnNumber":5,"exception":{"type":"object","description":"Error: no"}}})");
  auto reply = client_->Runtime.Evaluate(ctx_, {.expression = "x"});
  // An exception thrown by the evaluated script is part of a successful reply: the call succeeds
  // and the caller has to look at exceptionDetails.
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->result.type, "object");
  EXPECT_EQ(reply->result.className, "Recorder");
  EXPECT_EQ(reply->result.objectId, "O9");
  ASSERT_TRUE(reply->exceptionDetails);
  EXPECT_EQ(reply->exceptionDetails->text, "Uncaught");
  EXPECT_EQ(reply->exceptionDetails->lineNumber, 4);
  ASSERT_TRUE(reply->exceptionDetails->exception);
  EXPECT_EQ(reply->exceptionDetails->exception->description, "Error: no");
}

// Takes one failure of each kind in turn: an error reply, replies of the wrong type, a canceled
// context and a closed connection. Each message must start with the group and operation, and the
// last two must also keep their error code.
TEST_F(TypedTest, ErrorsNameDomainOperationAndCause) {
  server_->Handle("Runtime.addBinding", [](FakeSession&, const FakeRequest&) {
    return FakeReply::Error(-32000, "Cannot add binding");
  });
  Answer("Target.createTarget", R"({"targetId":7})");
  // The wrong value sits inside result, but the expected message names only the innermost member,
  // objectId.
  Answer("Runtime.evaluate", R"({"result":{"type":"object","objectId":false}})");

  auto binding = client_->Runtime.AddBinding(ctx_, "b");
  ASSERT_FALSE(binding);
  EXPECT_EQ(binding.error().message(),
            "hvx.Runtime: AddBinding: rpc error: Cannot add binding (code = -32000)");
  auto created = client_->Target.CreateTarget(ctx_, {.url = "about:blank"});
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message(),
            "hvx.Target: CreateTarget: decode Target.createTarget reply: targetId: cannot decode "
            "number as string");
  auto evaluated = client_->Runtime.Evaluate(ctx_, {.expression = "x"});
  ASSERT_FALSE(evaluated);
  EXPECT_EQ(evaluated.error().message(),
            "hvx.Runtime: Evaluate: decode Runtime.evaluate reply: objectId: cannot decode bool "
            "as string");

  // Canceling the derived context leaves ctx_ usable for the call after it.
  auto [ctx, cancel] = base::WithCancel(ctx_);
  cancel();
  auto canceled = client_->Runtime.CallFunctionOn(ctx, {});
  ASSERT_FALSE(canceled);
  EXPECT_EQ(canceled.error().message(), "hvx.Runtime: CallFunctionOn: context canceled");
  EXPECT_TRUE(canceled.error().Is(base::ErrorCode::kCanceled));

  // Closing has to come last, since the other cases need the live connection.
  ASSERT_TRUE(conn_->Close());
  auto closed = client_->Target.CloseTarget(ctx_, "T1");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "hvx.Target: CloseTarget: connection closed");
  EXPECT_TRUE(closed.error().Is(base::ErrorCode::kClosed));
}

// The handler for the made-up method "Emit" pushes one good and one malformed event, and the test
// reads both through the typed subscription.
TEST_F(TypedTest, BindingCalledDeliversTypedEvents) {
  server_->Handle("Emit", [](FakeSession& session, const FakeRequest&) {
    session.SendEvent("Runtime.bindingCalled",
                      J(R"({"name":"sendWebMChunk","payload":"{\"data\":\"GkXf\",\"done\":false}",)"
                        R"("executionContextId":2})"));
    // A number where payload must be a string, to make decoding fail.
    session.SendEvent("Runtime.bindingCalled", J(R"({"name":"b","payload":5})"));
    return FakeReply::Result(boost::json::object());
  });
  // Subscribe before triggering, so that the receiver exists when the events arrive.
  auto calls = client_->Runtime.BindingCalled(ctx_);
  ASSERT_TRUE(calls);
  // The server sends both events before the reply, so they are ahead of it on the wire.
  ASSERT_TRUE(conn_->Request(ctx_, "Emit", nullptr, nullptr));
  auto event = (*calls)->Recv();
  ASSERT_TRUE(event) << event.error().message();
  EXPECT_EQ(event->name, "sendWebMChunk");
  // Decoding removes one level of escaping and stops there: the payload stays a string, although
  // it holds JSON.
  EXPECT_EQ(event->payload, R"({"data":"GkXf","done":false})");
  EXPECT_EQ(event->executionContextId, 2);
  // A malformed event comes out of Recv as an error in its place in the order, not silently
  // dropped.
  auto bad = (*calls)->Recv();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "decode Runtime.bindingCalled event: payload: cannot decode number as string");
  (*calls)->Close();
  // Closing the subscription must fire Ready, so that a waiter on it wakes.
  EXPECT_TRUE((*calls)->Ready().Fired());
}

}  // namespace
}  // namespace hvx
