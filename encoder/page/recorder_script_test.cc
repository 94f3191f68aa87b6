/*
 * Tests the C++ side of the recorder script without a browser: rendering the template, starting
 * the recorder, asking about a type and reading a frame status. Where a page is needed, a Holder
 * is built on a FakeConn that gives the case's canned reply to whatever is called and keeps a log
 * of the calls. Those tests then check two things, the result or error message returned and the
 * one request that was sent.
 */
#include "encoder/page/recorder_script.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "browser/browserabstractions/hvx_client/holder.h"
#include "encoder/page/recorder_options.h"
#include "encoder/page/recorder_script_text.h"
#include "encoder/page/testing/fake_conn.h"

namespace encoder {
namespace {

// Splits at newlines and drops them. A newline at the very end adds no empty line, so two texts
// that differ just in that come out equal.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The five lines that hold a placeholder come out as written here; every other line of the
// template comes out as it stands.
TEST(RecorderScriptTest, RendersTheFiveValuesAndNothingElse) {
  std::string out;
  ASSERT_TRUE(renderRecorderScript({.BindingName = "sendWebMChunk",
                                    .ChunkInterval = 1000,
                                    .Width = 640,
                                    .Height = 480,
                                    .RecorderOptions = R"({"mimeType":"video/webm;codecs=vp8"})"},
                                   out));
  // Keyed by the whole template line, indentation included, so a change to one of these lines in
  // the template must be made here too.
  const std::map<std::string, std::string> rendered = {
      {"  canvas.width = {{.Width}};", "  canvas.width = 640;"},
      {"  canvas.height = {{.Height}};", "  canvas.height = 480;"},
      {"  const recorder = new MediaRecorder(stream, {{.RecorderOptions}});",
       R"(  const recorder = new MediaRecorder(stream, {"mimeType":"video/webm;codecs=vp8"});)"},
      {"    window['{{.BindingName}}'](JSON.stringify(msg));",
       "    window['sendWebMChunk'](JSON.stringify(msg));"},
      {"  recorder.start({{.ChunkInterval}});", "  recorder.start(1000);"},
  };
  const auto template_lines = Lines(kRecorderScriptText);
  const auto out_lines = Lines(out);
  // Stops the test on a mismatch, since the loop uses one index for both lists.
  ASSERT_EQ(out_lines.size(), template_lines.size());
  std::size_t with_placeholder = 0;
  for (std::size_t i = 0; i < template_lines.size(); ++i) {
    if (template_lines[i].find("{{") == std::string::npos) {
      EXPECT_EQ(out_lines[i], template_lines[i]) << "line " << i + 1;
      continue;
    }
    ++with_placeholder;
    const auto want = rendered.find(template_lines[i]);
    // Must be an ASSERT: the next line reads through the iterator, which would be the end iterator
    // for a placeholder line not listed above.
    ASSERT_NE(want, rendered.end()) << "unexpected placeholder line: " << template_lines[i];
    EXPECT_EQ(out_lines[i], want->second);
  }
  // Catches a placeholder line that has gone from the template. The loop alone would pass with
  // four of the five, as it looks up just the lines it meets.
  EXPECT_EQ(with_placeholder, rendered.size());
}

// Values go in byte for byte and numbers without a range check. The caller must therefore pass a
// binding name that fits a single-quoted script string and options that are already valid
// JavaScript.
TEST(RecorderScriptTest, InsertsValuesWithoutEscaping) {
  std::string out;
  ASSERT_TRUE(renderRecorderScript({.BindingName = "a'b\\c",
                                    .ChunkInterval = -5,
                                    .Width = 0,
                                    .Height = -1,
                                    .RecorderOptions = "x'y"},
                                   out));
  // Both literals write one backslash as two, so the name is a'b\c going in and the same coming
  // out.
  EXPECT_NE(out.find("window['a'b\\c']("), std::string::npos);
  EXPECT_NE(out.find("recorder.start(-5);"), std::string::npos);
  EXPECT_NE(out.find("canvas.width = 0;"), std::string::npos);
  EXPECT_NE(out.find("canvas.height = -1;"), std::string::npos);
  EXPECT_NE(out.find("new MediaRecorder(stream, x'y);"), std::string::npos);
}

struct InitCase {
  const char* name;
  // Either parsed JSON, for a call that was answered, or a base::Fail, for a call that failed
  // before the page could answer.
  testutil::Reply reply;  // of Runtime.evaluate
  base::Result<std::string> want;
};

class InitRecorderJSTest : public testing::TestWithParam<InitCase> {};

TEST_P(InitRecorderJSTest, ReturnsHandleOrOneOfFourErrors) {
  auto conn = std::make_shared<testutil::FakeConn>();
  // The reply does not depend on the method, so a wrong method would go unnoticed here; the log is
  // checked for it below.
  conn->SetHandler([](const testutil::FakeCall&) { return GetParam().reply; });
  hvxclient::Holder page(conn);
  // The asked bitrate keeps the 320x200 size out of the expected options. The rate and interval
  // together ask for a key-frame count.
  const EncoderOptions options{
      .frame_rate = 25, .video_bitrate = 1'000'000, .keyframe_interval = 2};
  auto got = initRecorderJS(base::Context::Background(), page, "sendWebMChunk", 320, 200, options);
  // After this both sides hold a value or both hold an error, so each branch below may read its
  // own kind from the two of them.
  ASSERT_EQ(got.has_value(), GetParam().want.has_value());
  if (got) {
    EXPECT_EQ(*got, *GetParam().want);
  } else {
    EXPECT_EQ(got.error().message(), GetParam().want.error().message());
  }

  // One evaluation of the rendered script, its value wanted as a remote object.
  const auto calls = conn->Calls();
  // This runs for the failing cases too, so it also shows that a failed evaluation is not tried
  // again.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "Runtime.evaluate");
  auto params = boost::json::parse(calls[0].params).as_object();
  std::string script;
  ASSERT_TRUE(renderRecorderScript({.BindingName = "sendWebMChunk",
                                    .ChunkInterval = 1000,
                                    .Width = 320,
                                    .Height = 200,
                                    .RecorderOptions = recorderOptionsJSON(options, 320, 200)},
                                   script));
  // The expected script comes from the same functions as the sent one, so comparing them would not
  // show options lost in both. This looks for the asked bitrate in the text itself.
  EXPECT_NE(script.find(R"("videoBitsPerSecond":1000000)"), std::string::npos);
  EXPECT_EQ(params["expression"].as_string(), script);
  EXPECT_EQ(params["returnByValue"], boost::json::value(false));
  // Just the two parameters checked above: no awaitPromise or other setting goes along.
  EXPECT_EQ(params.size(), 2u);
}

// Makes an answered call's reply from JSON text. parse throws on malformed text, so a slip in a
// row cannot pass for a reply.
testutil::Reply Parsed(const char* json) { return boost::json::parse(json); }

// The Exception row carries an objectId beside its exceptionDetails and must still fail: the
// exception wins over the id. The two rows that expect "unknown" differ in what is absent, the
// whole exception object or just its description. In CallFails the prefixes stack up from the
// outside in: initRecorderJS's own words, then those of the Runtime client, then the fake's
// "boom".
INSTANTIATE_TEST_SUITE_P(
    Replies, InitRecorderJSTest,
    testing::Values(
        InitCase{"Handle", Parsed(R"({"result":{"type":"object","objectId":"ctl.1"}})"),
                 std::string("ctl.1")},
        InitCase{"CallFails", base::Fail("boom"),
                 base::Fail("evaluate recorder script: hvx.Runtime: Evaluate: boom")},
        InitCase{"Exception",
                 Parsed(R"({"result":{"type":"object","objectId":"x"},"exceptionDetails":)"
                        R"({"exceptionId":1,"text":"Uncaught","lineNumber":0,"columnNumber":0,)"
                        R"("exception":{"type":"object","description":"NotSupportedError: no"}}})"),
                 base::Fail("recorder script exception: NotSupportedError: no")},
        InitCase{"ExceptionWithoutObject",
                 Parsed(R"({"result":{"type":"undefined"},"exceptionDetails":)"
                        R"({"exceptionId":1,"text":"Uncaught","lineNumber":0,"columnNumber":0}})"),
                 base::Fail("recorder script exception: unknown")},
        InitCase{"ExceptionWithoutDescription",
                 Parsed(R"({"result":{"type":"undefined"},"exceptionDetails":)"
                        R"({"exceptionId":1,"text":"Uncaught","lineNumber":0,"columnNumber":0,)"
                        R"("exception":{"type":"number"}}})"),
                 base::Fail("recorder script exception: unknown")},
        InitCase{"NoObjectId", Parsed(R"({"result":{"type":"undefined"}})"),
                 base::Fail("recorder script did not return controller object")}),
    [](const testing::TestParamInfo<InitCase>& info) { return std::string(info.param.name); });

struct TypeCheckCase {
  const char* name;
  testutil::Reply reply;  // of Runtime.evaluate
  // base::Ok() where the type is accepted; otherwise an error whose message must match to the
  // letter.
  base::Status want;
};

class CheckRecorderMimeTypeTest : public testing::TestWithParam<TypeCheckCase> {};

TEST_P(CheckRecorderMimeTypeTest, AsksThePageOnceAndTakesOnlyTrue) {
  auto conn = std::make_shared<testutil::FakeConn>();
  conn->SetHandler([](const testutil::FakeCall&) { return GetParam().reply; });
  hvxclient::Holder page(conn);
  auto got = checkRecorderMimeType(base::Context::Background(), page, "video/webm;codecs=av1");
  ASSERT_EQ(got.has_value(), GetParam().want.has_value());
  // A success carries nothing more to compare, so only errors are looked into.
  if (!got) {
    EXPECT_EQ(got.error().message(), GetParam().want.error().message());
  }

  const auto calls = conn->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "Runtime.evaluate");
  auto params = boost::json::parse(calls[0].params).as_object();
  // The type must arrive as a double-quoted string literal, which comes from serialising it as
  // JSON.
  EXPECT_EQ(params["expression"].as_string(),
            R"(MediaRecorder.isTypeSupported("video/webm;codecs=av1"))");
  // The answer is the boolean itself, so it is asked for by value, unlike the controller object.
  EXPECT_EQ(params["returnByValue"], boost::json::value(true));
}

// A plain false and an answer that is no boolean get different messages, so a browser without the
// codec can be told from an unexpected reply. A page that has no MediaRecorder at all throws a
// ReferenceError, which is reported as an exception and not as an unsupported type.
INSTANTIATE_TEST_SUITE_P(
    Replies, CheckRecorderMimeTypeTest,
    testing::Values(
        TypeCheckCase{"Supported", Parsed(R"({"result":{"type":"boolean","value":true}})"),
                      base::Ok()},
        TypeCheckCase{"Unsupported", Parsed(R"({"result":{"type":"boolean","value":false}})"),
                      base::Fail("the browser's recorder does not support video/webm;codecs=av1")},
        TypeCheckCase{"NotABoolean", Parsed(R"({"result":{"type":"object","objectId":"x"}})"),
                      base::Fail("unexpected answer to isTypeSupported")},
        TypeCheckCase{"Exception",
                      Parsed(R"({"result":{"type":"object"},"exceptionDetails":)"
                             R"({"exceptionId":1,"text":"Uncaught","lineNumber":0,)"
                             R"("columnNumber":0,"exception":{"type":"object",)"
                             R"("description":"ReferenceError: MediaRecorder is not defined"}}})"),
                      base::Fail("recorder type check exception: ReferenceError: MediaRecorder "
                                 "is not defined")},
        TypeCheckCase{"CallFails", base::Fail("boom"),
                      base::Fail("ask the recorder for video/webm;codecs=av1: hvx.Runtime: "
                                 "Evaluate: boom")}),
    [](const testing::TestParamInfo<TypeCheckCase>& info) { return std::string(info.param.name); });

struct StatusCase {
  const char* text;
  // nullopt means that the text must be refused as a whole, with no partly filled status.
  std::optional<FrameStatus> want;
};

class FrameStatusTest : public testing::TestWithParam<StatusCase> {};

TEST_P(FrameStatusTest, ReadsSettledFailedAndWhy) {
  const auto got = parseFrameStatus(GetParam().text);
  ASSERT_EQ(got.has_value(), GetParam().want.has_value()) << GetParam().text;
  // Refused texts end here, since neither side has fields to compare.
  if (!got) return;
  EXPECT_EQ(got->settled, GetParam().want->settled);
  EXPECT_EQ(got->failed_at, GetParam().want->failed_at);
  EXPECT_EQ(got->failure, GetParam().want->failure);
}

// The refused rows each break one rule: "1/-1" has both numbers but lacks the second slash,
// "-1/-1/" has a settled index below 0, "1/-2/" goes below the -1 that stands for no failure, and
// "1 /-1/" has a space before the slash. Among the accepted ones, "0/-1/" has an empty reason and
// "3/5/a/b: c" keeps the slash inside its reason.
INSTANTIATE_TEST_SUITE_P(
    Texts, FrameStatusTest,
    testing::Values(StatusCase{"0/-1/", FrameStatus{0, -1, ""}},
                    StatusCase{"12/-1/", FrameStatus{12, -1, ""}},
                    StatusCase{"3/3/Failed to fetch", FrameStatus{3, 3, "Failed to fetch"}},
                    StatusCase{"3/5/a/b: c", FrameStatus{3, 5, "a/b: c"}},
                    StatusCase{"", std::nullopt}, StatusCase{"undefined", std::nullopt},
                    StatusCase{"1/-1", std::nullopt}, StatusCase{"1", std::nullopt},
                    StatusCase{"-1/-1/", std::nullopt}, StatusCase{"1/-2/", std::nullopt},
                    StatusCase{"1 /-1/", std::nullopt}, StatusCase{"1/x/", std::nullopt}));

}  // namespace
}  // namespace encoder
