// The log's end of the process. The exit flush runs when the process exits; a guard lets exactly
// one exit flush run, and a second exit while it runs waits for it (up to 15 seconds, then 15 more
// so that the first can report and exit with its own status). The abort path, taken when standard
// error cannot be written, flushes only if no exit flush has started, then ends the process with
// status 2 through SIGABRT, writing the stack of the aborting task.
//
// Standard error is written without buffering, so the process's flush itself has nothing to do;
// what is kept is the guard and the wait, which a second exit shows.
#ifndef BASE_LOG_EXIT_FLUSH_H_
#define BASE_LOG_EXIT_FLUSH_H_

#include <chrono>
#include <functional>

#include "base/log/writer.h"
#include "base/queue.h"
#include "base/signal.h"
#include "base/timer.h"

namespace base::log {

class ExitFlush {
 public:
  struct Options {
    std::function<void()> flush;  // what the first exit runs; may be empty
    Writer* out = nullptr;        // where the second exit's reports go
    Clock::duration wait = std::chrono::seconds(15);
  };

  explicit ExitFlush(Options options);
  ExitFlush(const ExitFlush&) = delete;
  ExitFlush& operator=(const ExitFlush&) = delete;

  // Any thread: the exit function. The first call flushes; a later one reports that it waits,
  // waits for the first to finish (at most `wait`), and after a finished first flush waits `wait`
  // once more before returning.
  void Run();

  // Any thread: the abort path's flush. Flushes as the first Run does, unless an exit flush has
  // already started; never waits for another.
  void RunForAbort();

 private:
  void flushHoldingGuard();

  Options options_;
  Queue<bool> guard_{1};  // the first exit flush takes the slot and never frees it
  Signal done_;           // raised when the first exit flush has finished
};

// The process's exit flush, reporting to standard error; never destroyed.
ExitFlush& processExitFlush();

// The function registered with std::atexit at start-up.
void exitFunction();

// Any thread. Runs the abort path's flush, then abortProcess.
[[noreturn]] void flushAndAbort();

// Any thread. Sends SIGABRT to the calling thread, whose handler writes the thread's stack to
// standard error and ends the process with status 2. If the signal does not end the process (it is
// blocked), logs why, writes the stack itself and exits with status 2.
[[noreturn]] void abortProcess();

}  // namespace base::log

#endif  // BASE_LOG_EXIT_FLUSH_H_
