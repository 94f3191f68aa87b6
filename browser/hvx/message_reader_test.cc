#include "browser/hvx/internal/message_reader.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <vector>

namespace hvx::internal {
namespace {

// Feeds `pieces` (the last one ending a message when `ends_message`) and returns the values read,
// serialized, or the error text.
std::vector<std::string> Read(const std::vector<std::string>& pieces, bool ends_message) {
  MessageReader reader;
  std::vector<std::string> values;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const bool end = ends_message && i + 1 == pieces.size();
    auto status = reader.Feed(
        pieces[i], end, [&](boost::json::value v) { values.push_back(boost::json::serialize(v)); });
    if (!status) {
      values.push_back("error: " + status.error().message());
      break;
    }
  }
  return values;
}

using Values = std::vector<std::string>;

TEST(MessageReaderTest, ReadsValuesWhereverThePiecesBreak) {
  EXPECT_EQ(Read({"{\"id\":1,\"result\":{}}\n"}, true), Values{R"({"id":1,"result":{}})"});
  EXPECT_EQ(Read({"{\"id\":1,\"res", "ult\":{\"s\":\"a", "b\"}}"}, true),
            Values{R"({"id":1,"result":{"s":"ab"}})"});
  EXPECT_EQ(Read({" {\"a\":1} {\"b\"", ":2}\n\n"}, false), (Values{R"({"a":1})", R"({"b":2})"}));
  // A number is complete only when its message ends.
  EXPECT_EQ(Read({"12"}, false), Values{});
  EXPECT_EQ(Read({"1", "2"}, true), Values{"12"});
  EXPECT_EQ(Read({"\n", " "}, true), Values{});
}

TEST(MessageReaderTest, FailsOnBrokenOrUnfinishedValues) {
  EXPECT_EQ(Read({"{\"id\":1,"}, true), Values{"error: decode message: incomplete JSON"});
  EXPECT_EQ(Read({"{\"id\":1}}"}, true).back().rfind("error: decode message: ", 0), 0u);
  EXPECT_EQ(Read({"[1,2"}, false), Values{});
}

}  // namespace
}  // namespace hvx::internal
