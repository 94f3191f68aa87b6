// What a user types first, with the real binary: --help, -h and --version answer on standard
// output and end with status 0 before anything starts; any other argument is ignored; standard
// output at a terminal is refused with one line and status 1, nothing written to it. The browser
// named by ORVANE_PATH does not exist, so a run that went on would end at the browser's start.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/process.h"

namespace qeltest {
namespace {

using namespace std::chrono_literals;

constexpr char kRefusal[] =
    "qel_encoder: standard output is a terminal: redirect it to a file or a pipe";

struct AnswerCase {
  const char* name;
  std::vector<std::string> args;
  const char* starts;  // what standard output begins with
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class Answers : public testing::TestWithParam<AnswerCase> {};

TEST_P(Answers, OnStandardOutputWithStatusZero) {
  const AnswerCase& c = GetParam();
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  RunSpec spec;
  spec.argv = {EncoderBinary()};
  spec.argv.insert(spec.argv.end(), c.args.begin(), c.args.end());
  // Even a bad setting does not stand in the way of the answer.
  spec.env = {"TMPDIR=" + dir.path(), "ORVANE_PATH=" + dir.File("no-such-browser"),
              "QEL_CODEC=nonsense"};
  spec.unset_env = {"QEL_BROWSER_WS_URL"};
  spec.timeout = 10s;
  const RunResult r = qeltest::Run(spec);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with(c.starts)) << r.out;
  EXPECT_TRUE(r.out.ends_with("\n")) << r.out;
  EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, Answers,
    testing::Values(AnswerCase{"Help", {"--help"}, "usage: qel_encoder < frames.png > out.webm\n"},
                    AnswerCase{"ShortHelp", {"-h"}, "usage: qel_encoder"},
                    AnswerCase{"HelpAfterAnother", {"-q", "--help"}, "usage: qel_encoder"},
                    AnswerCase{"Version", {"--version"}, "qel_encoder "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Answers, VersionNamesTheBrowser) {
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  const RunResult r = qeltest::Run({.argv = {EncoderBinary(), "--version"},
                                    .env = {"ORVANE_PATH=" + dir.File("browser")},
                                    .unset_env = {"QEL_BROWSER_WS_URL"},
                                    .timeout = 10s});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("\nbrowser: " + dir.File("browser") + "\n"), std::string::npos) << r.out;
}

TEST(Answers, AnotherArgumentIsIgnored) {
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  // The run goes on as without it, to the missing browser.
  const RunResult r =
      qeltest::Run({.argv = {EncoderBinary(), "--frobnicate", "out.webm"},
                    .env = {"TMPDIR=" + dir.path(), "ORVANE_PATH=" + dir.File("no-such-browser")},
                    .unset_env = {"QEL_BROWSER_WS_URL"},
                    .timeout = 30s});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.find("usage:"), std::string::npos) << r.err;
}

struct TerminalCase {
  const char* name;
  const char* command;        // after the binary, in the shell under the pseudo-terminal
  bool line_on_the_terminal;  // else in the file err
};

void PrintTo(const TerminalCase& c, std::ostream* os) { *os << c.name; }

class TerminalOutput : public testing::TestWithParam<TerminalCase> {};

TEST_P(TerminalOutput, RefusedWithOneLineAndNothingWritten) {
  const TerminalCase& c = GetParam();
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  dir.Write("in.png", "\x89PNG\r\n\x1a\n");
  // util-linux script gives the command a pseudo-terminal as standard input, output and error.
  RunSpec spec;
  spec.argv = {"/usr/bin/script", "-qec",
               "cd '" + dir.path() + "' && exec '" + EncoderBinary() + "' " + c.command,
               "/dev/null"};
  spec.env = {"TMPDIR=" + dir.path(), "ORVANE_PATH=" + dir.File("no-such-browser")};
  spec.unset_env = {"QEL_BROWSER_WS_URL", "QEL_PROGRESS"};
  spec.timeout = 30s;
  const RunResult r = qeltest::Run(spec);
  EXPECT_EQ(r.exit_code, 1) << r.out;
  const std::string err_file = ReadFile(dir.File("err"));
  if (c.line_on_the_terminal) {
    EXPECT_EQ(r.out, std::string(kRefusal) + "\r\n");
  } else {
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(err_file, std::string(kRefusal) + "\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Terminal, TerminalOutput,
                         testing::Values(TerminalCase{"AtAPrompt", "", true},
                                         TerminalCase{"InputFromAFile", "< in.png", true},
                                         TerminalCase{"WithAnIgnoredArgument",
                                                      "--frobnicate < in.png", true},
                                         TerminalCase{"ErrorsToAFile", "< in.png 2> err", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qeltest
