/*
 * Feeds JSON payloads to parseWebMMessage and checks either that it refuses them or that it
 * returns the listed data, done flag and warning. A table holds the payloads with their expected
 * outcomes, and the parameterised suite turns each row into a test of its own, so one failing rule
 * does not hide the others. The rows go from plain messages through member-name matching,
 * duplicates, null and wrong types to malformed JSON.
 */
#include "encoder/page/webm_message.h"

#include <gtest/gtest.h>

#include <string>

namespace encoder {
namespace {

// A row for a refused payload stops after `ok`; the defaults fill the fields that the test then
// does not read.
struct MessageCase {
  const char* name;
  std::string payload;
  bool ok;
  std::string data = "";     // when ok
  bool done = false;         // when ok
  std::string warning = "";  // when ok
};

class WebMMessageTest : public testing::TestWithParam<MessageCase> {};

TEST_P(WebMMessageTest, ParsesByTheRules) {
  const MessageCase& c = GetParam();
  auto message = parseWebMMessage(c.payload);
  // An assertion rather than an expectation, because the lines below dereference the message and
  // must not run when it is missing.
  ASSERT_EQ(message.has_value(), c.ok) << c.payload;
  if (!c.ok) return;
  EXPECT_EQ(message->Data, c.data);
  EXPECT_EQ(message->Done, c.done);
  EXPECT_EQ(message->Warning, c.warning);
}

const MessageCase kCases[] = {
    {"Plain", R"({"data":"QUJD","done":false})", true, "QUJD", false},
    {"Last", R"({"data":"QUJD","done":true})", true, "QUJD", true},
    {"DoneOnly", R"({"done":true})", true, "", true},
    {"Empty", "{}", true, "", false},
    {"JustNull", "null", true, "", false},
    {"WhiteSpaceAround", " \t\r\n{ \"data\" : \"QQ==\" }\n ", true, "QQ==", false},
    {"UpperCase", R"({"DATA":"QUJD","DONE":true})", true, "QUJD", true},
    {"MixedCase", R"({"Data":"QUJD","dOnE":true})", true, "QUJD", true},
    {"DashOrUnderscoreDoNotMatch", R"({"da_ta":"QUJD","do-ne":true})", true, "", false},
    {"LongerNameDoesNotMatch", R"({"datas":"QUJD","done ":true})", true, "", false},
    {"ExtraMembersIgnored",
     R"({"x":1,"data":"QUJD","y":{"data":"no","done":false,"z":[1,"s",null,{}]},"done":true,)"
     R"("w":[true,{"done":1}]})",
     true, "QUJD", true},
    {"LaterDuplicateWins", R"({"data":"QUJD","done":true,"data":"RA==","done":false})", true,
     "RA==", false},
    {"LaterDuplicateWinsAcrossCase", R"({"DATA":"QUJD","data":"RA==","Done":false,"DONE":true})",
     true, "RA==", true},
    {"LaterEmptyDataWins", R"({"data":"QUJD","data":""})", true, "", false},
    {"NullLeavesFieldUnchanged", R"({"data":"QUJD","done":true,"data":null,"done":null})", true,
     "QUJD", true},
    {"NullFields", R"({"data":null,"done":null})", true, "", false},
    {"EscapesInData", R"({"data":"QU\u004aD\r\n","done":false})", true, "QUJD\r\n", false},
    {"Warning", R"({"warning":"frame 7: image could not be decoded","done":false})", true, "",
     false, "frame 7: image could not be decoded"},
    {"WarningBesideData", R"({"data":"QQ==","WARNING":"w\u0021","warning":null})", true,
     "QQ==", false, "w!"},
    {"LaterWarningWins", R"({"warning":"a","warning":"b"})", true, "", false, "b"},
    {"WarningOfAnotherTypeIgnored", R"({"warning":{"data":"no"},"data":"QQ==","warning":[1]})",
     true, "QQ==", false, ""},
    {"NumberWarningIgnored", R"({"warning":1,"done":true})", true, "", true, ""},
    {"LongerThanWarningDoesNotMatch", R"({"warnings":"x"})", true, "", false, ""},
    {"NumberData", R"({"data":12})", false},
    {"BoolData", R"({"data":true})", false},
    {"ObjectData", R"({"data":{}})", false},
    {"ArrayData", R"({"data":["QQ=="]})", false},
    {"StringDone", R"({"done":"true"})", false},
    {"NumberDone", R"({"done":1})", false},
    {"ArrayDone", R"({"done":[]})", false},
    {"TopLevelString", R"("QUJD")", false},
    {"TopLevelNumber", "1", false},
    {"TopLevelBool", "true", false},
    {"TopLevelArray", R"([{"data":"QQ=="}])", false},
    {"EmptyPayload", "", false},
    {"OnlyWhiteSpace", "  ", false},
    {"Truncated", R"({"data":"QUJD")", false},
    {"TrailingComma", R"({"data":"QUJD",})", false},
    {"Unquoted", R"({data:"QUJD"})", false},
    {"TrailingText", R"({"data":"QUJD"}x)", false},
    {"TwoValues", R"({"data":"QUJD"} {})", false},
    {"TrailingNull", "null null", false},
};

INSTANTIATE_TEST_SUITE_P(Rules, WebMMessageTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<MessageCase>& info) {
                           // The name becomes the test's suffix, so gtest needs it to be unique in
                           // the table and free of spaces and punctuation.
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace encoder
