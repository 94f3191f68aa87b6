/*
 * Checks the command-line answers piece by piece through the functions that build them, without
 * running answerCommandLine itself. Argument handling is table-driven, the version text is read
 * back under different environment settings, and the terminal refusal is tried on a real
 * pseudo-terminal as well as on descriptors that are not terminals.
 */
#include "encoder/command/command_line.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace encoder {
namespace {

// One row of the table. The name becomes part of the test's name, where GoogleTest accepts only
// letters, digits and underscores.
struct ArgsCase {
  const char* name;
  std::vector<const char*> args;  // after argv[0]
  CommandAction action;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in failure messages
// instead of its raw bytes.
void PrintTo(const ArgsCase& c, std::ostream* os) { *os << c.name; }

class CommandActionTest : public testing::TestWithParam<ArgsCase> {};

TEST_P(CommandActionTest, FirstKnownArgumentDecides) {
  std::vector<const char*> argv = {"qel_encoder"};
  argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
  argv.push_back(nullptr);
  // The closing null is in the array, as in main's argv, but not in the count: for {"-h"} the
  // vector holds three entries and argc is 2.
  EXPECT_EQ(commandAction(static_cast<int>(argv.size()) - 1, argv.data()), GetParam().action);
}

// The rows cover position, order and exact matching: the first known argument wins even after
// ignored ones, and longer or differently cased spellings do not count.
INSTANTIATE_TEST_SUITE_P(
    Arguments, CommandActionTest,
    testing::Values(
        ArgsCase{"None", {}, CommandAction::kRun},
        ArgsCase{"Help", {"--help"}, CommandAction::kHelp},
        ArgsCase{"ShortHelp", {"-h"}, CommandAction::kHelp},
        ArgsCase{"Version", {"--version"}, CommandAction::kVersion},
        ArgsCase{"OthersIgnored", {"-o", "out.webm", "x"}, CommandAction::kRun},
        ArgsCase{"AfterAnIgnoredOne", {"-v", "--version"}, CommandAction::kVersion},
        ArgsCase{"FirstWins", {"--version", "--help"}, CommandAction::kVersion},
        ArgsCase{"NotAPrefix", {"--helpme", "-hx", "--versions", "help"}, CommandAction::kRun},
        ArgsCase{"CaseMatters", {"--HELP", "-H"}, CommandAction::kRun}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UsageTest, SaysWhatItReadsAndWritesAndTheMostUsedSettings) {
  const std::string usage = usageText();
  for (const char* part :
       {"usage: qel_encoder < frames.png > out.webm\n", "standard input", "standard output",
        "QEL_FRAME_RATE", "QEL_CONTAINER", "QEL_CODEC", "README.md"}) {
    EXPECT_NE(usage.find(part), std::string::npos) << part;
  }
  EXPECT_TRUE(usage.ends_with("\n"));
}

// The environment belongs to the whole process, so both variables are set explicitly here and
// removed at the end to keep them from reaching later tests.
TEST(VersionTest, NamesTheBrowserItWouldUse) {
  ::setenv("ORVANE_PATH", "/opt/some/browser", 1);
  ::unsetenv("QEL_BROWSER_WS_URL");
  EXPECT_EQ(versionText(), "qel_encoder " QEL_ENCODER_VERSION "\nbrowser: /opt/some/browser\n");
  // A far browser's secrets stay out of the line.
  ::setenv("QEL_BROWSER_WS_URL", " ws://user:secret@host:9222/devtools/browser/x?token=t ", 1);
  const std::string text = versionText();
  EXPECT_TRUE(text.starts_with("qel_encoder " QEL_ENCODER_VERSION "\nbrowser: QEL_BROWSER_WS_URL "))
      << text;
  EXPECT_NE(text.find("host:9222"), std::string::npos) << text;
  // The password is looked for in the whole text, while the check above makes sure the host and
  // port are still shown.
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  ::setenv("QEL_BROWSER_WS_URL", "  ", 1);  // blank: the private browser
  EXPECT_EQ(versionText(), "qel_encoder " QEL_ENCODER_VERSION "\nbrowser: /opt/some/browser\n");
  ::unsetenv("QEL_BROWSER_WS_URL");
  ::unsetenv("ORVANE_PATH");
}

TEST(TerminalOutputTest, RefusedOnlyOnATerminal) {
  // O_NOCTTY keeps the pseudo-terminal from becoming the test process's controlling terminal.
  // grantpt and unlockpt have to come before the other side is opened.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  EXPECT_EQ(terminalOutputRefusal(terminal), kTerminalOutputLine);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  EXPECT_EQ(terminalOutputRefusal(pipe_fds[1]), "");
  // A character device that is not a terminal, so output sent to /dev/null must be let through.
  const int null = ::open("/dev/null", O_WRONLY);
  EXPECT_EQ(terminalOutputRefusal(null), "");
  for (const int fd : {terminal, master, pipe_fds[0], pipe_fds[1], null}) ::close(fd);
}

}  // namespace
}  // namespace encoder
