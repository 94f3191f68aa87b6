// The private browser's start over the DevTools pipe, the end of a browser that refuses to run, the
// names found on PATH, against stand-in browsers (bash
// scripts that speak the pipe's NUL-ended JSON on descriptors 3 and 4) and the real one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/value.hpp>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "browser/browserabstractions/hvx_client/holder.h"
#include "encoder/launch/orvane_launcher.h"
#include "encoder/launch/orvane_test_support.h"

#ifndef QEL_SOURCE_DIR
#error "QEL_SOURCE_DIR must name the source tree (for the root wrapper script)"
#endif

namespace encoder {
namespace {

using namespace std::chrono_literals;
using testing::kSwitchesAfterProfile;
using testing::ReadFile;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteFile;

// A stand-in that records how it was started and which descriptors it has into `record`, then
// runs `body` (bash).
std::string StandIn(const std::string& record, const std::string& body) {
  return "#!/bin/bash\n"
         "rec='" +
         record +
         "'\n"
         "printf '%s\\n' \"$@\" > \"$rec/args\"\n"
         "find /proc/$$/fd -mindepth 1 -printf '%f %l\\n' > \"$rec/fds\"\n"
         "echo $$ > \"$rec/pid\"\n" +
         body + "\n";
}

// Answers every request on the pipe with a result naming the stand-in, and records the requests.
constexpr char kAnswerOnPipe[] =
    "while IFS= read -r -d '' msg <&3; do\n"
    "  printf '%s\\n' \"$msg\" >> \"$rec/requests\"\n"
    "  id=${msg#*\\\"id\\\":}; id=${id%%[,\\}]*}\n"
    "  printf '{\"id\":%s,\"result\":{\"product\":\"stand-in\"}}\\0' \"$id\" >&4\n"
    "done\n"
    "sleep 60\n";

bool IsRoot() { return ::geteuid() == 0; }

// "N target" lines of the stand-in's descriptors as "N kind" ("pipe", "/dev/null"), in order,
// without bash's own script descriptor (255).
std::string DescriptorKinds(const std::string& listing) {
  std::map<int, std::string> kinds;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    const auto space = line.find(' ');
    const int fd = std::stoi(line.substr(0, space));
    if (fd != 255) kinds[fd] = line.substr(space + 1, line.find(':') - space - 1);
  }
  std::string out;
  for (const auto& [fd, kind] : kinds) out += std::to_string(fd) + " " + kind + "\n";
  return out;
}

class BrowserStartTest : public ::testing::Test {
 protected:
  BrowserStartTest()
      : tmpdir_("TMPDIR", root_ / "tmp"), orvane_path_("ORVANE_PATH", root_ / "bin/stand-in") {
    std::filesystem::create_directories(record_dir());
  }
  ~BrowserStartTest() override {
    for (pid_t pid : started_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  std::string record_dir() const { return root_ / "record"; }
  std::string profile_dir() const { return root_ / "tmp/qel_encoder_orvane_profile"; }
  std::optional<std::string> Recorded(const std::string& name) const {
    return ReadFile(record_dir() + "/" + name);
  }
  void Install(const std::string& body, const std::string& file = "bin/stand-in") {
    WriteFile(root_ / file, StandIn(record_dir(), body), 0755);
  }
  base::Result<PrivateBrowser> Launch(BrowserTransport transport,
                                      std::chrono::nanoseconds timeout = 4s) {
    auto browser = launchPrivateHeadlessOrvane(timeout, transport);
    if (browser) started_.push_back(browser->pid);
    return browser;
  }

  TempDir root_;
  ScopedEnv tmpdir_;
  ScopedEnv orvane_path_;
  std::vector<pid_t> started_;
};

TEST_F(BrowserStartTest, PipeStartGivesAConnectionThatHasAnswered) {
  Install(kAnswerOnPipe);
  auto browser = Launch(BrowserTransport::kPipe);
  ASSERT_TRUE(browser) << browser.error().message();
  EXPECT_EQ(browser->ws_url, "");
  ASSERT_TRUE(browser->connection);
  EXPECT_EQ(Recorded("pid"), std::to_string(browser->pid) + "\n");
  EXPECT_EQ(Recorded("args"),
            "--headless=new\n"
            "--remote-debugging-pipe\n"
            "--user-data-dir=" +
                profile_dir() +
                "\n" + kSwitchesAfterProfile);
  // Only the standard streams and the two pipes reach the browser: nothing else of ours.
  EXPECT_EQ(DescriptorKinds(Recorded("fds").value_or("")),
            "0 /dev/null\n1 /dev/null\n2 /dev/null\n3 pipe\n4 pipe\n");
  EXPECT_FALSE(std::filesystem::exists(profile_dir() + "/DevToolsActivePort"));

  // The same connection carries the run's requests.
  boost::json::value result;
  ASSERT_TRUE(browser->connection->conn()->Request(base::Context::Background(), "Target.getTargets",
                                                   nullptr, &result));
  EXPECT_EQ(result.at("product"), "stand-in");
  EXPECT_EQ(Recorded("requests"),
            "{\"id\":1,\"method\":\"Browser.getVersion\"}\n"
            "{\"id\":2,\"method\":\"Target.getTargets\"}\n");
}

// A browser that refuses to run (as Chromium does as root without --no-sandbox) is reported at
// once with its exit status, over the pipe and over the port alike, and reaped.
class RefusingBrowserTest : public BrowserStartTest,
                            public ::testing::WithParamInterface<BrowserTransport> {};

TEST_P(RefusingBrowserTest, ReportedAtOnceWithItsExitStatus) {
  Install("exit 1");
  const auto start = std::chrono::steady_clock::now();
  auto browser = Launch(GetParam(), 30s);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(browser);
  const std::string& message = browser.error().message();
  EXPECT_TRUE(message.starts_with("private Orvane exited with status 1 before it was ready"))
      << message;
  EXPECT_LT(elapsed, 10s);  // far less than the 30 s allowed
  EXPECT_EQ(message.find("--no-sandbox") != std::string::npos, IsRoot()) << message;
  auto pid = Recorded("pid");
  ASSERT_TRUE(pid);
  EXPECT_EQ(::kill(std::stoi(*pid), 0), -1) << "the stand-in was not reaped";
}

INSTANTIATE_TEST_SUITE_P(Transports, RefusingBrowserTest,
                         ::testing::Values(BrowserTransport::kPipe, BrowserTransport::kPort),
                         [](const auto& info) {
                           return info.param == BrowserTransport::kPipe ? "Pipe" : "Port";
                         });

TEST_F(BrowserStartTest, KilledBrowserNamesItsSignal) {
  Install("kill -TERM $$");
  auto browser = Launch(BrowserTransport::kPipe, 30s);
  ASSERT_FALSE(browser);
  EXPECT_TRUE(browser.error().message().starts_with(
      "private Orvane was killed by signal 15 (Terminated) before it was ready"))
      << browser.error().message();
}

TEST_F(BrowserStartTest, SilentPipeTimesOutAndTheBrowserIsKilled) {
  Install("sleep 60");
  const auto start = std::chrono::steady_clock::now();
  auto browser = Launch(BrowserTransport::kPipe, 500ms);
  ASSERT_FALSE(browser);
  EXPECT_EQ(browser.error().message(), "timeout waiting for private Orvane to start");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4s);
  auto pid = Recorded("pid");
  ASSERT_TRUE(pid);
  EXPECT_EQ(::kill(std::stoi(*pid), 0), -1) << "the stand-in is still there";
}

// A browser that closes its pipe and lives on is not a browser that ended: it is killed and the
// pipe's end is the error.
TEST_F(BrowserStartTest, PipeClosedByALiveBrowserFailsTheStart) {
  Install("exec 3<&- 4>&-\nsleep 60");
  auto browser = Launch(BrowserTransport::kPipe, 30s);
  ASSERT_FALSE(browser);
  // The request's write or the answer's read sees the close first, as the stand-in's start and
  // ours fall: a loaded machine gives the write's broken pipe.
  EXPECT_THAT(browser.error().message(),
              ::testing::AnyOf("start private Orvane: Browser.getVersion: connection closed: read: "
                             "the browser closed the pipe",
                             "start private Orvane: Browser.getVersion: connection closed: write: "
                             "Broken pipe"));
  auto pid = Recorded("pid");
  ASSERT_TRUE(pid);
  EXPECT_EQ(::kill(std::stoi(*pid), 0), -1) << "the stand-in is still there";
}

// Debian's browser is found without ORVANE_PATH; a name of the product's own beside it wins.
TEST_F(BrowserStartTest, ChromiumOnPathIsStartedUnlessAProductNameIsThere) {
  ScopedEnv no_orvane_path("ORVANE_PATH", std::nullopt);
  ScopedEnv path("PATH", root_ / "only");
  Install(kAnswerOnPipe, "only/chromium");
  {
    auto browser = Launch(BrowserTransport::kPipe);
    ASSERT_TRUE(browser) << browser.error().message();
    EXPECT_EQ(Recorded("pid"), std::to_string(browser->pid) + "\n");
  }
  Install("echo talvenor > \"$rec/name\"\n" + std::string(kAnswerOnPipe), "only/talvenor");
  auto browser = Launch(BrowserTransport::kPipe);
  ASSERT_TRUE(browser) << browser.error().message();
  EXPECT_EQ(Recorded("name"), "talvenor\n");
}

// The real browser over the pipe: it answers, and nothing of it listens.
TEST_F(BrowserStartTest, RealBrowserOverThePipe) {
  ScopedEnv orvane_path("ORVANE_PATH", QEL_SOURCE_DIR "/scripts/orvane-no-sandbox");
  auto browser = Launch(BrowserTransport::kPipe, 30s);
  ASSERT_TRUE(browser) << browser.error().message();
  boost::json::value result;
  ASSERT_TRUE(browser->connection->conn()->Request(base::Context::Background(),
                                                   "Browser.getVersion", nullptr, &result));
  EXPECT_TRUE(result.at("product").as_string().starts_with("HeadlessChrome/") ||
              result.at("product").as_string().starts_with("Chrome/"))
      << result;
  EXPECT_FALSE(std::filesystem::exists(profile_dir() + "/DevToolsActivePort"));
}

}  // namespace
}  // namespace encoder
