#include "encoder/launch/browser_process.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>

#include "encoder/launch/orvane_path.h"

namespace encoder {
namespace {

// The browser's own descriptors for --remote-debugging-pipe: it reads on 3 and writes on 4.
constexpr int kBrowserInputFd = 3;
constexpr int kBrowserOutputFd = 4;
// The child's first descriptor past what it hands the browser; the report pipe goes there.
constexpr int kFirstFreeFd = 5;
// Room for the largest request the encoder sends at once in the kernel, not in our writer.
constexpr int kPipeSize = 1 << 20;

std::string errnoText(int err) { return std::system_category().message(err); }

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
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

// Moves `fd` onto `target` with close-on-exec cleared, whatever number it had (even `target`
// itself, where dup2 would keep the flag). Async-signal-safe.
bool moveOnto(int fd, int target) {
  if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;
  return ::dup2(fd, target) == target;
}

struct ChildFds {
  int report = -1;       // where the child writes the errno of a failed step
  int browser_in = -1;   // the pipe end for descriptor 3, or -1
  int browser_out = -1;  // the pipe end for descriptor 4, or -1
};

// The child's side of the fork, up to the exec. Only async-signal-safe calls: the parent has
// other threads, whose locks the child may hold copies of. Writes the errno of the failed step
// to the report pipe and ends.
[[noreturn]] void execBrowser(const char* file, char* const argv[], char* const envp[],
                              ChildFds fds, pid_t parent) {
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
  // Above the targets first, so that no move overwrites another's source.
  const int report = ::fcntl(fds.report, F_DUPFD_CLOEXEC, kFirstFreeFd + 1);
  bool ok = report >= 0;
  if (ok) fds.report = report;
  if (ok && fds.browser_in >= 0) {
    const int in = ::fcntl(fds.browser_in, F_DUPFD_CLOEXEC, kFirstFreeFd + 1);
    const int out = ::fcntl(fds.browser_out, F_DUPFD_CLOEXEC, kFirstFreeFd + 1);
    ok = in >= 0 && out >= 0 && moveOnto(in, kBrowserInputFd) && moveOnto(out, kBrowserOutputFd);
  }
  // Descriptors this process inherited without close-on-exec do not go on to the browser: it gets
  // its standard streams and its pipes, and the report pipe until the exec.
  ok = ok && moveOnto(fds.report, kFirstFreeFd) && ::fcntl(kFirstFreeFd, F_SETFD, FD_CLOEXEC) == 0;
  if (ok && fds.browser_in < 0) {
    ::close(kBrowserInputFd);
    ::close(kBrowserOutputFd);
  }
  if (ok) {
    fds.report = kFirstFreeFd;
    ::syscall(SYS_close_range, kFirstFreeFd + 1, ~0U, 0);  // a kernel without it keeps them
  }
  // The standard streams go to the null device so that the browser's chatter never mixes into
  // the video on standard output.
  if (ok && nullOnto(STDIN_FILENO, O_RDONLY) && nullOnto(STDOUT_FILENO, O_WRONLY) &&
      nullOnto(STDERR_FILENO, O_WRONLY)) {
    ::execve(file, argv, envp);
  }
  const int err = errno;
  [[maybe_unused]] const ssize_t n = ::write(fds.report, &err, sizeof err);
  ::_exit(127);
}

// This process's environment with TMPDIR set to `tmpdir` (when not empty), as texts for execve.
std::vector<std::string> childEnvironment(const std::string& tmpdir) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    if (!tmpdir.empty() && text.starts_with("TMPDIR=")) continue;
    env.emplace_back(text);
  }
  if (!tmpdir.empty()) env.push_back("TMPDIR=" + tmpdir);
  return env;
}

std::vector<char*> pointersTo(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

base::Result<BrowserProcess> startBrowserProcess(const std::string& text,
                                                 const std::vector<std::string>& args,
                                                 bool with_pipes, const std::string& tmpdir) {
  std::string file = text;
  if (text.find('/') == std::string::npos) {
    auto found = lookPath(text);
    if (!found) return base::Fail("start browser", found.error());
    file = *std::move(found);
  }
  const auto fail = [&file](int err) {
    return base::Fail("start browser \"" + file + "\": " + errnoText(err));
  };

  std::vector<std::string> argv_text = {text};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv = pointersTo(argv_text);
  std::vector<std::string> env_text = childEnvironment(tmpdir);
  std::vector<char*> envp = pointersTo(env_text);
  // The browser's helpers are its children; once it is killed they are orphaned, and as their
  // subreaper this process can wait for each of them before it reuses their profile.
  (void)::prctl(PR_SET_CHILD_SUBREAPER, 1);

  // Every descriptor is close-on-exec here: the child gets only what it moves into place itself,
  // and no other child started meanwhile by another task inherits a pipe end.
  BrowserProcess child;
  ChildFds child_fds;
  int browser_in[2] = {-1, -1};
  int browser_out[2] = {-1, -1};
  if (with_pipes) {
    if (::pipe2(browser_in, O_CLOEXEC) != 0) return fail(errno);
    if (::pipe2(browser_out, O_CLOEXEC) != 0) {
      const int err = errno;
      closeFd(browser_in[0]);
      closeFd(browser_in[1]);
      return fail(err);
    }
    (void)::fcntl(browser_in[1], F_SETPIPE_SZ, kPipeSize);  // a smaller pipe only costs wake-ups
    child_fds.browser_in = browser_in[0];
    child_fds.browser_out = browser_out[1];
  }
  const auto close_child_ends = [&] {
    closeFd(browser_in[0]);
    closeFd(browser_out[1]);
  };
  const auto close_all = [&] {
    close_child_ends();
    closeFd(browser_in[1]);
    closeFd(browser_out[0]);
  };

  // The child reports a failed exec on this pipe; a successful one closes it (close-on-exec).
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    const int err = errno;
    close_all();
    return fail(err);
  }
  child_fds.report = report[1];
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) execBrowser(file.c_str(), argv.data(), envp.data(), child_fds, parent);
  const int fork_err = errno;
  ::close(report[1]);
  close_child_ends();
  if (pid < 0) {
    ::close(report[0]);
    close_all();
    return fail(fork_err);
  }
  int exec_err = 0;
  ssize_t n;
  while ((n = ::read(report[0], &exec_err, sizeof exec_err)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n > 0) {
    (void)reapBrowserProcess(pid);
    close_all();
    return fail(exec_err);
  }
  child.pid = pid;
  // Where the kernel has no pidfds the launcher falls back to the end of the pipe (or the timeout).
  child.exit_fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (child.exit_fd >= 0) ::fcntl(child.exit_fd, F_SETFD, FD_CLOEXEC);
  child.to_browser = browser_in[1];
  child.from_browser = browser_out[0];
  return child;
}

int reapBrowserProcess(pid_t pid) {
  int status = 0;
  pid_t got;
  while ((got = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  return got == pid ? status : -1;
}

void endProcessGroup(pid_t pgid) {
  if (pgid <= 0) return;
  (void)::kill(-pgid, SIGKILL);
  // Each member that dies hands its children to this process before it can be waited for, so
  // once no child of the group is left, none of its descendants is either.
  for (;;) {
    if (::waitpid(-pgid, nullptr, 0) > 0) continue;
    if (errno == EINTR) continue;
    return;  // ECHILD
  }
}

std::string describeExit(int wait_status) {
  if (wait_status == -1) return "ended";
  if (WIFEXITED(wait_status))
    return "exited with status " + std::to_string(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
    const int sig = WTERMSIG(wait_status);
    const char* name = ::sigdescr_np(sig);
    return "was killed by signal " + std::to_string(sig) +
           (name ? " (" + std::string(name) + ")" : "");
  }
  return "ended";
}

}  // namespace encoder
