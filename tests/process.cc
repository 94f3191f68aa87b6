#include "tests/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <thread>

extern char** environ;

namespace qeltest {
namespace {

void ReadAll(int fd, std::string* out, std::optional<std::chrono::milliseconds>* first,
             Clock::time_point start) {
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (first && !*first) {
      *first = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    }
    out->append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
}

bool WriteAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

RunResult Run(const RunSpec& spec) {
  RunResult result;
  // The test must survive a program that stops reading its input.
  signal(SIGPIPE, SIG_IGN);

  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    const auto eq = entry.find('=');
    env[entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
  }
  for (const auto& name : spec.unset_env) env.erase(name);
  for (const auto& entry : spec.env) {
    const auto eq = entry.find('=');
    env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp, argv;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = spec.argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);

  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    result.err = "pipe failed";
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // Nothing else of the test's: a listening socket of a fake server kept open by the child would
  // turn refused connections into hanging ones.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

  const auto start = Clock::now();
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (spawned != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    result.err = std::string("spawn failed: ") + std::strerror(spawned);
    return result;
  }

  std::thread out_reader(ReadAll, out[0], &result.out, &result.first_output, start);
  std::thread err_reader(ReadAll, err[0], &result.err, nullptr, start);
  std::thread writer([&] {
    for (std::size_t i = 0; i < spec.input.size(); ++i) {
      if (i > 0 && spec.input_interval.count() > 0)
        std::this_thread::sleep_for(spec.input_interval);
      if (!WriteAll(in[1], spec.input[i])) break;
    }
    result.input_closed =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    close(in[1]);
  });

  auto waited = std::async(std::launch::async, [pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
  });
  if (waited.wait_for(spec.timeout) == std::future_status::timeout) {
    result.timed_out = true;
    kill(pid, SIGKILL);
  }
  const int status = waited.get();
  result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  writer.join();
  out_reader.join();
  err_reader.join();
  for (const auto& dir : spec.remove_after) {
    std::error_code ignored;  // a killed browser may still be writing there
    std::filesystem::remove_all(dir, ignored);
  }
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.term_signal = WTERMSIG(status);
  return result;
}

std::string EncoderBinary() { return QEL_ENCODER_BINARY; }
std::string BrowserWrapper() { return std::string(QEL_SOURCE_DIR) + "/scripts/orvane-no-sandbox"; }

RunSpec EncoderSpec(std::vector<std::string> frames) {
  RunSpec spec;
  spec.argv = {EncoderBinary()};
  std::string tmpdir = (std::filesystem::temp_directory_path() / "qeltest-XXXXXX").string();
  if (mkdtemp(tmpdir.data()) != nullptr) {
    spec.env.push_back("TMPDIR=" + tmpdir);
    spec.remove_after.push_back(tmpdir);
  }
  spec.env.push_back("ORVANE_PATH=" + BrowserWrapper());
  spec.unset_env = {"QEL_BROWSER_WS_URL"};
  spec.input = std::move(frames);
  return spec;
}

}  // namespace qeltest
