#include "encoder/command/endpoint_display.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace encoder {
namespace {

TEST(EndpointForDisplayTest, LeavesOutCredentialsQueryAndFragment) {
  const std::pair<std::string, std::string> cases[] = {
      {"ws://127.0.0.1:9222/devtools/browser/abc", "ws://127.0.0.1:9222/devtools/browser/abc"},
      {"wss://user:secret@host.example:443/devtools/browser/x?token=t#frag",
       "wss://host.example:443/devtools/browser/x"},
      {"ws://user@host/path@with-at", "ws://host/path@with-at"},
      {"ws://a@b@host?x", "ws://host"},
      {"ws://user%40corp:p%3Ass@host:1/p", "ws://host:1/p"},
      {"ws://host#only-fragment", "ws://host"},
      {"ws://[::1]:9222/p?q", "ws://[::1]:9222/p"},
      {"not a url?secret", "not a url"},
      {"user:pw@host:9222", "host:9222"},
      {"", ""},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(endpointForDisplay(url), want) << url;
}

}  // namespace
}  // namespace encoder
