/*
 * Runs a table of endpoint URLs through IsLoopbackEndpoint and, with the automatic setting,
 * through ChooseFrameRoute, so one expectation per row covers both. A separate test forces each
 * route against what the host would give.
 */
#include "encoder/page/frame_route.h"

#include <gtest/gtest.h>

#include <string>

namespace encoder {
namespace {

// `loopback` is the expected verdict, and also stands for the expected route: kHttp when true,
// kDevTools when false.
struct Endpoint {
  const char* url;
  bool loopback;
};

class LoopbackEndpointTest : public testing::TestWithParam<Endpoint> {};

TEST_P(LoopbackEndpointTest, ReadsTheHost) {
  EXPECT_EQ(IsLoopbackEndpoint(GetParam().url), GetParam().loopback) << GetParam().url;
  EXPECT_EQ(ChooseFrameRoute(FrameRoute::kAuto, GetParam().url),
            GetParam().loopback ? FrameRoute::kHttp : FrameRoute::kDevTools);
}

INSTANTIATE_TEST_SUITE_P(Hosts, LoopbackEndpointTest,
                         testing::Values(Endpoint{"ws://127.0.0.1:9222/devtools/browser/x", true},
                                         Endpoint{"ws://127.255.3.4:9222/devtools/browser/x", true},
                                         Endpoint{"wss://127.0.0.1/devtools/browser/x", true},
                                         Endpoint{"ws://[::1]:9222/devtools/browser/x", true},
                                         Endpoint{"ws://localhost:9222/devtools/browser/x", true},
                                         Endpoint{"ws://LocalHost:9222/devtools/browser/x", true},
                                         Endpoint{"ws://128.0.0.1:9222/devtools/browser/x", false},
                                         Endpoint{"ws://10.0.0.7:9222/devtools/browser/x", false},
                                         Endpoint{"ws://[::2]:9222/devtools/browser/x", false},
                                         Endpoint{"ws://localhost.example.com:9222/x", false},
                                         Endpoint{"ws://browser:9222/devtools/browser/x", false},
                                         Endpoint{"ws://0.0.0.0:9222/x", false},
                                         Endpoint{"not a url", false}, Endpoint{"", false}));

TEST(ChooseFrameRoute, ASettingThatForcesARouteWins) {
  // kAuto would choose the opposite route for both URLs, so a setting that was ignored would show.
  EXPECT_EQ(ChooseFrameRoute(FrameRoute::kDevTools, "ws://127.0.0.1:1/x"), FrameRoute::kDevTools);
  EXPECT_EQ(ChooseFrameRoute(FrameRoute::kHttp, "ws://10.0.0.7:1/x"), FrameRoute::kHttp);
}

}  // namespace
}  // namespace encoder
