#include "encoder/launch/orvane_launcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "encoder/launch/orvane_path.h"

namespace encoder {
namespace {

using namespace std::chrono_literals;

constexpr char kProfileName[] = "qel_encoder_orvane_profile";
constexpr char kPortFileName[] = "DevToolsActivePort";
constexpr int kPollAttempts = 40;
constexpr auto kPollPause = 100ms;
constexpr mode_t kDirMode = 0755;
constexpr std::array<std::string_view, 8> kSwitches = {
    "--headless=new",
    "--remote-debugging-port=0",
    "--user-data-dir=",  // the profile directory follows in the same argument
    "--no-first-run",
    "--no-default-browser-check",
    "--disable-background-timer-throttling",
    "--disable-backgrounding-occluded-windows",
    "--disable-renderer-backgrounding",
};

std::string errnoText(int err) { return std::system_category().message(err); }

// Removes `name` (relative to `dir_fd`) and everything under it, as far as it can; failures are
// left for the exclusive mkdir afterwards to report. Works on directory descriptors opened with
// O_NOFOLLOW, so a symbolic link anywhere in the tree is removed itself and never entered, even if
// it replaces a directory while the walk runs.
void removeTree(int dir_fd, const std::string& name) {
  // Removes files and symbolic links; a directory fails with EISDIR.
  if (::unlinkat(dir_fd, name.c_str(), 0) == 0 || errno == ENOENT) return;
  int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      ::close(fd);
    } else {
      // Names first: whether readdir sees entries removed during the walk is unspecified.
      std::vector<std::string> children;
      while (const dirent* entry = ::readdir(dir)) {
        std::string_view child = entry->d_name;
        if (child != "." && child != "..") children.emplace_back(child);
      }
      for (const std::string& child : children) removeTree(::dirfd(dir), child);
      ::closedir(dir);
    }
  }
  ::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR);
}

// Creates the missing directories above `dir`, then `dir` itself exclusively: anything still at
// its path is an error, so a profile that could not be removed is never reused.
base::Status makeFreshDir(const std::string& dir) {
  for (size_t slash = dir.find('/', 1); slash != std::string::npos;
       slash = dir.find('/', slash + 1)) {
    std::string parent = dir.substr(0, slash);
    if (::mkdir(parent.c_str(), kDirMode) != 0 && errno != EEXIST) {
      return base::Fail("mkdir " + parent + ": " + errnoText(errno));
    }
  }
  if (::mkdir(dir.c_str(), kDirMode) != 0)
    return base::Fail("mkdir " + dir + ": " + errnoText(errno));
  return base::Ok();
}

// Puts the null device on descriptor `target` in the child. Async-signal-safe.
bool nullOnto(int target, int flags) {
  const int fd = ::open("/dev/null", flags);
  if (fd < 0) return false;
  if (fd == target) return true;
  const bool moved = ::dup2(fd, target) == target;
  if (fd > STDERR_FILENO) ::close(fd);
  return moved;
}

// The child's side of the fork, up to the exec. Only async-signal-safe calls: the parent has
// other threads, whose locks the child may hold copies of. Writes the errno of the failed step
// to `report` and ends.
[[noreturn]] void execBrowser(const char* file, char* const argv[], int report, pid_t parent) {
  // Dies with this process whatever ends it, SIGKILL included. The wrappers in between exec, so
  // the setting (kept across exec) reaches the browser itself.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
  // A group of its own: Ctrl-C at a terminal reaches the encoder's group only, and the encoder
  // still needs the browser to finish the recording.
  ::setpgid(0, 0);
  // Signals blocked by the calling thread must not stay blocked in the browser; caught ones are
  // reset by the exec itself.
  sigset_t no_signals;
  sigemptyset(&no_signals);
  ::sigprocmask(SIG_SETMASK, &no_signals, nullptr);
  // The standard streams go to the null device so that the browser's chatter never mixes into
  // the video on standard output.
  if (nullOnto(STDIN_FILENO, O_RDONLY) && nullOnto(STDOUT_FILENO, O_WRONLY) &&
      nullOnto(STDERR_FILENO, O_WRONLY)) {
    ::execve(file, argv, environ);
  }
  const int err = errno;
  [[maybe_unused]] const ssize_t n = ::write(report, &err, sizeof err);
  ::_exit(127);
}

// Starts `text` (looked up on PATH when it holds no "/") with the browser switches, by fork and
// exec, from the driver's task: the death signal is tied to the thread that forks, and that task
// lives until the process ends. The child keeps the environment and the working directory.
base::Result<pid_t> startBrowser(const std::string& text, const std::string& profile_dir) {
  std::string file = text;
  if (text.find('/') == std::string::npos) {
    auto found = lookPath(text);
    if (!found) return base::Fail("start browser", found.error());
    file = *std::move(found);
  }

  std::vector<std::string> args = {text};
  for (std::string_view flag : kSwitches) {
    args.emplace_back(flag);
    if (flag == "--user-data-dir=") args.back().append(profile_dir);
  }
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  // The child reports a failed exec on this pipe; a successful one closes it (close-on-exec).
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    return base::Fail("start browser \"" + file + "\": " + errnoText(errno));
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    execBrowser(file.c_str(), argv.data(), report[1], parent);
  }
  const int fork_err = errno;
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return base::Fail("start browser \"" + file + "\": " + errnoText(fork_err));
  }
  int exec_err = 0;
  ssize_t n;
  while ((n = ::read(report[0], &exec_err, sizeof exec_err)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n > 0) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return base::Fail("start browser \"" + file + "\": " + errnoText(exec_err));
  }
  return pid;
}

std::optional<std::string> readSmallFile(const std::string& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string content;
  std::array<char, 4096> buffer;
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    content.append(buffer.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

std::string_view trimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// The endpoint from the port file's first two lines (port, then path), or nothing while the browser
// has not written both yet. Line ends may be "\r\n"; further lines are ignored.
std::optional<std::string> endpointFromPortFile(std::string_view content) {
  size_t newline = content.find('\n');
  if (newline == std::string_view::npos) return std::nullopt;
  std::string_view port = trimSpace(content.substr(0, newline));
  std::string_view rest = content.substr(newline + 1);
  std::string_view path = trimSpace(rest.substr(0, rest.find('\n')));
  if (port.empty() || path.empty()) return std::nullopt;
  std::string url = "ws://127.0.0.1:";
  url.append(port).append(path);
  return url;
}

}  // namespace

std::string orvaneProfileDir() {
  const char* tmpdir = std::getenv("TMPDIR");
  std::string base = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
  return cleanPath(base + "/" + kProfileName);
}

base::Result<PrivateBrowser> launchPrivateHeadlessOrvane(std::chrono::nanoseconds start_timeout) {
  std::string profile_dir = orvaneProfileDir();
  removeTree(AT_FDCWD, profile_dir);
  QEL_RETURN_IF_ERROR(makeFreshDir(profile_dir));

  auto pid = startBrowser(getOrvaneExecutablePath(), profile_dir);
  if (!pid) return base::Fail(std::move(pid).error());

  std::string port_file = profile_dir + "/" + kPortFileName;
  const auto attempts = std::max<std::int64_t>(kPollAttempts, start_timeout / kPollPause);
  for (std::int64_t attempt = 0; attempt < attempts; ++attempt) {
    // The pause is the browser's time to start; there is nothing to wait on instead.
    std::this_thread::sleep_for(kPollPause);
    auto content = readSmallFile(port_file);
    if (!content) continue;
    if (auto url = endpointFromPortFile(*content)) return PrivateBrowser{*std::move(url), *pid};
  }
  ::kill(*pid, SIGKILL);
  // SIGKILL cannot be caught, so this wait is short; it leaves no zombie behind.
  while (::waitpid(*pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return base::Fail("timeout waiting for private Orvane to start");
}

}  // namespace encoder
