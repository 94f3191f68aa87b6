/*
 * Runs a program under a test's control and gathers what it prints and how it ends. Start builds
 * the environment and pipes, spawns the program and starts two reader threads, which append to
 * strings that the getters copy out under one mutex. The test's calls write input, pause the
 * output reader or sleep until enough output is there. Wait takes the exit status and then joins
 * the readers, so the output is complete once it returns; the destructor falls back on it for a
 * child nobody collected.
 */
#include "tests/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "base/select.h"
#include "base/timer.h"

extern char** environ;

namespace qeltest {
namespace {

// Inherited variables go in first, then removals, then the spec's own entries, so a name in both
// `unset_env` and `env` ends up set. The map keeps one value per name: with A=1 inherited and A=2,
// A=3 in `env`, the child gets A=3 alone.
std::vector<std::string> Environment(const ChildSpec& spec) {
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
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

std::chrono::milliseconds Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start);
}

}  // namespace

base::Result<std::unique_ptr<Child>> Child::Start(const ChildSpec& spec,
                                                  const std::string& stdout_path) {
  // The test must survive a child that stops reading its input.
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> env = Environment(spec);
  std::vector<std::string> args = spec.argv;
  // These arrays point into the strings of `env` and `args`, which must stay unchanged until the
  // spawn has returned.
  std::vector<char*> envp, argv;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);

  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return base::Fail("pipe failed");
  if (::pipe2(out, O_CLOEXEC) != 0) return base::Fail("pipe failed");
  if (::pipe2(err, O_CLOEXEC) != 0) return base::Fail("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The actions run in the child in the order they are added, so the pipe ends reach 0, 1 and 2
  // before everything from 3 up is closed. The copies made by dup2 lack close-on-exec and so
  // survive the exec.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  if (stdout_path.empty()) {
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  } else {
    // The pipe's write end is closed below, so the reader sees its end at once.
    posix_spawn_file_actions_addopen(&actions, 1, stdout_path.c_str(), O_WRONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // Nothing else of the test's, such as its own DevTools connections.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // An ignored signal stays ignored across exec, so without this the child would inherit the
  // SIG_IGN set above.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

  std::unique_ptr<Child> child(new Child());
  // Set before the reader thread exists, because ReadOutput uses it without a lock on this write.
  child->start_ = std::chrono::steady_clock::now();
  const int spawned =
      ::posix_spawn(&child->pid_, argv[0], &actions, &attr, argv.data(), envp.data());
  // The child's pipe ends are closed here too: while this process held a write end, the readers
  // would never see the end of the output, and while it held the read end, writing to a dead child
  // would not fail.
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // posix_spawn returns the error number instead of setting errno.
  if (spawned != 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    // Marking it collected keeps the destructor out of Wait, where a pid of -1 would make kill and
    // wait4 address other processes.
    child->pid_ = -1;
    child->collected_ = true;
    return base::Fail(std::string("spawn failed: ") + std::strerror(spawned));
  }
  child->input_ = in[1];
  child->pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, child->pid_, 0));
  // Each reader owns its descriptor and closes it. The raw pointer stays valid because moving the
  // unique_ptr leaves the object in place, and the destructor joins before the members go.
  child->out_reader_ = std::thread(&Child::ReadOutput, child.get(), out[0]);
  child->err_reader_ = std::thread(&Child::ReadErrors, child.get(), err[0]);
  return child;
}

Child::~Child() {
  ResumeOutput();  // a paused reader would never see the end of the output
  // With a zero limit, a child still running is killed at once, while one that has already ended
  // keeps its own status.
  if (!collected_) Wait(std::chrono::milliseconds(0));
  CloseInput();
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

std::size_t Child::UnreadInput() const {
  int unread = 0;
  if (input_ < 0 || ::ioctl(input_, FIONREAD, &unread) != 0) return 0;
  return static_cast<std::size_t>(unread);
}

// A read already under way still completes, so up to one more buffer (65536 bytes) can be added
// after this returns.
void Child::PauseOutput() {
  std::lock_guard lock(mu_);
  out_paused_ = true;
}

void Child::ResumeOutput() {
  std::lock_guard lock(mu_);
  out_paused_ = false;
  out_resumed_.notify_all();
}

void Child::ReadOutput(int fd) {
  char buf[65536];
  for (;;) {
    {
      std::unique_lock lock(mu_);
      out_resumed_.wait(lock, [this] { return !out_paused_; });
    }
    // Read without the lock, so the getters and new watches are not held up while the child is
    // silent.
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard lock(mu_);
    if (n <= 0) {
      out_closed_ = true;
      // No more bytes can come, so waiters are released even though their size was not reached.
      for (auto& w : watches_) w.reached.Close();
      watches_.clear();
      break;
    }
    if (!first_output_) first_output_ = Since(start_);
    out_.append(buf, static_cast<std::size_t>(n));
    // With 60 bytes held and a watch for 100, a read of 50 makes 110, which fires the watch and
    // drops it.
    std::erase_if(watches_, [this](Watch& w) {
      if (out_.size() < w.bytes) return false;
      w.reached.Close();
      return true;
    });
  }
  ::close(fd);
}

void Child::ReadErrors(int fd) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mu_);
    err_.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
}

// Blocks while the pipe is full and carries on after a partial write. Empty `bytes` give true even
// once the input is closed.
bool Child::Write(std::string_view bytes) {
  while (!bytes.empty() && input_ >= 0) {
    const ssize_t n = ::write(input_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return bytes.empty();
}

void Child::CloseInput() {
  if (input_ < 0) return;
  ::close(input_);
  input_ = -1;
}

std::size_t Child::WaitForOutput(std::size_t bytes, std::chrono::milliseconds timeout) {
  base::Signal reached;
  {
    std::lock_guard lock(mu_);
    // Checked under the same lock that adds the watch, so output arriving in between cannot be
    // missed.
    if (out_.size() >= bytes || out_closed_) return out_.size();
    watches_.push_back({bytes, reached});
  }
  // After a timeout the watch stays listed until its size is reached or the output ends.
  base::Select(base::Fired(reached), base::Fired(base::After(timeout)));
  std::lock_guard lock(mu_);
  return out_.size();
}

std::string Child::Output() const {
  std::lock_guard lock(mu_);
  return out_;
}

std::optional<std::chrono::milliseconds> Child::FirstOutput() const {
  std::lock_guard lock(mu_);
  return first_output_;
}

std::string Child::Errors() const {
  std::lock_guard lock(mu_);
  return err_;
}

ChildExit Child::Wait(std::chrono::milliseconds timeout) {
  // `collected_` and `exit_` are not under the mutex, so calls to Wait must not overlap.
  if (collected_) return exit_;
  collected_ = true;
  if (pidfd_ >= 0) {
    // A pidfd turns readable when the process ends, without collecting it. The fixed deadline
    // keeps interrupted polls from extending the limit.
    pollfd ended{.fd = pidfd_, .events = POLLIN, .revents = 0};
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      const int ready = ::poll(&ended, 1, static_cast<int>(std::max<long>(left.count(), 0)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) exit_.timed_out = true;
      break;
    }
  } else {
    exit_.timed_out = timeout.count() == 0;  // no way to wait with a limit: only the destructor
  }
  // The pid cannot have been reused yet, since an ended child keeps it until wait4 below. A child
  // that ends just before the signal keeps its own status beside `timed_out`; otherwise the result
  // is exit code -1 and signal 9.
  if (exit_.timed_out) ::kill(pid_, SIGKILL);
  int status = 0;
  rusage usage{};
  while (::wait4(pid_, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  exit_.elapsed = Since(start_);
  exit_.max_rss_kib = usage.ru_maxrss;
  if (WIFEXITED(status)) exit_.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) exit_.term_signal = WTERMSIG(status);
  if (pidfd_ >= 0) ::close(pidfd_);
  pidfd_ = -1;
  // The rest of the output: the pipes close once the child and whatever inherited them are gone.
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
  return exit_;
}

}  // namespace qeltest
