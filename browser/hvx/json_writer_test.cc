#include "browser/hvx/json_writer.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <string>

namespace hvx::json {
namespace {

TEST(JSONWriter, WritesExactBytes) {
  std::string out = "{";
  bool first = true;
  AppendKey(out, "a", first);
  AppendString(out, "q\"b\\c\n\x01\xc3\xa9");
  AppendKey(out, "n", first);
  AppendInt(out, -42);
  AppendKey(out, "t", first);
  AppendBool(out, true);
  AppendKey(out, "v", first);
  AppendValue(out, boost::json::parse(R"({"x":[1,null]})"));
  out.push_back('}');
  EXPECT_EQ(
      out, "{\"a\":\"q\\\"b\\\\c\\n\\u0001\xc3\xa9\",\"n\":-42,\"t\":true,\"v\":{\"x\":[1,null]}}");
}

// A request that holds a frame's data URL reserves room for the whole message and fills it but for
// a few bytes; the short members after the data URL must go into that room, not into a copy of the
// message twice its size.
TEST(JSONWriter, UsesTheRoomLeftInPlace) {
  constexpr std::size_t kReserved = 1 << 20;
  for (std::size_t left = 14; left < 300; left += 7) {
    std::string out;
    out.reserve(kReserved);
    out.assign(out.capacity() - left, 'A');
    const char* storage = out.data();
    bool first = false;
    AppendKey(out, "awaitPromise", first);  // 15 bytes with the comma and the colon
    if (left >= 15) {
      EXPECT_EQ(out.data(), storage) << "with " << left << " bytes left";
    }
    EXPECT_TRUE(out.ends_with(",\"awaitPromise\":")) << left;
  }
}

// Escapes make the text longer than the room reserved for it: every amount of room left gives the
// same bytes.
TEST(JSONWriter, GrowsWhenEscapesNeedMoreThanTheRoomLeft) {
  const std::string text = "\x01\x02\"\\\n\t\x1f end";
  const std::string expected = "\"\\u0001\\u0002\\\"\\\\\\n\\t\\u001f end\"";
  for (std::size_t left = 0; left < 64; ++left) {
    std::string out;
    out.reserve(256);
    out.assign(out.capacity() - left, 'A');
    const std::size_t before = out.size();
    AppendString(out, text);
    EXPECT_EQ(out.substr(before), expected) << "with " << left << " bytes left";
  }
}

}  // namespace
}  // namespace hvx::json
