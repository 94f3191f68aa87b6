#include "encoder/orvane_launcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "encoder/orvane_path.h"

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

// Starts `text` (looked up on PATH when it holds no "/") with the browser switches. The child
// keeps the environment and the working directory; its standard streams go to the null device so
// that the browser's chatter never mixes into the video on standard output.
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

  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Signals blocked by the calling thread must not stay blocked in the browser.
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  sigset_t no_signals;
  sigemptyset(&no_signals);
  ::posix_spawnattr_setsigmask(&attr, &no_signals);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);

  pid_t pid = -1;
  int err = ::posix_spawn(&pid, file.c_str(), &actions, &attr, argv.data(), environ);
  ::posix_spawnattr_destroy(&attr);
  ::posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return base::Fail("start browser \"" + file + "\": " + errnoText(err));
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

base::Result<PrivateBrowser> launchPrivateHeadlessOrvane() {
  std::string profile_dir = orvaneProfileDir();
  removeTree(AT_FDCWD, profile_dir);
  QEL_RETURN_IF_ERROR(makeFreshDir(profile_dir));

  auto pid = startBrowser(getOrvaneExecutablePath(), profile_dir);
  if (!pid) return base::Fail(std::move(pid).error());

  std::string port_file = profile_dir + "/" + kPortFileName;
  for (int attempt = 0; attempt < kPollAttempts; ++attempt) {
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
