// Against the real browser: a hidden tab made through the browser-level Holder, reached on its
// own page endpoint, and closed again.
#include "browser/hvx/testing/chromium.h"

#include <gtest/gtest.h>

#include <chrono>

#include "browser/browserabstractions/hvx_client/holder.h"

namespace hvxclient {
namespace {

using namespace std::chrono_literals;

// Uses two connections at once: the browser-level one creates and closes the tab, and the
// page-level one runs scripts in it.
TEST(ChromiumTest, HiddenTargetEvaluatesOnItsPageEndpoint) {
  auto browser = hvx::testing::Chromium::Start();
  ASSERT_TRUE(browser) << browser.error().message();
  // One deadline of 25 seconds covers all the protocol calls below together; it starts only after
  // the browser is up, so launch time does not count against it.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 25s);

  auto holder = NewHolder(ctx, (*browser)->ws_url());
  ASSERT_TRUE(holder) << holder.error().message();
  auto target = (*holder)->CreateHiddenTarget(ctx, "about:blank");
  ASSERT_TRUE(target) << target.error().message();
  ASSERT_FALSE(target->targetId.empty());

  auto page = NewHolder(ctx, (*browser)->PageURL(target->targetId));
  ASSERT_TRUE(page) << page.error().message();
  auto& runtime = (*page)->Client.Runtime;
  // Without returnByValue the result comes back as a remote object description, which is why the
  // sum is checked as the text "2" and the type "number".
  auto sum = runtime.Evaluate(ctx, {.expression = "1+1", .returnByValue = false});
  ASSERT_TRUE(sum) << sum.error().message();
  EXPECT_EQ(sum->result.type, "number");
  EXPECT_EQ(sum->result.description, "2");
  EXPECT_FALSE(sum->exceptionDetails);

  // Small messages go compressed and large ones plain on the same connection; the browser takes
  // both.
  auto object = runtime.Evaluate(ctx, {.expression = "({})", .returnByValue = false});
  // The calls below need an object in the page to run on. Evaluating by reference is what makes
  // the reply carry an objectId.
  ASSERT_TRUE(object && object->result.objectId) << (object ? "" : object.error().message());
  // The second size is four times the threshold, so the loop covers messages on both sides of it.
  for (const std::size_t size : {std::size_t{1000}, hvx::kCompressThreshold * 4}) {
    hvx::runtime::CallFunctionOnArgs call{.functionDeclaration = "function(s) { return s.length; }",
                                          .objectId = *object->result.objectId};
    // The writer emits the argument as raw JSON: a quote, `size` letters and a closing quote. For
    // 1000 letters that is 1002 bytes, which is the size hint.
    call.arguments = std::vector<hvx::runtime::CallArgument>{
        {.value = [size](std::string& out) { out.append("\"").append(size, 'Q').append("\""); },
         .size_hint = size + 2}};
    auto length = runtime.CallFunctionOn(ctx, call);
    ASSERT_TRUE(length) << length.error().message();
    // The page counts the string without its JSON quotes, so the answer is 1000 for the 1002-byte
    // argument. A lost or damaged byte in either form of message would show up here.
    EXPECT_EQ(length->result.value, boost::json::value(size));
  }

  // The page connection first: closing the tab makes the browser drop it.
  EXPECT_TRUE((*page)->Close());
  EXPECT_TRUE((*holder)->Client.Target.CloseTarget(ctx, target->targetId));
  EXPECT_TRUE((*holder)->Close());
  cancel();
}

// Two tabs on sessions of the one browser connection: each session's binding calls reach only its
// own subscription, and detaching leaves the connection and the other session working.
TEST(ChromiumTest, SessionsOnTheBrowserConnectionKeepTheirEventsApart) {
  auto browser = hvx::testing::Chromium::Start();
  ASSERT_TRUE(browser) << browser.error().message();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 25s);
  auto holder = NewHolder(ctx, (*browser)->ws_url());
  ASSERT_TRUE(holder) << holder.error().message();

  std::vector<std::shared_ptr<Holder>> pages;
  std::vector<std::unique_ptr<hvx::runtime::BindingCalledClient>> bindings;
  std::vector<std::string> targets;
  for (int i = 0; i < 2; ++i) {
    auto target = (*holder)->CreateHiddenTarget(ctx, "about:blank");
    ASSERT_TRUE(target) << target.error().message();
    targets.push_back(target->targetId);
    auto page = NewSessionHolder(ctx, *holder, target->targetId);
    ASSERT_TRUE(page) << page.error().message();
    // Subscribing comes before the runtime is enabled and the binding added, so no call of the
    // binding can happen before someone listens.
    auto sub = (*page)->Client.Runtime.BindingCalled(ctx);
    ASSERT_TRUE(sub);
    ASSERT_TRUE((*page)->Client.Runtime.Enable(ctx));
    // Both tabs use the same binding name on purpose: only the session can tell their events
    // apart.
    ASSERT_TRUE((*page)->Client.Runtime.AddBinding(ctx, "report"));
    pages.push_back(*page);
    bindings.push_back(std::move(*sub));
  }
  // Both tabs report before either subscription is read, so an event delivered to the wrong
  // session would already be queued and would give the wrong payload below.
  for (int i = 0; i < 2; ++i) {
    auto called = pages[i]->Client.Runtime.Evaluate(
        ctx, {.expression = "report('from " + std::to_string(i) + "')", .returnByValue = true});
    ASSERT_TRUE(called) << called.error().message();
  }
  for (int i = 0; i < 2; ++i) {
    auto event = bindings[i]->Recv();
    ASSERT_TRUE(event) << event.error().message();
    EXPECT_EQ(event->payload, "from " + std::to_string(i));
  }
  // Each subscription has had its one event taken. Another one waiting would mean that the other
  // tab's call had reached it too.
  EXPECT_FALSE(bindings[0]->Ready().Fired());
  EXPECT_FALSE(bindings[1]->Ready().Fired());

  // Closing the first session Holder detaches it; the evaluation that follows shows that the
  // shared connection and the second session still answer.
  EXPECT_TRUE(pages[0]->Close());
  auto sum = pages[1]->Client.Runtime.Evaluate(ctx, {.expression = "1+1", .returnByValue = false});
  ASSERT_TRUE(sum) << sum.error().message();
  EXPECT_EQ(sum->result.description, "2");
  EXPECT_TRUE(pages[1]->Close());
  // Detaching from a tab does not close it, so both tabs are closed here through the browser-level
  // Holder, before its connection goes.
  for (const auto& id : targets) EXPECT_TRUE((*holder)->Client.Target.CloseTarget(ctx, id));
  EXPECT_TRUE((*holder)->Close());
  cancel();
}

}  // namespace
}  // namespace hvxclient
