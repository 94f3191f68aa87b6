#include "encoder/command/endpoint_options.h"

#include <gtest/gtest.h>

namespace encoder {
namespace {

TEST(EndpointOptionsTest, BrowserOnAPipeUsesSessionsAndTheLoopbackFeed) {
  EncoderOptions given;
  given.browser_sessions = BrowserSessions::kPage;  // cannot work without a page endpoint
  const EncoderOptions piped = optionsForEndpoint(given, "");
  EXPECT_EQ(piped.browser_sessions, BrowserSessions::kFlatten);
  EXPECT_EQ(piped.frame_route, FrameRoute::kHttp);

  given.frame_route = FrameRoute::kDevTools;  // a chosen route stays
  EXPECT_EQ(optionsForEndpoint(given, "").frame_route, FrameRoute::kDevTools);
}

TEST(EndpointOptionsTest, AnEndpointKeepsTheOptions) {
  EncoderOptions given;
  given.browser_sessions = BrowserSessions::kPage;
  const EncoderOptions kept = optionsForEndpoint(given, "ws://127.0.0.1:9222/devtools/browser/x");
  EXPECT_EQ(kept.browser_sessions, BrowserSessions::kPage);
  EXPECT_EQ(kept.frame_route, FrameRoute::kAuto);
}

}  // namespace
}  // namespace encoder
