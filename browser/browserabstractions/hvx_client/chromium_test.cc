// Against the real browser: a hidden tab made through the browser-level Holder, reached on its
// own page endpoint, and closed again.
#include "browser/hvx/testing/chromium.h"

#include <gtest/gtest.h>

#include <chrono>

#include "browser/browserabstractions/hvx_client/holder.h"

namespace hvxclient {
namespace {

using namespace std::chrono_literals;

TEST(ChromiumTest, HiddenTargetEvaluatesOnItsPageEndpoint) {
  auto browser = hvx::testing::Chromium::Start();
  ASSERT_TRUE(browser) << browser.error().message();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 25s);

  auto holder = NewHolder(ctx, (*browser)->ws_url());
  ASSERT_TRUE(holder) << holder.error().message();
  auto target = (*holder)->CreateHiddenTarget(ctx, "about:blank");
  ASSERT_TRUE(target) << target.error().message();
  ASSERT_FALSE(target->targetId.empty());

  auto page = NewHolder(ctx, (*browser)->PageURL(target->targetId));
  ASSERT_TRUE(page) << page.error().message();
  auto& runtime = (*page)->Client.Runtime;
  auto sum = runtime.Evaluate(ctx, {.expression = "1+1", .returnByValue = false});
  ASSERT_TRUE(sum) << sum.error().message();
  EXPECT_EQ(sum->result.type, "number");
  EXPECT_EQ(sum->result.description, "2");
  EXPECT_FALSE(sum->exceptionDetails);

  // Small messages go compressed and large ones plain on the same connection; the browser takes
  // both.
  auto object = runtime.Evaluate(ctx, {.expression = "({})", .returnByValue = false});
  ASSERT_TRUE(object && object->result.objectId) << (object ? "" : object.error().message());
  for (const std::size_t size : {std::size_t{1000}, hvx::kCompressThreshold * 4}) {
    hvx::runtime::CallFunctionOnArgs call{.functionDeclaration = "function(s) { return s.length; }",
                                          .objectId = *object->result.objectId};
    call.arguments = std::vector<hvx::runtime::CallArgument>{
        {.value = [size](std::string& out) { out.append("\"").append(size, 'Q').append("\""); },
         .size_hint = size + 2}};
    auto length = runtime.CallFunctionOn(ctx, call);
    ASSERT_TRUE(length) << length.error().message();
    EXPECT_EQ(length->result.value, boost::json::value(size));
  }

  // The page connection first: closing the tab makes the browser drop it.
  EXPECT_TRUE((*page)->Close());
  EXPECT_TRUE((*holder)->Client.Target.CloseTarget(ctx, target->targetId));
  EXPECT_TRUE((*holder)->Close());
  cancel();
}

}  // namespace
}  // namespace hvxclient
