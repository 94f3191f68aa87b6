#include "encoder/command/endpoint_name.h"

#include <gtest/gtest.h>

namespace encoder {
namespace {

// The same pool URL listed twice: only the position tells the entries apart, and neither shows
// its token.
TEST(ListedEndpointTest, NamesThePositionInAListAndNeverTheSecrets) {
  const std::string url = "wss://user:pw@pool.example:3000/chromium?token=secret#x";
  EXPECT_EQ(listedEndpoint(0, 2, url), "1 of 2 (wss://pool.example:3000/chromium)");
  EXPECT_EQ(listedEndpoint(1, 2, url), "2 of 2 (wss://pool.example:3000/chromium)");
  EXPECT_EQ(listedEndpoint(0, 1, url), "wss://pool.example:3000/chromium");
  EXPECT_EQ(listedEndpoint(0, 0, ""), "");
}

}  // namespace
}  // namespace encoder
