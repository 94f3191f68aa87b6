/*
 * Exercises parsing and rendering through the public calls, from verbatim insertion to the abort
 * on a bad template. Messages from Parse and Render are compared whole, so rewording one breaks
 * these tests.
 */
#include "encoder/page/text_template.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace encoder {
namespace {

// The lambda owns the map, and std::less<> lets find take the string_view without building a
// string.
TextTemplate::Lookup From(std::map<std::string, std::string, std::less<>> values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

TEST(TextTemplateTest, InsertsValuesAsTheyAre) {
  auto tmpl = TextTemplate::Parse("t", "a{{.A}}b{{ .B }}{{.A}}\n}} { {{.C_1}}");
  ASSERT_TRUE(tmpl.has_value()) << tmpl.error().message();
  // The initial ">" must survive, which shows that Render appends.
  std::string out = ">";
  ASSERT_TRUE(tmpl->Render(From({{"A", "<'\\\"&>"}, {"B", ""}, {"C_1", "{{.A}}"}}), out));
  EXPECT_EQ(out, ">a<'\\\"&>b<'\\\"&>\n}} { {{.A}}");
}

TEST(TextTemplateTest, RenderFailsOnUnknownField) {
  auto tmpl = TextTemplate::Parse("t", "x{{.Known}}y{{.Unknown}}z");
  ASSERT_TRUE(tmpl.has_value());
  std::string out;
  auto status = tmpl->Render(From({{"Known", "1"}}), out);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "template: t: no value for field Unknown");
  EXPECT_EQ(out, "x1y");
}

TEST(TextTemplateTest, ParseRejectsBadActions) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"ab\n{{.A", "template: t:2: unclosed action"},
      {"{{}}", "template: t:1: bad action \"\""},
      {"{{.}}", "template: t:1: bad action \".\""},
      {"{{A}}", "template: t:1: bad action \"A\""},
      {"\n\n{{.A B}}", "template: t:3: bad action \".A B\""},
      {"{{.A-B}}", "template: t:1: bad action \".A-B\""},
  };
  for (const auto& c : cases) {
    auto tmpl = TextTemplate::Parse("t", c.text);
    ASSERT_FALSE(tmpl.has_value()) << c.text;
    EXPECT_EQ(tmpl.error().message(), c.error);
  }
}

// The death test matches standard error, so the message must be written before the abort.
TEST(TextTemplateDeathTest, MustParseAbortsOnBadTemplate) {
  EXPECT_DEATH(MustParseTemplate("broken", "{{.A"), "template: broken:1: unclosed action");
}

}  // namespace
}  // namespace encoder
