#include "encoder/launch/orvane_launcher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/log/log.h"
#include "base/scope_exit.h"
#include "browser/browserabstractions/hvx_client/holder.h"
#include "encoder/launch/browser_process.h"
#include "encoder/launch/orvane_path.h"
#include "encoder/launch/port_transport.h"
#include "encoder/launch/profile_claim.h"

namespace encoder {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kProfileName[] = "qel_encoder_orvane_profile";
constexpr char kPortFileName[] = "DevToolsActivePort";
// The shortest wait for the browser: 40 readings of the port file 100 ms apart, as it always was.
constexpr auto kMinStartWait = 4s;
// Without inotify the port file is read this often instead.
constexpr auto kPortFileRecheck = 100ms;
// A browser that ends this soon after its start refused to run rather than failed in a run.
constexpr auto kExitAtOnce = 5s;
constexpr std::string_view kPortSwitch = "--remote-debugging-port=0";
constexpr std::string_view kPipeSwitch = "--remote-debugging-pipe";
// The browser's own temporary files go into the profile's "tmp", so that a run that is killed
// leaves them where the next run's claim removes them. Among them is a Unix socket,
// "<TMPDIR>/org.chromium.Chromium.XXXXXX/SingletonSocket", whose whole path must fit a socket
// address (107 bytes) or the browser aborts: under a long TMPDIR the browser keeps its own.
constexpr std::string_view kSocketUnderTmpDir = "/org.chromium.Chromium.XXXXXX/SingletonSocket";
constexpr std::size_t kMaxSocketPath = sizeof(sockaddr_un::sun_path) - 1;

std::string browserTmpDir(const ProfileClaim& profile) {
  if (profile.tmp_dir.size() + kSocketUnderTmpDir.size() > kMaxSocketPath) return "";
  return profile.tmp_dir;
}
constexpr std::array<std::string_view, 18> kSwitches = {
    "--headless=new",
    kPortSwitch,         // or kPipeSwitch
    "--user-data-dir=",  // the profile directory follows in the same argument
    "--no-first-run",
    "--no-default-browser-check",
    "--disable-background-timer-throttling",
    "--disable-backgrounding-occluded-windows",
    "--disable-renderer-backgrounding",
    // The browser asks nothing of the network on its own: no update checks, no field trials, no
    // safe-browsing lists, no metrics, no DNS look-ups ahead of a page that never comes.
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-domain-reliability",
    "--disable-sync",
    "--disable-default-apps",
    "--disable-client-side-phishing-detection",
    "--no-pings",
    "--dns-prefetch-disable",
    "--metrics-recording-only",
    // What the switches above still leave (sign-in, the search engine's preconnect, update
    // checks of the wrappers' extensions) finds no name: the browser only ever loads our own
    // pages, from the loopback feed or the intercepted localhost origin.
    "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1",
};

// What a root user whose browser refused to start needs to know, in the one line a terminal shows.
constexpr char kRootHint[] =
    "; as root the browser needs --no-sandbox: run as another user, or set ORVANE_PATH to a "
    "wrapper that adds it, such as ";
// Where the install puts that wrapper, from the binary's own directory.
constexpr char kInstalledWrapper[] = "../libexec/qel_encoder/orvane-no-sandbox";
constexpr char kSourceWrapper[] = "scripts/orvane-no-sandbox";

// The wrapper to name: the installed one beside this binary's install when it is there (a user
// of an install has no source tree), else the script in the source tree.
std::string rootWrapper() {
  std::error_code ignored;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ignored);
  if (!self.empty()) {
    const std::string installed = cleanPath((self.parent_path() / kInstalledWrapper).string());
    if (::access(installed.c_str(), X_OK) == 0) return installed;
  }
  return kSourceWrapper;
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

std::vector<std::string> browserArgs(const std::string& profile_dir, BrowserTransport transport) {
  std::vector<std::string> args;
  for (std::string_view flag : kSwitches) {
    if (flag == kPortSwitch && transport == BrowserTransport::kPipe) flag = kPipeSwitch;
    args.emplace_back(flag);
    if (flag == "--user-data-dir=") args.back().append(profile_dir);
  }
  return args;
}

int millisUntil(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 1'000'000));
}

// The error for a browser that ended before it was ready, with its wait status; reaps it.
base::Error endedBeforeReady(const BrowserProcess& child, Clock::time_point started) {
  // A browser that closed its pipe yet lives on is not waited for without end.
  if (pollfd fd{child.exit_fd, POLLIN, 0}; child.exit_fd < 0 || ::poll(&fd, 1, 2000) != 1) {
    ::kill(child.pid, SIGKILL);
  }
  const int status = reapBrowserProcess(child.pid);
  std::string text = "private Orvane " + describeExit(status) + " before it was ready";
  if (::geteuid() == 0 && Clock::now() - started < kExitAtOnce) text += kRootHint + rootWrapper();
  return base::Error(std::move(text));
}

// Whether the browser ends within a second; without a pidfd, taken as so.
bool endsSoon(const BrowserProcess& child) {
  if (child.exit_fd < 0) return true;
  pollfd fd{child.exit_fd, POLLIN, 0};
  return ::poll(&fd, 1, 1000) == 1;
}

// How a wait for the browser's readiness ended.
enum class Readiness { kReady, kEnded, kTimedOut };

// Waits for the port file to name the endpoint (into `url`), the browser's end or the deadline,
// whichever comes first. Changes in the profile directory wake the wait (inotify); where inotify
// is not to be had, the file is read every kPortFileRecheck instead.
Readiness waitForPortFile(const std::string& profile_dir, const BrowserProcess& child,
                          Clock::time_point deadline, std::string& url) {
  const std::string port_file = profile_dir + "/" + kPortFileName;
  int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch >= 0 && ::inotify_add_watch(watch, profile_dir.c_str(),
                                        IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
    ::close(watch);
    watch = -1;
  }
  base::ScopeExit close_watch;
  close_watch.Defer([watch] {
    if (watch >= 0) ::close(watch);
  });
  for (;;) {
    // Read before waiting: the browser may have written the file before the watch began.
    if (auto content = readSmallFile(port_file)) {
      if (auto found = endpointFromPortFile(*content)) {
        url = *std::move(found);
        return Readiness::kReady;
      }
    }
    if (Clock::now() >= deadline) return Readiness::kTimedOut;
    std::array<pollfd, 2> fds = {pollfd{child.exit_fd, POLLIN, 0}, pollfd{watch, POLLIN, 0}};
    const int timeout =
        watch >= 0 ? millisUntil(deadline)
                   : std::min(millisUntil(deadline), static_cast<int>(kPortFileRecheck.count()));
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
      // Nothing to wait on: read the file at the old pace.
      std::this_thread::sleep_for(kPortFileRecheck);
      continue;
    }
    if (fds[0].revents != 0) return Readiness::kEnded;
    if (fds[1].revents != 0) {
      std::array<char, 4096> events;
      while (::read(watch, events.data(), events.size()) > 0) {
      }
    }
  }
}

// Cancels `cancel` when the browser ends, until stopped: a browser that dies before its first
// answer on the pipe ends that wait at once, even if a helper of its still holds the pipe open.
class ExitWatch {
 public:
  ExitWatch(int exit_fd, std::function<void()> cancel) : stop_(::eventfd(0, EFD_CLOEXEC)) {
    if (exit_fd < 0 || stop_ < 0) return;
    try {
      thread_ = std::thread([this, exit_fd, cancel = std::move(cancel)] {
        std::array<pollfd, 2> fds = {pollfd{exit_fd, POLLIN, 0}, pollfd{stop_, POLLIN, 0}};
        while (::poll(fds.data(), fds.size(), -1) < 0 && errno == EINTR) {
        }
        if (fds[0].revents != 0) {
          ended_ = true;
          cancel();
        }
      });
    } catch (const std::system_error&) {
      // No watcher: the browser's end still shows as the end of its pipe.
    }
  }
  ExitWatch(const ExitWatch&) = delete;
  ExitWatch& operator=(const ExitWatch&) = delete;
  ~ExitWatch() {
    if (thread_.joinable()) {
      const std::uint64_t one = 1;
      [[maybe_unused]] const ssize_t n = ::write(stop_, &one, sizeof one);
      thread_.join();
    }
    if (stop_ >= 0) ::close(stop_);
  }

  bool ended() const { return ended_; }

 private:
  const int stop_;
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

// The first answer on the pipe is the browser's readiness: the connection goes into `connection`.
// Errors: the pipe's connection cannot be made, or the answer is an error.
base::Result<Readiness> waitForPipe(BrowserProcess& child, Clock::time_point deadline,
                                    std::shared_ptr<hvxclient::Holder>& connection) {
  auto holder = hvxclient::NewPipeHolder(child.to_browser, child.from_browser);
  child.to_browser = child.from_browser = -1;  // the connection's now
  if (!holder) return base::Fail(holder.error());
  auto [ctx, cancel] = base::WithDeadline(
      base::Context::Background(),
      base::Clock::now() +
          std::chrono::duration_cast<base::Clock::duration>(deadline - Clock::now()));
  base::Status answered;
  bool ended = false;
  {
    ExitWatch watch(child.exit_fd, cancel);
    answered = (*holder)->conn()->Request(ctx, "Browser.getVersion", nullptr, nullptr);
    ended = watch.ended();
  }
  cancel();
  if (answered) {
    connection = std::move(*holder);
    return Readiness::kReady;
  }
  (void)(*holder)->Close();
  if (ended) return Readiness::kEnded;
  // The pipe's end comes with the browser's, a moment before the process is gone; a pipe that
  // ends while the browser lives on is a failure of its own.
  if (answered.error().Is(base::ErrorCode::kClosed) && endsSoon(child)) return Readiness::kEnded;
  if (answered.error().Is(base::ErrorCode::kDeadlineExceeded)) return Readiness::kTimedOut;
  return base::Fail("Browser.getVersion", answered.error());
}

}  // namespace

std::string orvaneProfileDir() {
  const char* tmpdir = std::getenv("TMPDIR");
  std::string base = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
  return cleanPath(base + "/" + kProfileName);
}

base::Result<PrivateBrowser> launchPrivateHeadlessOrvane(std::chrono::nanoseconds start_timeout,
                                                         BrowserTransport transport) {
  QEL_ASSIGN_OR_RETURN(const ProfileClaim profile, claimProfileDir(orvaneProfileDir()));
  // Every way out, failed or at the run's end, goes through this once: the browser's whole
  // group killed and waited for, then its directories given up.
  struct End {
    std::once_flag once;
    pid_t group = 0;
  };
  const auto end = std::make_shared<End>();
  const auto end_browser = [end, profile] {
    std::call_once(end->once, [&] {
      endProcessGroup(end->group);
      releaseProfileDir(profile);
    });
  };
  bool handed_over = false;
  base::ScopeExit end_unless_handed_over;
  end_unless_handed_over.Defer([&end_browser, &handed_over] {
    if (!handed_over) end_browser();
  });

  const auto started = Clock::now();
  const auto deadline = started + std::max<std::chrono::nanoseconds>(kMinStartWait, start_timeout);
  auto launched =
      startBrowserProcess(getOrvaneExecutablePath(), browserArgs(profile.dir, transport),
                          transport == BrowserTransport::kPipe, browserTmpDir(profile));
  if (!launched) return base::Fail(std::move(launched).error());
  BrowserProcess child = *launched;
  end->group = child.pid;  // its own group's leader
  base::ScopeExit close_fds;
  close_fds.Defer([&child] {
    for (int fd : {child.exit_fd, child.to_browser, child.from_browser}) {
      if (fd >= 0) ::close(fd);
    }
  });

  PrivateBrowser browser;
  browser.pid = child.pid;
  Readiness readiness = Readiness::kTimedOut;
  if (transport == BrowserTransport::kPipe) {
    auto waited = waitForPipe(child, deadline, browser.connection);
    if (!waited) return base::Fail("start private Orvane", waited.error());
    readiness = *waited;
  } else {
    readiness = waitForPortFile(profile.dir, child, deadline, browser.ws_url);
    if (readiness == Readiness::kReady) {
      // It names the port to other users; the browser's umask made it readable to them.
      (void)keepPortFileToOwner(profile.dir);
      // Said once the port is open, which is when it can be used.
      const std::string warning = portTransportWarning(transport, ::geteuid());
      if (!warning.empty()) base::log::Warningf("%v", warning);
    }
  }
  if (readiness == Readiness::kEnded) return base::Fail(endedBeforeReady(child, started));
  if (readiness == Readiness::kTimedOut) {
    return base::Fail("timeout waiting for private Orvane to start");
  }
  handed_over = true;
  browser.after_kill = end_browser;
  if (!profile.fallback_reason.empty()) {
    browser.notice = "the profile " + orvaneProfileDir() + " cannot be used (" +
                     profile.fallback_reason + "); this run uses " + profile.dir + " instead";
  }
  return browser;
}

}  // namespace encoder
