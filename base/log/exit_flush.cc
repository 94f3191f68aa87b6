/*
 * Ends the process in one of two ways. Exits go through Run, where a one-slot queue picks the
 * single caller that flushes and a signal tells later callers it has finished. Aborts try for the
 * same slot without waiting, then raise SIGABRT on their own thread, whose handler prints the
 * stack and exits with status 2.
 */
#include "base/log/exit_flush.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "base/log/log.h"
#include "base/log/task_id.h"
#include "base/logsink/format.h"
#include "base/select.h"
#include "base/stackdump/stackdump.h"

namespace base::log {
namespace {

void writeRaw(int fd, std::string_view bytes) {
  // A write may take only part of the bytes, so the rest is sent again; an interrupted call is
  // retried, and any other failure drops what is left.
  while (!bytes.empty()) {
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(n);
  }
}

// Async-signal-safe: what a crashing process writes about itself, the aborting task's stack.
void writeStacks(int fd) {
  char header[48] = "task ";
  std::size_t size = 5;
  char digits[20];
  std::size_t count = 0;
  // Collects digits from the lowest up, to be copied out in reverse; the count test makes an id of
  // 0 print "0". At most 5 + 20 + 12 characters are used of the header's 48.
  for (std::uint64_t id = static_cast<std::uint64_t>(CurrentTaskID()); id > 0 || count == 0;
       id /= 10) {
    digits[count++] = static_cast<char>('0' + id % 10);
  }
  while (count > 0) header[size++] = digits[--count];
  constexpr std::string_view kRunning = " [running]:\n";
  std::memcpy(header + size, kRunning.data(), kRunning.size());
  size += kRunning.size();
  writeRaw(fd, std::string_view(header, size));
  stackdump::WriteStack(fd);
}

void onAbortSignal(int) {
  writeRaw(STDERR_FILENO, "SIGABRT: abort\n\n");
  writeStacks(STDERR_FILENO);
  // Skips the atexit functions, so the exit flush is not entered from inside the handler.
  _exit(2);
}

}  // namespace

ExitFlush::ExitFlush(Options options) : options_(std::move(options)) {}

void ExitFlush::Run() {
  bool slot = true;
  if (guard_.TryPush(slot) == Queue<bool>::TryStatus::kDone) {
    flushHoldingGuard();
    return;
  }
  Writer& out = *options_.out;
  (void)out.Write(logsink::Sprintf("Waiting %v on a previous flush to finish, caller:\n%s\n",
                                   options_.wait, stackdump::CallerWithArgs(0)));
  // Index 0 means the first flush finished, index 1 that the time ran out.
  if (Select(Fired(done_), Fired(After(options_.wait))) == 0) {
    (void)out.Write(logsink::Sprintf(
        "log: the previous flush has finished; waiting another %v so that its caller can report "
        "the crash and exit with its own exit status\n",
        options_.wait));
    After(options_.wait).Wait();
    return;
  }
  (void)out.Write(logsink::Sprintf(
      "log: gave up waiting %v for the previous flush to finish; information about the crash may "
      "be missing\n",
      options_.wait));
}

void ExitFlush::RunForAbort() {
  bool slot = true;
  // Returns even if this very thread holds the slot, as when the flush itself aborts; waiting
  // would then block on itself.
  if (guard_.TryPush(slot) != Queue<bool>::TryStatus::kDone) return;
  flushHoldingGuard();
}

void ExitFlush::flushHoldingGuard() {
  if (options_.flush) options_.flush();
  // Closed only after the flush returns, and also when there is none to run, so a waiting exit is
  // released either way.
  done_.Close();
}

ExitFlush& processExitFlush() {
  static auto* flush = new ExitFlush({.flush = {}, .out = &StderrWriter()});
  return *flush;
}

void exitFunction() { processExitFlush().Run(); }

void flushAndAbort() {
  processExitFlush().RunForAbort();
  abortProcess();
}

void abortProcess() {
  struct sigaction action = {};
  action.sa_handler = onAbortSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGABRT, &action, nullptr);
  // Aimed at the calling thread so that the handler reports this task's id and stack.
  const int rc = pthread_kill(pthread_self(), SIGABRT);

  // Reached only if the handler did not end the process. pthread_kill returns its error number, so
  // rc is used and not errno.
  const Error err = rc == 0 ? Error("log: killed current thread with SIGABRT, but still running")
                            : Error("log: send SIGABRT: " + std::string(std::strerror(rc)));
  Errorf("abortProcess returned unexpectedly: %v", err);
  writeStacks(STDERR_FILENO);
  _exit(2);
}

}  // namespace base::log
