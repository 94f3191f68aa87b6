/*
 * Checks ParseEndpoint with two tables, one of URLs with the parts they must yield and one of URLs
 * with the exact error they must give.
 */
#include "browser/hvx/endpoint.h"

#include <gtest/gtest.h>

namespace hvx {
namespace {

struct GoodCase {
  const char* url;
  bool tls;
  const char* host;
  bool host_is_ip;
  int port;
  const char* host_header;
  const char* target;
};

TEST(ParseEndpointTest, TakesWebSocketURLsApart) {
  // Besides plain addresses these cover a dropped fragment, an empty path that becomes "/", an
  // IPv6 host that keeps its brackets in the header alone, an escape left undecoded, and a colon
  // without a port.
  const GoodCase cases[] = {
      {"ws://127.0.0.1:9222/devtools/browser/b1", false, "127.0.0.1", true, 9222, "127.0.0.1:9222",
       "/devtools/browser/b1"},
      {"ws://localhost/devtools/page/T1?x=1#f", false, "localhost", false, 80, "localhost",
       "/devtools/page/T1?x=1"},
      {"wss://browser.example", true, "browser.example", false, 443, "browser.example", "/"},
      {"wss://[::1]:9223/a%20b", true, "::1", true, 9223, "[::1]:9223", "/a%20b"},
      {"ws://h:/p", false, "h", false, 80, "h", "/p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto e = ParseEndpoint(c.url);
    ASSERT_TRUE(e) << e.error().message();
    EXPECT_EQ(e->tls, c.tls);
    EXPECT_EQ(e->host, c.host);
    EXPECT_EQ(e->host_is_ip, c.host_is_ip);
    EXPECT_EQ(e->port, c.port);
    EXPECT_EQ(e->host_header, c.host_header);
    EXPECT_EQ(e->target, c.target);
  }
}

TEST(ParseEndpointTest, RejectsWhatCannotBeDialledAsAsked) {
  // Where a URL passes through several checks, the expected text also pins which one answers:
  // "99x" fails on the path that follows the port, "70000" on the range.
  const std::pair<const char*, const char*> cases[] = {
      {"http://127.0.0.1:9222/x", "unsupported URL scheme \"http\" (want ws or wss)"},
      {"wss+unix://h/x", "unsupported URL scheme \"wss+unix\" (want ws or wss)"},
      {"ws://u:p@127.0.0.1:9222/x", "URL with user information is not supported"},
      {"ws://u@127.0.0.1/x", "URL with user information is not supported"},
      {"ws://127.0.0.1:99x/", "invalid port in URL \"ws://127.0.0.1:99x/\""},
      {"ws://127.0.0.1:70000/", "invalid port \"70000\" in URL"},
      {"ws://127.0.0.1:0/", "invalid port \"0\" in URL"},
      {"ws:///x", "URL has no host"},
      {"ws:x", "URL has no host"},
  };
  for (const auto& [url, want] : cases) {
    auto e = ParseEndpoint(url);
    ASSERT_FALSE(e) << url;
    EXPECT_EQ(e.error().message(), want);
  }
  auto bad = ParseEndpoint("not a url");
  ASSERT_FALSE(bad);
  // Compares just the beginning, because the rest is Boost's own wording. rfind with position 0
  // can match at the start and nowhere else.
  EXPECT_EQ(bad.error().message().rfind("parse URL \"not a url\": ", 0), 0u);
}

}  // namespace
}  // namespace hvx
