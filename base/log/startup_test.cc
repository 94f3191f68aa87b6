// Runs log_probe in a child process with various settings and checks its exit status and what it
// wrote to standard error.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace base::log {
namespace {

namespace fs = std::filesystem;

// What one child left behind. The status stays -1 when the child could not be started; a child
// killed by SIGABRT would give -6.
struct ProbeRun {
  int status = -1;  // exit status, or -signal
  std::string out;
  std::string err;
};

// Returns the whole file, or an empty string when it cannot be opened.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A fresh directory for one child: its working directory, its TMPDIR and its output files.
class ProbeDir {
 public:
  ProbeDir() {
    // mkdtemp replaces the six X's in place, so it needs a writable string and not a constant.
    std::string pattern = (fs::temp_directory_path() / "log_probe_XXXXXX").string();
    root_ = mkdtemp(pattern.data());
    fs::create_directory(root_ / "cwd");
    fs::create_directory(root_ / "tmp");
  }
  // Removes the child's output files too; RunProbe has copied their text into the ProbeRun by
  // then.
  ~ProbeDir() { fs::remove_all(root_); }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

// Runs the probe in `mode` with the parent's environment minus the log's settings, plus `env`.
ProbeRun RunProbe(const ProbeDir& dir, const std::string& mode, const std::vector<std::string>& env,
                  bool stderr_full = false) {
  std::vector<std::string> variables;
  std::string tsan_options = "TSAN_OPTIONS=";
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view variable = *e;
    // Settings from the shell that runs the tests must not reach the child, where they could
    // change the outcome of a case.
    if (variable.starts_with("VANTLE_") || variable.starts_with("TMPDIR=")) continue;
    if (variable.starts_with("TSAN_OPTIONS=")) {
      // Drops the 13 characters of "TSAN_OPTIONS=" and keeps the caller's options in front of the
      // one added below: "TSAN_OPTIONS=a=1" ends up as "TSAN_OPTIONS=a=1:atexit_sleep_ms=0".
      tsan_options.append(variable.substr(13)).append(":");
      continue;
    }
    variables.emplace_back(variable);
  }
  variables.push_back("TMPDIR=" + (dir.root() / "tmp").string());
  // Under ThreadSanitizer a process with live threads sleeps a second at exit unless told not to.
  variables.push_back(tsan_options + "atexit_sleep_ms=0");
  variables.insert(variables.end(), env.begin(), env.end());
  std::vector<char*> envp;
  // The pointers are taken only once the list is complete, since a later push_back could move the
  // strings and leave them dangling.
  for (std::string& v : variables) envp.push_back(v.data());
  envp.push_back(nullptr);

  const fs::path out = dir.root() / "stdout";
  const fs::path err = dir.root() / "stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // On Linux every write to /dev/full fails with "no space left", which gives the child a standard
  // error that opens but cannot be written.
  posix_spawn_file_actions_addopen(&actions, 2, stderr_full ? "/dev/full" : err.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const std::string cwd = (dir.root() / "cwd").string();
  // Any file the child creates under a relative path lands in this directory, where StartupFiles
  // looks for it.
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

  std::string path = LOG_PROBE_PATH;
  std::string mode_arg = mode;
  char* argv[] = {path.data(), mode_arg.data(), nullptr};
  pid_t pid = 0;
  // posix_spawn returns its error number instead of setting errno, hence strerror(rc) below.
  const int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ProbeRun run;
  if (rc != 0) {
    ADD_FAILURE() << "posix_spawn: " << std::strerror(rc);
    return run;
  }
  int status = 0;
  // A signal that interrupts the wait is no result; the call is repeated until the child has been
  // reaped.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  run.out = ReadFile(out);
  // With /dev/full the stderr file was never created, so err stays empty.
  if (!stderr_full) run.err = ReadFile(err);
  return run;
}

constexpr const char* kPrefix = R"(ERROR: logging before vantle\.Init: )";

// The header of a line from the start-up task, up to the file name.
std::string Header(char letter) {
  // The start-up task has id 1, right-aligned in seven columns: a separating space, six of
  // padding, the digit and another space.
  return std::string(1, letter) + R"(\d{4} \d{2}:\d{2}:\d{2}\.\d{6}       1 )";
}

// One run of the probe and what it must leave behind. The cases are written as positional lists,
// so a new field belongs at the end, with a default.
struct ProbeCase {
  std::string name;
  std::string mode;
  std::vector<std::string> env;
  int status;
  // A pattern for standard error's first line, without its newline; "@LINE@" stands for the line
  // that the probe printed. Empty: standard error must be empty.
  std::string first_line;
  bool only_line = true;  // nothing may follow the first line
  bool main_ran = true;   // the probe printed its line (start-up did not stop it)
  std::vector<std::string> contains = {};
  std::vector<std::string> lacks = {};
};

void PrintTo(const ProbeCase& c, std::ostream* out) { *out << c.name; }

class Startup : public ::testing::TestWithParam<ProbeCase> {};

// Runs one case, then checks the status, whether main was reached, the first line, what follows
// it, and the texts that must or must not occur anywhere in standard error.
TEST_P(Startup, ExitStatusAndStandardError) {
  const ProbeCase& c = GetParam();
  ProbeDir dir;
  const ProbeRun run = RunProbe(dir, c.mode, c.env);
  EXPECT_EQ(run.status, c.status) << run.err;
  // In every mode used here the probe prints to standard output before it logs, so empty output
  // means that start-up ended the process before main.
  EXPECT_EQ(!run.out.empty(), c.main_ran) << run.out;

  const std::size_t newline = run.err.find('\n');
  if (c.first_line.empty()) {
    EXPECT_EQ(run.err, "");
  } else {
    ASSERT_NE(newline, std::string::npos) << run.err;
    std::string pattern = c.first_line;
    if (const auto at = pattern.find("@LINE@"); at != std::string::npos) {
      // Puts in the number the probe printed: for the output "42\n", "@LINE@" (six characters)
      // becomes "42". The expected line thus follows edits to the probe.
      pattern.replace(at, 6, run.out.substr(0, run.out.find('\n')));
    }
    EXPECT_TRUE(std::regex_match(run.err.substr(0, newline), std::regex(pattern)))
        << "first line: " << run.err.substr(0, newline) << "\npattern: " << pattern;
    if (c.only_line) {
      EXPECT_EQ(newline + 1, run.err.size()) << run.err;
    } else {
      // One more byte would be only the blank line after the message; anything beyond it is the
      // start of the stack.
      EXPECT_GT(run.err.size(), newline + 2) << "a stack should follow: " << run.err;
    }
  }
  for (const std::string& text : c.contains)
    EXPECT_NE(run.err.find(text), std::string::npos) << run.err;
  for (const std::string& text : c.lacks)
    EXPECT_EQ(run.err.find(text), std::string::npos) << run.err;
}

// Builds the table of cases. Values and reasons go into regular expressions as they are, so
// special characters in them must already be escaped.
std::vector<ProbeCase> StartupCases() {
  const std::string warning =
      kPrefix + Header('W') + R"(log_probe\.cc:@LINE@\] probe: failed: boom)";
  const auto threshold_line = [](const std::string& value, const std::string& reason) {
    // The closing full stop comes from the log format itself, so a reason that ends in one, as the
    // range errors do, gives two in a row.
    return kPrefix + Header('F') + R"(startup\.cc:\d+\] Invalid VANTLE_STDERRTHRESHOLD value ")" +
           value + R"(": )" + reason + R"(\.)";
  };
  const auto parse_error = [](const std::string& name, const std::string& value,
                              const std::string& reason) {
    // This message is written straight to standard error before main, so it has neither the log
    // prefix nor a header.
    return "log: error parsing " + name + R"(=")" + value + R"(": )" + reason;
  };

  std::vector<ProbeCase> cases = {
      {"Warning", "warn", {}, 0, warning},
      {"NothingLoggedNothingWritten", "quiet", {}, 0, ""},
      {"ExitfEndsWithStatus1",
       "exitf",
       {},
       1,
       kPrefix + Header('F') + R"(log_probe\.cc:@LINE@\] probe: giving up after 1\.5s)"},
  };
  // Shared by both loops to keep the names unique: the accepted settings take 0 to 11 and the bad
  // thresholds go on from 12.
  int n = 0;
  // Each of these must leave the same warning as a run with no settings, which also shows that a
  // threshold above WARNING hides nothing. An empty value counts as unset.
  for (const std::string setting :
       {"VANTLE_STDERRTHRESHOLD=warning", "VANTLE_STDERRTHRESHOLD=ERROR",
        "VANTLE_STDERRTHRESHOLD=3", "VANTLE_STDERRTHRESHOLD=+2",
        "VANTLE_STDERRTHRESHOLD=", "VANTLE_MAX_LOG_MB=0x10", "VANTLE_MAX_LOG_MB=512",
        "VANTLE_MAX_LOG_MB=", "VANTLE_LOGTOSTDERR=T", "VANTLE_LOGTOSTDERR=0",
        "VANTLE_ALSOLOGTOSTDERR=true", "VANTLE_LOG_DIR=/nonexistent/logs"}) {
    cases.push_back({"Accepted" + std::to_string(n++), "warn", {setting}, 0, warning});
  }
  // Zero to three is the valid range. 256, which would be 0 if cut to eight bits, must still be
  // refused.
  for (const auto& [value, reason] : std::vector<std::pair<std::string, std::string>>{
           {"4", R"(Severity 4 out of range \(min 0, max 3\)\.)"},
           {"-1", R"(Severity -1 out of range \(min 0, max 3\)\.)"},
           {"256", R"(Severity 256 out of range \(min 0, max 3\)\.)"},
           {"loud", R"(parse integer "loud": invalid syntax)"}}) {
    cases.push_back({"BadThreshold" + std::to_string(n++),
                     "warn",
                     {"VANTLE_STDERRTHRESHOLD=" + value},
                     1,
                     threshold_line(value, reason),
                     /*only_line=*/true,
                     /*main_ran=*/false});
  }
  // The unsigned parser takes no sign, so this is a syntax error and not a range error. Like the
  // other status 2 cases, it is followed by a stack and never reaches main.
  cases.push_back(
      {"BadMaxLogMBNegative",
       "warn",
       {"VANTLE_MAX_LOG_MB=-5"},
       2,
       parse_error("VANTLE_MAX_LOG_MB", "-5", R"(parse unsigned integer "-5": invalid syntax)"),
       false,
       false});
  cases.push_back(
      {"BadMaxLogMBWord",
       "warn",
       {"VANTLE_MAX_LOG_MB=lots"},
       2,
       parse_error("VANTLE_MAX_LOG_MB", "lots", R"(parse unsigned integer "lots": invalid syntax)"),
       false,
       false});
  cases.push_back(
      {"BadLogToStderr",
       "warn",
       {"VANTLE_LOGTOSTDERR=yes"},
       2,
       parse_error("VANTLE_LOGTOSTDERR", "yes", R"(parse boolean "yes": invalid syntax)"),
       false,
       false});
  cases.push_back(
      {"BadAlsoLogToStderr",
       "warn",
       {"VANTLE_ALSOLOGTOSTDERR=yes"},
       2,
       parse_error("VANTLE_ALSOLOGTOSTDERR", "yes", R"(parse boolean "yes": invalid syntax)"),
       false,
       false});
  // The first bad setting in start-up order decides.
  cases.push_back(
      {"MaxLogMBBeforeThreshold",
       "warn",
       {"VANTLE_STDERRTHRESHOLD=loud", "VANTLE_MAX_LOG_MB=lots"},
       2,
       parse_error("VANTLE_MAX_LOG_MB", "lots", R"(parse unsigned integer "lots": invalid syntax)"),
       false,
       false});
  // The threshold is listed second but checked first, so the run ends with the FATAL line and
  // status 1, not with status 2.
  cases.push_back({"ThresholdBeforeLogToStderr",
                   "warn",
                   {"VANTLE_LOGTOSTDERR=yes", "VANTLE_STDERRTHRESHOLD=9"},
                   1,
                   threshold_line("9", R"(Severity 9 out of range \(min 0, max 3\)\.)"),
                   true,
                   false});
  cases.push_back(
      {"LogToStderrBeforeAlso",
       "warn",
       {"VANTLE_ALSOLOGTOSTDERR=no", "VANTLE_LOGTOSTDERR=yes"},
       2,
       parse_error("VANTLE_LOGTOSTDERR", "yes", R"(parse boolean "yes": invalid syntax)"),
       false,
       false});

  // A failed write to standard error: the FATAL report, then the abort signal's stack.
  const std::string sink_failure =
      kPrefix + Header('F') +
      R"(log\.cc:\d+\] log: exiting because of error writing previous log to sinks: probe: injected write failure)";
  // The probe's writer fails twice, which uses up the warning's prefix and its line; the FATAL
  // report is then the first text to get through. A single failure would hit only the prefix,
  // which is ignored. Status 2 and not -6 shows that the process exited rather than being killed
  // by the signal.
  cases.push_back({"FailedWriteAborts",
                   "fail-writes",
                   {},
                   2,
                   sink_failure,
                   false,
                   true,
                   {"\n\nSIGABRT: abort\n\ntask 1 [running]:\n"},
                   {"probe: lost", "abortProcess returned"}});
  // A blocked SIGABRT stays pending instead of being delivered, so execution goes on past the
  // abort. The process must then report that and still end with 2, without the signal's own stack.
  cases.push_back(
      {"BlockedAbortSignalStillExits2",
       "block-abort",
       {},
       2,
       sink_failure,
       false,
       true,
       {"] abortProcess returned unexpectedly: log: killed current thread with SIGABRT, "
        "but still running\ntask 1 [running]:\n"},
       {"SIGABRT: abort"}});
  return cases;
}

// The case names become parts of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Settings, Startup, ::testing::ValuesIn(StartupCases()),
                         [](const auto& info) { return info.param.name; });

TEST(StartupFullStderr, FailedWriteEndsWithStatus2) {
  ProbeDir dir;
  for (const char* mode : {"warn", "exitf"}) {
    const ProbeRun run = RunProbe(dir, mode, {}, /*stderr_full=*/true);
    // For "exitf" too the status is 2: the failed write ends the process inside Logv, before Exitv
    // reaches its exit with status 1.
    EXPECT_EQ(run.status, 2) << mode;
    EXPECT_FALSE(run.out.empty()) << mode;
  }
  // Nothing logged, nothing written: the normal exit writes nothing either.
  EXPECT_EQ(RunProbe(dir, "quiet", {}, true).status, 0);
}

TEST(StartupFiles, NoFileOrDirectoryIsCreated) {
  ProbeDir dir;
  // Two levels are absent, so checking for "missing" alone also catches a directory that was
  // created only in part.
  const fs::path log_dir = dir.root() / "missing" / "logs";
  const ProbeRun run = RunProbe(dir, "warn",
                                {"VANTLE_LOG_DIR=" + log_dir.string(), "VANTLE_MAX_LOG_MB=1",
                                 "VANTLE_LOGTOSTDERR=false", "VANTLE_STDERRTHRESHOLD=INFO"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_FALSE(fs::exists(dir.root() / "missing"));
  // Both directories start out empty, and the captured output lies beside them in the root, so any
  // entry here was made by the probe.
  EXPECT_TRUE(fs::is_empty(dir.root() / "cwd"));
  EXPECT_TRUE(fs::is_empty(dir.root() / "tmp"));
}

}  // namespace
}  // namespace base::log
