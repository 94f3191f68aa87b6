#include "encoder/launch/orvane_launcher.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "encoder/launch/orvane_test_support.h"

#ifndef QEL_SOURCE_DIR
#error "QEL_SOURCE_DIR must name the source tree (for the root wrapper script)"
#endif

namespace encoder {
namespace {

using namespace std::chrono_literals;
using testing::kSwitchesAfterProfile;
using testing::ReadFile;
using testing::ScopedCwd;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteFile;

constexpr char kProfileName[] = "qel_encoder_orvane_profile";

TEST(ProfileDirTest, UnderTemporaryDirectory) {
  // Each row pairs a TMPDIR with the profile path it must give; nullopt leaves the variable unset,
  // while "" sets it but empty, and both lead to /tmp. Cleaning applies to the joined path, so "."
  // gives the bare name without "./", and "/" gives a single leading slash.
  struct {
    std::optional<std::string> tmpdir;
    std::string want;
  } cases[] = {
      {std::nullopt, "/tmp/qel_encoder_orvane_profile"},
      {"", "/tmp/qel_encoder_orvane_profile"},
      {"/var/tmp", "/var/tmp/qel_encoder_orvane_profile"},
      {"/var/tmp/", "/var/tmp/qel_encoder_orvane_profile"},
      {"/var//tmp/./x/..//", "/var/tmp/qel_encoder_orvane_profile"},
      {"relative/dir", "relative/dir/qel_encoder_orvane_profile"},
      {".", "qel_encoder_orvane_profile"},
      {"/", "/qel_encoder_orvane_profile"},
  };
  for (const auto& c : cases) {
    ScopedEnv tmpdir("TMPDIR", c.tmpdir);
    EXPECT_EQ(orvaneProfileDir(), c.want) << (c.tmpdir ? "\"" + *c.tmpdir + "\"" : "unset");
  }
}

// A stand-in for the browser: records how it was started into `record`, then runs `body`, which
// may write the port file into "$profile", then stays alive like a browser until killed.
std::string FakeBrowser(const std::string& record, const std::string& body) {
  return "#!/bin/sh\n"
         "PATH=/usr/bin:/bin\n"
         "rec='" +
         record +
         "'\n"
         "for arg; do case $arg in --user-data-dir=*) profile=${arg#--user-data-dir=};; esac; "
         "done\n"
         "printf '%s\\n' \"$@\" > \"$rec/args\"\n"
         "ls -A \"$profile\" > \"$rec/profile_at_start\"\n"
         "printf '%s\\n' \"$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\" > \"$rec/fds\"\n"
         "pwd > \"$rec/cwd\"\n"
         "printf '%s' \"$QEL_FAKE_MARK\" > \"$rec/env\"\n"
         "printf '%s' \"$TMPDIR\" > \"$rec/tmpdir\"\n"
         "echo $$ > \"$rec/pid\"\n" +
         body +
         "\n"
         "exec sleep 60\n";
}

std::string WritePortFile(const std::string& printf_format) {
  // The text passes through C++ and then the shell's printf: "\\n" in a test becomes a line feed
  // in the file, and a "%" would start a conversion. The redirection truncates, so a second call
  // in the same body replaces the earlier contents instead of adding to them.
  return "printf '" + printf_format + "' > \"$profile/DevToolsActivePort\"";
}

bool IsReaped(pid_t pid) {
  // ECHILD shows that no child of this pid is left to wait for, and ESRCH that no process has it;
  // a zombie would still accept signal 0. A dead child nobody had waited for makes waitpid return
  // its pid, which gives false. Each errno is read right after its own call, which the order of
  // the && terms ensures.
  return ::waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD && ::kill(pid, 0) < 0 &&
         errno == ESRCH;
}

// Each test gets its own TMPDIR (so parallel tests never share a profile directory), a record
// directory for the fake browser and ORVANE_PATH pointing at the fake. The browser a test starts
// is killed at its end.
class LauncherTest : public ::testing::Test {
 protected:
  // The two directories in TMPDIR do not exist yet, so the launcher must create them, and the
  // trailing slash must not show up in the profile path. The record directory is made here because
  // the script's redirections fail without it.
  LauncherTest()
      : tmpdir_("TMPDIR", root_ / "tmp/nested/"),
        orvane_path_("ORVANE_PATH", root_ / "bin/fake-orvane"),
        mark_("QEL_FAKE_MARK", "inherited") {
    std::filesystem::create_directories(record_dir());
  }
  ~LauncherTest() override {
    // The guard matters: kill with -1 would signal every process this user may signal. Waiting
    // after the kill keeps a zombie from outliving the test.
    if (started_ > 0) {
      ::kill(started_, SIGKILL);
      ::waitpid(started_, nullptr, 0);
    }
  }

  std::string record_dir() const { return root_ / "record"; }
  std::string profile_dir() const { return root_ / "tmp/nested/qel_encoder_orvane_profile"; }
  std::optional<std::string> Recorded(const std::string& name) const {
    return ReadFile(record_dir() + "/" + name);
  }

  void InstallFake(const std::string& body, const std::string& file = "bin/fake-orvane") {
    WriteFile(root_ / file, FakeBrowser(record_dir(), body), 0755);
  }

  // Launches and expects success: the browser started is the fake, still running.
  PrivateBrowser LaunchOk() {
    auto browser = launchPrivateHeadlessOrvane();
    // ASSERT macros need a function returning void, so a failed launch is recorded and an empty
    // PrivateBrowser returned. The calling test therefore goes on and can still undo what it
    // changed, such as the umask.
    if (!browser) {
      ADD_FAILURE() << browser.error().message();
      return {};
    }
    // Set before the checks below, so the destructor ends the browser even when one of them fails.
    started_ = browser->pid;
    // The script's own `$$` must equal the returned pid, so the caller holds the browser itself
    // and not some process in between.
    EXPECT_EQ(Recorded("pid"), std::to_string(browser->pid) + "\n");
    // With WNOHANG, 0 means a child that exists and has not ended; a browser that had exited would
    // give its pid instead.
    EXPECT_EQ(::waitpid(browser->pid, nullptr, WNOHANG), 0) << "the browser is not running";
    return *browser;
  }

  // Declared first because the initialisers of the variables below use it; it is also destroyed
  // last, after they are gone.
  TempDir root_;
  ScopedEnv tmpdir_;
  ScopedEnv orvane_path_;
  ScopedEnv mark_;
  // Pid of the browser the destructor has to end, or -1 for none. A test that reaps the browser
  // itself must set it back to -1, since the system may give the number to another process.
  pid_t started_ = -1;
};

struct PortFileCase {
  // Becomes part of the test's name, so it must be unique in its table and hold only letters,
  // digits and underscores.
  std::string name;
  std::string body;  // shell commands run by the fake browser
  friend void PrintTo(const PortFileCase& c, std::ostream* os) { *os << c.name; }
};

class PortFileTest : public LauncherTest, public ::testing::WithParamInterface<PortFileCase> {};

TEST_P(PortFileTest, GivesEndpoint) {
  InstallFake(GetParam().body);
  PrivateBrowser browser = LaunchOk();
  EXPECT_EQ(browser.ws_url, "ws://127.0.0.1:9222/devtools/browser/abc");
  // The file that names the port is kept from other users.
  struct stat port_file {};
  ASSERT_EQ(::stat((profile_dir() + "/DevToolsActivePort").c_str(), &port_file), 0);
  EXPECT_EQ(port_file.st_mode & 0777, 0600u);
}

// Every row must lead to the same endpoint, however the two lines are written. In
// BlanksAndMoreLines the blanks around "9222" and around the path are dropped and the lines after
// the second ignored. In the last two rows the file is incomplete for about 0.3 s, so a launcher
// that took the first contents it saw would fail.
const PortFileCase kPortFileCases[] = {
    {"LineFeeds", WritePortFile("9222\\n/devtools/browser/abc\\n")},
    {"CarriageReturns", WritePortFile("9222\\r\\n/devtools/browser/abc\\r\\n")},
    {"NoFinalLineEnd", WritePortFile("9222\\n/devtools/browser/abc")},
    {"BlanksAndMoreLines", WritePortFile(" \\t9222 \\n /devtools/browser/abc\\t\\nmore\\n\\n")},
    // Incomplete contents keep the polling going until the browser has written both lines.
    {"OneLineFirst",
     WritePortFile("9222\\n") + "\nsleep 0.3\n" + WritePortFile("9222\\n/devtools/browser/abc")},
    {"EmptyPortFirst", WritePortFile("\\n/devtools/browser/abc\\n") + "\nsleep 0.3\n" +
                           WritePortFile("9222\\n/devtools/browser/abc\\n")},
};

INSTANTIATE_TEST_SUITE_P(Cases, PortFileTest, ::testing::ValuesIn(kPortFileCases),
                         [](const auto& info) { return info.param.name; });

TEST_F(LauncherTest, StartsWithSwitchesNullStreamsAndInheritedEnvironment) {
  InstallFake(WritePortFile("9222\\n/devtools/browser/abc\\n"));
  std::string work = root_ / "work";
  std::filesystem::create_directories(work);
  ScopedCwd cwd(work);
  LaunchOk();
  EXPECT_EQ(Recorded("args"),
            "--headless=new\n"
            "--remote-debugging-port=0\n"
            "--user-data-dir=" +
                profile_dir() +
                "\n" + kSwitchesAfterProfile);
  EXPECT_EQ(Recorded("fds"), "/dev/null\n/dev/null\n/dev/null\n");
  EXPECT_EQ(Recorded("cwd"), work + "\n");
  EXPECT_EQ(Recorded("env"), "inherited");
}

TEST_F(LauncherTest, BareNameIsLookedUpOnPath) {
  // Blanks are part of the name: the text is used exactly as ORVANE_PATH gives it.
  InstallFake(WritePortFile("9222\\n/devtools/browser/abc\\n"), "bin/ fake orvane ");
  ScopedEnv orvane_path("ORVANE_PATH", " fake orvane ");
  // The first entry holds nothing, so the search has to go on to the second. The script still
  // finds its tools because it sets PATH itself.
  ScopedEnv path("PATH", "/nonexistent:" + (root_ / "bin"));
  EXPECT_EQ(LaunchOk().ws_url, "ws://127.0.0.1:9222/devtools/browser/abc");
}

TEST_F(LauncherTest, StartFailuresStartNothing) {
  // A working fake is installed although no row may start it: had one been started, it would have
  // left the "pid" file that the loop checks for.
  InstallFake(WritePortFile("9222\\n/devtools/browser/abc\\n"));
  WriteFile(root_ / "bin/not-executable", "#!/bin/sh\n", 0644);
  struct {
    std::optional<std::string> orvane_path;
    std::string path;
    std::string want;
  } cases[] = {
      {"/no/such/browser", "/usr/bin:/bin",
       "start browser \"/no/such/browser\": No such file or directory"},
      {root_ / "bin/not-executable", "/usr/bin:/bin",
       "start browser \"" + (root_ / "bin/not-executable") + "\": Permission denied"},
      {"fake-orvane", "/usr/bin:/bin",
       "start browser: \"fake-orvane\": executable file not found in PATH"},
      // The fake sits in the working directory: a relative PATH entry must not reach it.
      {"fake-orvane", ":" + (root_ / "bin"),
       "start browser: \"fake-orvane\": executable found only relative to the current directory, "
       "in ."},
  };
  // Makes the empty PATH entry of the last row stand for bin. The search finds the fake there
  // first and stops with an error, although the next entry names the same directory absolutely.
  ScopedCwd cwd(root_ / "bin");
  for (const auto& c : cases) {
    ScopedEnv orvane_path("ORVANE_PATH", c.orvane_path);
    ScopedEnv path("PATH", c.path);
    auto browser = launchPrivateHeadlessOrvane();
    ASSERT_FALSE(browser) << browser->ws_url;
    EXPECT_EQ(browser.error().message(), c.want);
    EXPECT_FALSE(Recorded("pid")) << "a browser was started";
  }
}

TEST_F(LauncherTest, NoBrowserInstalledFailsToStartTheBareName) {
  struct stat st;
  // With anything at that path the executable search returns it instead of the bare name, and this
  // test's message could not appear.
  if (::stat("/usr/bin/vantle-orvane", &st) == 0) GTEST_SKIP() << "/usr/bin/vantle-orvane exists";
  ScopedEnv orvane_path("ORVANE_PATH", std::nullopt);
  // bin holds only "fake-orvane", which is not among the names searched for, so every lookup
  // misses and the bare first name is left to be started.
  ScopedEnv path("PATH", root_ / "bin");
  InstallFake(WritePortFile("9222\\n/devtools/browser/abc\\n"));
  auto browser = launchPrivateHeadlessOrvane();
  ASSERT_FALSE(browser);
  EXPECT_EQ(browser.error().message(),
            "start browser: \"vantle-orvane\": executable file not found in PATH");
}

// The fake never completes the port file: after the 40 attempts it is killed and reaped.
struct TimeoutCase {
  std::string name;
  std::string body;
  friend void PrintTo(const TimeoutCase& c, std::ostream* os) { *os << c.name; }
};

class TimeoutTest : public LauncherTest, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(TimeoutTest, KillsBrowser) {
  InstallFake(GetParam().body);
  auto start = std::chrono::steady_clock::now();
  auto browser = launchPrivateHeadlessOrvane();
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(browser) << browser->ws_url;
  EXPECT_EQ(browser.error().message(), "timeout waiting for private Orvane to start");
  // 40 × 100 ms is 4 s, the shortest wait the launcher allows. Only a lower bound is checked,
  // since a busy machine may add any amount.
  EXPECT_GE(elapsed, 40 * 100ms);
  auto pid_text = Recorded("pid");
  ASSERT_TRUE(pid_text) << "the fake browser never ran";
  // The launcher itself must have killed and waited for the fake: started_ is still -1 here, so
  // the fixture would not do it.
  EXPECT_TRUE(IsReaped(std::stoi(*pid_text))) << "the browser is still there";
}

const TimeoutCase kTimeoutCases[] = {
    {"NeverWritten", ""},
    // Lines after the second do not stand in for an empty second line.
    {"EmptyPathLine", WritePortFile("9222\\n\\n/devtools/browser/abc\\n")},
};

INSTANTIATE_TEST_SUITE_P(Cases, TimeoutTest, ::testing::ValuesIn(kTimeoutCases),
                         [](const auto& info) { return info.param.name; });

// A browser slow to start, as on a loaded machine: after 4.5 s the 4 s wait has given up on it,
// a longer one has its endpoint; a shorter one than 4 s still waits 4 s.
TEST_F(LauncherTest, SlowStartWithinTheGivenTimeIsWaitedFor) {
  InstallFake("sleep 4.5; " + WritePortFile("9222\\n/devtools/browser/slow\\n"));
  auto browser = launchPrivateHeadlessOrvane(std::chrono::seconds(10));
  ASSERT_TRUE(browser) << browser.error().message();
  started_ = browser->pid;
  EXPECT_EQ(browser->ws_url, "ws://127.0.0.1:9222/devtools/browser/slow");

  // An empty body writes no port file, so this launch can only time out. The 500 ms asked for is
  // raised to 4 s, which the elapsed time shows.
  InstallFake("");
  const auto start = std::chrono::steady_clock::now();
  auto never = launchPrivateHeadlessOrvane(std::chrono::milliseconds(500));
  EXPECT_FALSE(never);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 40 * 100ms);
}

TEST_F(LauncherTest, OldProfileIsReplacedByAnEmptyOne) {
  InstallFake(WritePortFile("9222\\n/devtools/browser/abc\\n"));
  WriteFile(root_ / "outside/keep", "kept");
  WriteFile(profile_dir() + "/DevToolsActivePort", "1\n/devtools/browser/stale\n");
  WriteFile(profile_dir() + "/Default/Preferences", "{}");
  WriteFile(profile_dir() + "/Default/Cache/data_0", "x", 0400);
  std::filesystem::create_directories(profile_dir() + "/Default/empty");
  // Links inside the old profile are removed, not followed.
  std::filesystem::create_directory_symlink(root_ / "outside", profile_dir() + "/Default/link");
  std::filesystem::create_symlink(root_ / "outside/keep", profile_dir() + "/file_link");

  EXPECT_EQ(LaunchOk().ws_url, "ws://127.0.0.1:9222/devtools/browser/abc");
  EXPECT_EQ(Recorded("profile_at_start"), "tmp\n");
  EXPECT_EQ(ReadFile(root_ / "outside/keep"), "kept");
}

TEST_F(LauncherTest, LinkAtProfilePathIsRemovedItself) {
  InstallFake(WritePortFile("9222\\n/devtools/browser/abc\\n"));
  struct {
    std::string name;
    bool directory;
  } targets[] = {{"dir_target", true}, {"file_target", false}, {"missing_target", false}};
  for (const auto& target : targets) {
    SCOPED_TRACE(target.name);
    std::string target_path = root_ / target.name;
    if (target.directory) {
      WriteFile(target_path + "/keep", "kept");
    } else if (target.name == "file_target") {
      WriteFile(target_path, "kept");
    }
    std::error_code ignored;
    std::filesystem::remove_all(profile_dir(), ignored);
    std::filesystem::create_directories(std::filesystem::path(profile_dir()).parent_path());
    std::filesystem::create_symlink(target_path, profile_dir());

    LaunchOk();
    ::kill(started_, SIGKILL);
    ::waitpid(started_, nullptr, 0);
    started_ = -1;

    struct stat st;
    ASSERT_EQ(::lstat(profile_dir().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << "the profile is not a fresh directory";
    EXPECT_EQ(Recorded("profile_at_start"), "tmp\n");
    if (target.directory) {
      EXPECT_EQ(ReadFile(target_path + "/keep"), "kept");
      EXPECT_FALSE(std::filesystem::exists(target_path + "/DevToolsActivePort"));
    } else if (target.name == "file_target") {
      EXPECT_EQ(ReadFile(target_path), "kept");
    } else {
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(target_path)));
    }
  }
}

TEST_F(LauncherTest, CreatesMissingParentsWithMode0755AndTheProfileWith0700) {
  InstallFake(WritePortFile("9222\\n/devtools/browser/abc\\n"));
  mode_t old_mask = ::umask(022);
  LaunchOk();
  ::umask(old_mask);
  const std::pair<std::string, mode_t> dirs[] = {{root_ / "tmp", 0755},
                                                 {root_ / "tmp/nested", 0755},
                                                 {profile_dir(), 0700},
                                                 {profile_dir() + "/tmp", 0700}};
  for (const auto& [dir, mode] : dirs) {
    struct stat st;
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0) << dir;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << dir;
    EXPECT_EQ(st.st_mode & 07777, mode) << dir;
  }
}

// The browser's helpers share its process group; the end of the run kills and reaps all of them
// before the profile is reused, and the browser's own temporary files go with them.
TEST_F(LauncherTest, EndKillsAndReapsTheWholeGroupAndRemovesTheTemporaryFiles) {
  // Short enough for the browser's socket under the profile's "tmp".
  ScopedEnv tmpdir("TMPDIR", root_.path());
  const std::string profile = root_ / kProfileName;
  InstallFake(
      "(exec sleep 60) & echo $! > \"$rec/helper\"\n"
      "touch \"$TMPDIR/org.chromium.Chromium.test\"\n" +
      WritePortFile("9222\\n/devtools/browser/abc\\n"));
  PrivateBrowser browser = LaunchOk();
  ASSERT_TRUE(browser.after_kill);
  EXPECT_EQ(Recorded("tmpdir"), profile + "/tmp");
  EXPECT_TRUE(std::filesystem::exists(profile + "/tmp/org.chromium.Chromium.test"));
  const pid_t helper = std::stoi(Recorded("helper").value_or("0"));
  ASSERT_GT(helper, 0);
  ASSERT_EQ(::kill(helper, 0), 0);

  browser.after_kill();
  browser.after_kill();  // a second end (the forced exit's) waits for the first and adds nothing
  started_ = -1;
  EXPECT_TRUE(IsReaped(browser.pid));
  EXPECT_TRUE(IsReaped(helper)) << "the helper outlived the run";
  EXPECT_FALSE(std::filesystem::exists(profile + "/tmp"));
  EXPECT_TRUE(std::filesystem::exists(profile)) << "the fixed profile stays";
}

// A TMPDIR so long that the browser's socket under the profile would not fit a socket address:
// the browser keeps the temporary directory it inherits rather than abort.
TEST_F(LauncherTest, LongTemporaryDirectoryIsLeftToTheBrowser) {
  const std::string long_tmp = root_ / ("tmp/" + std::string(60, 'l'));
  ScopedEnv tmpdir("TMPDIR", long_tmp);
  InstallFake(WritePortFile("9222\\n/devtools/browser/abc\\n"));
  PrivateBrowser browser = LaunchOk();
  EXPECT_EQ(Recorded("tmpdir"), long_tmp);
  browser.after_kill();
  started_ = -1;
}

TEST_F(LauncherTest, FileInPlaceOfParentFailsBeforeStart) {
  InstallFake(WritePortFile("9222\\n/devtools/browser/abc\\n"));
  // An ordinary file where a parent directory belongs: nothing can be created below it, and the
  // error names the profile path, not the parent.
  WriteFile(root_ / "tmp/nested", "not a directory");
  auto browser = launchPrivateHeadlessOrvane();
  ASSERT_FALSE(browser);
  EXPECT_EQ(browser.error().message(), "mkdir " + profile_dir() + ": Not a directory");
  EXPECT_FALSE(Recorded("pid")) << "a browser was started";
}

// A profile directory that this user cannot remove (another user's, in the field) is never reused,
// nor does it fail the run: the run takes a directory of its own and says why. Runs the launch in
// a child process as an unprivileged user, since root removes anything.
TEST_F(LauncherTest, UnremovableProfileGivesADirectoryOfItsOwn) {
  InstallFake(WritePortFile("9222\\n/devtools/browser/abc\\n"));
  WriteFile(profile_dir() + "/Default/Preferences", "{}");
  ::chmod((profile_dir() + "/Default").c_str(), 0555);
  // The unprivileged user must be able to reach the tree, make its own directory beside the
  // profile and run the fake, which records into a directory open to everyone.
  ::chmod(root_.path().c_str(), 0755);
  ::chmod((root_ / "tmp/nested").c_str(), 01777);
  ::chmod(record_dir().c_str(), 0777);

  constexpr int kLaunchFailed = 0, kLaunchSucceeded = 1, kCannotDrop = 2;
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    constexpr uid_t kNobody = 65534;
    if (::geteuid() == 0 && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0))
      ::_exit(kCannotDrop);
    auto browser = launchPrivateHeadlessOrvane();
    const std::string message = browser ? browser->notice : browser.error().message();
    (void)!::write(pipe_fds[1], message.data(), message.size());
    if (browser) {
      browser->after_kill();
      ::_exit(kLaunchSucceeded);
    }
    ::_exit(kLaunchFailed);
  }
  ::close(pipe_fds[1]);
  std::string message;
  char buffer[512];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) message.append(buffer, n);
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::chmod((profile_dir() + "/Default").c_str(), 0755);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kCannotDrop) GTEST_SKIP() << "cannot switch to an unprivileged user";
  ASSERT_EQ(WEXITSTATUS(status), kLaunchSucceeded) << message;
  EXPECT_TRUE(message.starts_with("the profile " + profile_dir() + " cannot be used (mkdir " +
                                  profile_dir() + ": File exists); this run uses " + profile_dir() +
                                  "."))
      << message;
  EXPECT_TRUE(Recorded("pid")) << "no browser was started";
  EXPECT_EQ(ReadFile(profile_dir() + "/Default/Preferences"), "{}");
  // Its own directory went at its end: only the fixed profile and its lock are left.
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(root_ / "tmp/nested")) {
    left.push_back(entry.path().filename());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{kProfileName, std::string(kProfileName) + ".lock"}));
}

// The real browser, through the wrapper that lets it run as root.
TEST_F(LauncherTest, StartsRealBrowser) {
  ScopedEnv orvane_path("ORVANE_PATH", QEL_SOURCE_DIR "/scripts/orvane-no-sandbox");
  // Kept outside the block because `match` holds iterators into its ws_url and must not outlive
  // that string.
  PrivateBrowser browser;
  {
    auto launched = launchPrivateHeadlessOrvane();
    ASSERT_TRUE(launched) << launched.error().message();
    browser = *launched;
    started_ = browser.pid;
  }
  std::smatch match;
  ASSERT_TRUE(std::regex_match(browser.ws_url, match,
                               std::regex(R"(ws://127\.0\.0\.1:([0-9]+)/devtools/browser/\S+)")))
      << browser.ws_url;
  EXPECT_TRUE(std::filesystem::exists(profile_dir() + "/DevToolsActivePort"));

  auto connect_to_port = [port = std::stoi(match[1])] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    // Saved before close, which may overwrite errno.
    int err = errno;
    ::close(fd);
    return result == 0 ? 0 : err;
  };
  EXPECT_EQ(connect_to_port(), 0) << "nothing listens on the endpoint's port";

  ASSERT_EQ(::kill(browser.pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(browser.pid, &status, 0), browser.pid);
  started_ = -1;
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  // Only browser.pid was signalled, so a refused connection shows that ending this one process is
  // enough to free the port.
  EXPECT_EQ(connect_to_port(), ECONNREFUSED) << "the browser still listens";
}

}  // namespace
}  // namespace encoder
