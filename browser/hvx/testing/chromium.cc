/*
 * Starts a browser process on a fresh profile directory and waits until its port file gives the
 * DevTools address. An inotify watch on the directory and a pidfd on the process wake the wait,
 * and a deadline bounds it. The object takes over the directory and the process as soon as each
 * exists, so an early error return cleans up through the destructor.
 */
#include "browser/hvx/testing/chromium.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/scope_exit.h"

namespace hvx::testing {
namespace {

constexpr char kPortFile[] = "DevToolsActivePort";

// The port file once it holds both lines: the port and the browser endpoint's path.
bool ReadPortFile(const std::string& path, std::string& port, std::string& ws_path) {
  std::ifstream in(path);
  if (!in) return false;
  std::getline(in, port);
  std::getline(in, ws_path);
  // A file caught half written lacks the second line and counts as not ready, so the caller simply
  // tries again.
  return !port.empty() && !ws_path.empty();
}

}  // namespace

std::string WrapperPath() { return std::string(QEL_SOURCE_DIR) + "/scripts/orvane-no-sandbox"; }

base::Result<std::unique_ptr<Chromium>> Chromium::Start(
    std::chrono::milliseconds timeout, const std::vector<std::string>& extra_flags) {
  std::unique_ptr<Chromium> browser(new Chromium());
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/hvx_chromium_XXXXXX";
  // mkdtemp replaces the X's in place, so from here on `pattern` is the real directory name.
  if (!::mkdtemp(pattern.data())) return base::Fail("mkdtemp " + pattern);
  browser->profile_dir_ = pattern;

  // Watch the profile before the browser starts so the port file's arrival cannot be missed.
  const int inotify = ::inotify_init1(IN_CLOEXEC);
  if (inotify < 0) return base::Fail("inotify_init1 failed");
  base::ScopeExit cleanup;
  cleanup.Defer([inotify] { ::close(inotify); });
  // Covers a file written in place and closed as well as one written elsewhere and renamed into
  // the directory.
  if (::inotify_add_watch(inotify, pattern.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
    return base::Fail("inotify_add_watch " + pattern);
  }

  const std::string wrapper = WrapperPath();
  std::vector<std::string> args = {wrapper,
                                   "--headless=new",
                                   "--remote-debugging-port=0",
                                   "--user-data-dir=" + pattern,
                                   "--no-first-run",
                                   "--no-default-browser-check",
                                   "--disable-gpu"};
  args.insert(args.end(), extra_flags.begin(), extra_flags.end());
  args.push_back("about:blank");
  // These pointers go into the strings of `args`, so `args` must not change after this. The array
  // is built before the fork, leaving the child only plain system calls to make.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) return base::Fail("fork failed");
  if (pid == 0) {
    ::setpgid(0, 0);  // so the browser's children can be killed with it
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  // Parent and child both set the process group, so it exists whichever of them runs first.
  browser->pid_ = pid;

  // A pidfd becomes readable when the process ends. If it cannot be opened, the loop polls inotify
  // alone and an early exit shows only as a timeout.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) cleanup.Defer([pidfd] { ::close(pidfd); });
  const std::string port_file = pattern + "/" + kPortFile;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string ws_path;
  while (!ReadPortFile(port_file, browser->port_, ws_path)) {
    // The cast rounds down, so less than one millisecond left already counts as expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return base::Fail("browser wrote no DevToolsActivePort in time");
    pollfd fds[2] = {{inotify, POLLIN, 0}, {pidfd, POLLIN, 0}};
    if (::poll(fds, pidfd >= 0 ? 2 : 1, static_cast<int>(left.count())) < 0) {
      return base::Fail("poll failed");
    }
    if (fds[0].revents & POLLIN) {
      // The events are read only to empty the queue, since otherwise poll would return at once
      // each time. Their content is not needed because the loop reads the port file again.
      char events[4096];
      (void)!::read(inotify, events, sizeof events);
    }
    if (pidfd >= 0 && (fds[1].revents & POLLIN)) return base::Fail("browser exited at start");
  }
  browser->ws_url_ = "ws://127.0.0.1:" + browser->port_ + ws_path;
  return browser;
}

// The negative pid addresses the whole process group. waitpid then reaps the browser, and the
// reset to -1 turns later calls into no-ops.
void Chromium::Kill() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

Chromium::~Chromium() {
  // The processes must be gone before the profile is removed, or they could still write into it.
  Kill();
  if (!profile_dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(profile_dir_, ignored);
  }
}

std::string Chromium::PageURL(std::string_view target_id) const {
  return "ws://127.0.0.1:" + port_ + "/devtools/page/" + std::string(target_id);
}

}  // namespace hvx::testing
