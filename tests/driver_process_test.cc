// The driver as a process: exit statuses, standard streams as pipes, SIGPIPE. It runs
// qel_encoder_stand_in, the real driver with an encoder that echoes each frame as a chunk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "encoder/input/testing/fake_png.h"

namespace {

using encoder::testutil::FakePNG;

struct Child {
  pid_t pid = -1;
  int stdin_fd = -1;   // the test's end of the child's standard input
  int stdout_fd = -1;  // the test's end of the child's standard output
};

// Starts the stand-in with both standard streams on pipes and SIGPIPE at its default disposition
// unless `sigpipe_ignored`. Command-line arguments are passed to show they are ignored.
Child spawnStandIn(std::vector<std::string> env, bool sigpipe_ignored = false) {
  int in[2], out[2];
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_adddup2(&files, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&files, out[1], STDOUT_FILENO);
  // The test process ignores SIGPIPE (it writes into pipes whose reader may die); the child
  // inherits the ignore unless it is reset here.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t reset;
  sigemptyset(&reset);
  if (!sigpipe_ignored) sigaddset(&reset, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &reset);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

  env.push_back("QEL_BROWSER_WS_URL=ws://stand-in");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string path = QEL_STAND_IN_ENCODER_PATH;
  std::string arg1 = "--ignored", arg2 = "-x";
  char* argv[] = {path.data(), arg1.data(), arg2.data(), nullptr};
  Child child;
  EXPECT_EQ(posix_spawn(&child.pid, path.c_str(), &files, &attr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  child.stdin_fd = in[1];
  child.stdout_fd = out[0];
  return child;
}

// Writes `data` (or, with `forever`, `data` again and again) to fd until done or until the reader
// has gone, then closes fd.
std::thread feed(int fd, std::string data, bool forever = false) {
  return std::thread([fd, data = std::move(data), forever] {
    do {
      std::string_view rest(data);
      while (!rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0) {
          if (errno == EINTR) continue;
          ::close(fd);
          return;  // EPIPE: the child has gone
        }
        rest.remove_prefix(n);
      }
    } while (forever);
    ::close(fd);
  });
}

std::string readAll(int fd) {
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) out.append(buf, n);
  }
  ::close(fd);
  return out;
}

int waitFor(pid_t pid) {
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return status;
}

class DriverProcessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }
};

TEST_F(DriverProcessTest, ImagesGoThroughAndTheProcessEndsWithStatusZero) {
  std::string input = "bytes before the first image";
  std::string want;
  for (std::uint32_t i = 0; i < 30; ++i) {
    const std::string image = FakePNG(i + 1, i + 2, 1000 + 7000 * i, i);
    input += image;
    want += image;
  }
  Child child = spawnStandIn({});
  std::thread feeder = feed(child.stdin_fd, input);
  const std::string output = readAll(child.stdout_fd);
  feeder.join();
  const int status = waitFor(child.pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(output == want) << output.size() << " bytes out, " << want.size() << " expected";
}

TEST_F(DriverProcessTest, BrokenOutputPipeKillsTheProcessBySigpipe) {
  std::string input;
  for (std::uint32_t i = 0; i < 100; ++i) input += FakePNG(64, 64, 65536, i);
  Child child = spawnStandIn({});
  std::thread feeder = feed(child.stdin_fd, input);
  char buf[1000];
  ASSERT_GT(::read(child.stdout_fd, buf, sizeof buf), 0);  // the writer is running
  ::close(child.stdout_fd);
  const int status = waitFor(child.pid);
  feeder.join();
  ASSERT_TRUE(WIFSIGNALED(status)) << "exited with " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGPIPE);
}

// With SIGPIPE ignored by whoever started the process, the broken pipe is a failed write: the
// writer stops, the driver reads standard input to its end (dropping the frames) and ends with
// status 1 although the encoder's task is still blocked on its output.
TEST_F(DriverProcessTest, IgnoredSigpipeMakesAFailedWriteAndStatusOne) {
  std::string input;
  for (std::uint32_t i = 0; i < 100; ++i) input += FakePNG(64, 64, 65536, i);
  Child child = spawnStandIn({}, /*sigpipe_ignored=*/true);
  std::atomic<bool> all_written{false};
  std::thread feeder([fd = child.stdin_fd, &input, &all_written] {
    std::string_view rest(input);
    while (!rest.empty()) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      rest.remove_prefix(n);
    }
    all_written = rest.empty();
    ::close(fd);
  });
  char buf[1000];
  ASSERT_GT(::read(child.stdout_fd, buf, sizeof buf), 0);
  ::close(child.stdout_fd);
  const int status = waitFor(child.pid);
  feeder.join();
  ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_TRUE(all_written) << "standard input was not read to its end";
}

// A producer that never stops writing must not keep the process alive once the encoder has
// stopped: the driver leaves without reading the rest, and the producer sees the pipe close.
TEST_F(DriverProcessTest, EncoderStoppingEarlyEndsTheRunDespiteALiveProducer) {
  std::string images;
  for (std::uint32_t i = 0; i < 10; ++i) images += FakePNG(8, 8, 5000, i);
  Child child = spawnStandIn({"QEL_STAND_IN_STOP_AFTER=3"});
  std::thread feeder = feed(child.stdin_fd, images, /*forever=*/true);
  const std::string output = readAll(child.stdout_fd);
  const int status = waitFor(child.pid);
  feeder.join();  // ends on EPIPE once the child has gone
  ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(output == images.substr(0, 3 * 5000));
}

TEST_F(DriverProcessTest, StartupFailureExitsOneAndPrintsNothing) {
  int err[2];
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&files, err[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&files, err[1], STDERR_FILENO);
  std::string path = QEL_STAND_IN_ENCODER_PATH;
  char* argv[] = {path.data(), nullptr};
  char* envp[] = {nullptr};  // no QEL_BROWSER_WS_URL: the stand-in's launcher fails
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, path.c_str(), &files, nullptr, argv, envp), 0);
  posix_spawn_file_actions_destroy(&files);
  ::close(err[1]);
  const std::string printed = readAll(err[0]);
  const int status = waitFor(pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(printed, "");
}

}  // namespace
