// Test support: a child process that the test drives while it runs, for fault tests that must act
// in the middle of a run (write input at their own pace, wait for output to appear, kill the
// browser under it) and then see how it ends: exit status, time taken and peak memory. Standard
// output and standard error are collected in the background, so the child never blocks on them.
//
//   auto child = qeltest::Child::Start({.argv = {qeltest::EncoderBinary()}, .env = {...}});
//   (*child)->Write(frame);
//   (*child)->WaitForOutput(1, 20s);
//   qeltest::ChildExit exit = (*child)->Wait(20s);
#ifndef TESTS_CHILD_PROCESS_H_
#define TESTS_CHILD_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/signal.h"

namespace qeltest {

struct ChildSpec {
  std::vector<std::string> argv;       // argv[0] is the program's path
  std::vector<std::string> env;        // "NAME=value" set on top of this process's environment
  std::vector<std::string> unset_env;  // names removed from it
};

struct ChildExit {
  int exit_code = -1;                    // the exit status, or -1 when it ended by a signal
  int term_signal = 0;                   // the signal that ended it, or 0
  bool timed_out = false;                // still running at the time limit, then killed
  std::chrono::milliseconds elapsed{0};  // from the start to the end
  long max_rss_kib = 0;                  // its peak resident set size (ru_maxrss)
};

class Child {
 public:
  // Starts the program with its standard streams on pipes and no other descriptor of the test's.
  // SIGPIPE has its default disposition in the child and is ignored in the test from now on.
  // Errors: the pipes or the spawn failed.
  // With `stdout_path`, standard output goes to that file (such as /dev/full) instead of a pipe.
  static base::Result<std::unique_ptr<Child>> Start(const ChildSpec& spec,
                                                    const std::string& stdout_path = "");
  // Kills the child if it still runs and collects it.
  ~Child();

  pid_t pid() const { return pid_; }

  // Any one thread at a time. Writes all of `bytes` to the child's standard input; false once
  // that fails (the child has closed it or ended).
  bool Write(std::string_view bytes);
  // Bytes written to standard input that the child has not read yet (0 once it is closed).
  std::size_t UnreadInput() const;
  // Closes the child's standard input (its end of input). Call once writing is over.
  void CloseInput();

  // Waits until standard output holds at least `bytes` bytes, the child has closed it, or
  // `timeout` has passed; returns how many bytes it holds then.
  std::size_t WaitForOutput(std::size_t bytes, std::chrono::milliseconds timeout);
  // Any thread. Stops taking the child's standard output, the way a stalled reader does, until
  // ResumeOutput; the pipe then fills and the child's writes wait.
  void PauseOutput();
  void ResumeOutput();

  // What the child has written so far.
  std::string Output() const;
  std::string Errors() const;
  // When the first byte of standard output came, counted from the start; nullopt before that.
  std::optional<std::chrono::milliseconds> FirstOutput() const;

  // Waits for the child to end, killing it (SIGKILL) after `timeout`, and collects it together
  // with the rest of its output. The first call's result stays; later calls return it.
  ChildExit Wait(std::chrono::milliseconds timeout);

 private:
  struct Watch {
    std::size_t bytes;
    base::Signal reached;
  };

  Child() = default;
  void ReadOutput(int fd);
  void ReadErrors(int fd);

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int input_ = -1;
  std::chrono::steady_clock::time_point start_;
  std::thread out_reader_;
  std::thread err_reader_;
  bool collected_ = false;
  ChildExit exit_;

  mutable std::mutex mu_;  // guards what the reader threads fill in
  std::string out_;
  std::optional<std::chrono::milliseconds> first_output_;
  std::string err_;
  bool out_closed_ = false;
  bool out_paused_ = false;
  std::condition_variable out_resumed_;
  std::vector<Watch> watches_;
};

}  // namespace qeltest

#endif  // TESTS_CHILD_PROCESS_H_
