/*
 * Checks the path replacement on plain strings first, then opens holders on the derived URL, using
 * a fake DevTools server to see which target the handshake asked for. The error cases tell a URL
 * that fails to parse from one that parses but cannot be dialled.
 */
#include "encoder/page/page_endpoint.h"

#include <gtest/gtest.h>

#include "browser/browserabstractions/hvx_client/holder.h"
#include "browser/hvx/testing/fake_devtools_server.h"

namespace encoder {
namespace {

TEST(BrowserWSToPageWSTest, ReplacesOnlyThePath) {
  // In "a?b#c%d" the ? and # would end the path and the % would start an escape, so all three must
  // come out escaped. The last row has no path to replace and gains one.
  const struct {
    const char* browser;
    const char* target;
    const char* page;
  } cases[] = {
      {"ws://127.0.0.1:9222/devtools/browser/b1?x=1#f", "T1",
       "ws://127.0.0.1:9222/devtools/page/T1?x=1#f"},
      {"ws://127.0.0.1:9222/devtools/browser/b1", "T 1", "ws://127.0.0.1:9222/devtools/page/T%201"},
      {"ws://127.0.0.1:9222/devtools/browser/b1", "a?b#c%d",
       "ws://127.0.0.1:9222/devtools/page/a%3Fb%23c%25d"},
      {"wss://user:pw@[::1]:443/devtools/browser/b1", "8F1C0DAB77E6A3C4E5F6A7B8C9D0E1F2",
       "wss://user:pw@[::1]:443/devtools/page/8F1C0DAB77E6A3C4E5F6A7B8C9D0E1F2"},
      {"ws://browser.example", "T1", "ws://browser.example/devtools/page/T1"},
  };
  for (const auto& c : cases) {
    auto page = BrowserWSToPageWS(c.browser, c.target);
    ASSERT_TRUE(page) << c.browser << ": " << page.error().message();
    EXPECT_EQ(*page, c.page);
  }
}

TEST(BrowserWSToPageWSTest, UnparsableURLGivesTheParseError) {
  // The bracket around the IPv6 host is never closed. Only the start of the message is compared,
  // as the reason after it is the URL library's wording.
  auto page = BrowserWSToPageWS("ws://[::1/devtools/browser/b1", "T1");
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().message().rfind("parse \"ws://[::1/devtools/browser/b1\": ", 0), 0u)
      << page.error().message();
}

TEST(NewHolderForPageTest, OpensAHolderOnThePageEndpoint) {
  auto server = hvx::testing::FakeDevToolsServer::Start();
  ASSERT_TRUE(server);
  const auto ctx = base::Context::Background();
  auto holder = NewHolderForPage(ctx, (*server)->URL("/devtools/browser/b1?k=v"), "T1");
  ASSERT_TRUE(holder) << holder.error().message();
  // A command that gets its answer shows the connection works beyond the handshake.
  EXPECT_TRUE((*holder)->Client.Runtime.Enable(ctx));
  EXPECT_EQ((*server)->Handshakes()[0].target, "/devtools/page/T1?k=v");
  EXPECT_TRUE((*holder)->Close());
}

TEST(NewHolderForPageTest, PassesEachStepsErrorOn) {
  const auto ctx = base::Context::Background();
  auto unparsable = NewHolderForPage(ctx, "ws://[::1/devtools/browser/b1", "T1");
  ASSERT_FALSE(unparsable);
  EXPECT_EQ(unparsable.error(), BrowserWSToPageWS("ws://[::1/devtools/browser/b1", "T1").error());

  // This URL parses and gets its new path, so the error comes from the dialling step, which
  // rejects the scheme.
  auto http = NewHolderForPage(ctx, "http://127.0.0.1:9/devtools/browser/b1", "T1");
  ASSERT_FALSE(http);
  EXPECT_EQ(http.error().message(),
            "dial HVX WebSocket endpoint: unsupported URL scheme \"http\" (want ws or wss)");
}

}  // namespace
}  // namespace encoder
