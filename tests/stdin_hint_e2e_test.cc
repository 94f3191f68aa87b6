// The command typed at a prompt with nothing piped in: one line on the terminal says that it reads
// PNG images from standard input, before anything starts, and the run goes on as usual. The
// browser named by ORVANE_PATH does not exist, so each run ends at once at the browser's start,
// after the point where the line is shown.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

#include "tests/process.h"

namespace qeltest {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kHint = "reading PNG images from standard input, for example: ";

std::size_t Count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

struct PromptCase {
  const char* name;
  const char* redirections;  // after the command, in the shell under the pseudo-terminal
  bool hinted;
};

void PrintTo(const PromptCase& c, std::ostream* os) { *os << c.name; }

class AtAPrompt : public testing::TestWithParam<PromptCase> {};

TEST_P(AtAPrompt, HintOnlyWhenInputAndErrorsAreTheTerminal) {
  const PromptCase& c = GetParam();
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  dir.Write("in.png", "");
  // util-linux script gives the command a pseudo-terminal as standard input, output and error.
  RunSpec spec;
  spec.argv = {
      "/usr/bin/script", "-qec",
      "cd '" + dir.path() + "' && exec '" + EncoderBinary() + "' > out.webm " + c.redirections,
      "/dev/null"};
  spec.env = {"TMPDIR=" + dir.path(), "ORVANE_PATH=" + dir.File("no-such-browser")};
  spec.unset_env = {"QEL_BROWSER_WS_URL", "QEL_PROGRESS"};
  spec.timeout = 30s;
  const RunResult r = qeltest::Run(spec);
  const std::string terminal = r.out;
  const std::string err_file = ReadFile(dir.File("err"));

  EXPECT_EQ(r.exit_code, 1) << terminal;
  EXPECT_EQ(Count(terminal, kHint), c.hinted ? 1u : 0u) << terminal;
  EXPECT_EQ(Count(err_file, kHint), 0u) << err_file;
  if (c.hinted) {
    // The first line, whole, and before the browser's failure.
    EXPECT_TRUE(terminal.starts_with("qel_encoder: " + std::string(kHint) +
                                     "cat frames/*.png | qel_encoder > out.webm\r\n"))
        << terminal;
    EXPECT_NE(terminal.find("\r\nqel_encoder: cannot start the browser: "), std::string::npos)
        << terminal;
  }
}

INSTANTIATE_TEST_SUITE_P(Terminal, AtAPrompt,
                         testing::Values(PromptCase{"NothingPipedIn", "", true},
                                         PromptCase{"InputFromAFile", "< in.png", false},
                                         PromptCase{"InputFromDevNull", "< /dev/null", false},
                                         PromptCase{"ErrorsToAFile", "2> err", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qeltest
