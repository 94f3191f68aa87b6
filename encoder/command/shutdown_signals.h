// SIGINT and SIGTERM end a recording cleanly: the first ends the input, so that the run takes its
// normal end (the recorder's exact stop, the final chunks); a second one, or the grace period
// passing without the end, ends the process at once. The handler only writes the signal's number
// into a pipe (a self-pipe: whichever thread the signal lands on, the log's own included); a
// watcher task reads it and does the rest as ordinary code.
//
//   auto stop = std::make_shared<encoder::ReadStop>();
//   auto watch = encoder::watchShutdownSignals(
//       [stop] { stop->Stop(); }, [](int signo) { ...; ::_exit(128 + signo); }, 10s);
//   ...
//   return encoder::exitStatusAfter(watch->Received());
#ifndef ENCODER_COMMAND_SHUTDOWN_SIGNALS_H_
#define ENCODER_COMMAND_SHUTDOWN_SIGNALS_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "base/error.h"
#include "base/signal.h"

namespace encoder {

// The grace period after the first signal.
inline constexpr std::chrono::seconds kShutdownGrace{10};

struct ShutdownWatch {
  base::Signal requested;      // fired after the first signal's `end_input` has run
  std::atomic<int> signal{0};  // the first signal's number, 0 before it
  int Received() const { return signal.load(); }
};

// Once per process. Installs the handler for SIGINT and SIGTERM (with SA_RESTART) and starts the
// watcher task (detached; it lives as long as the process). At the first signal it runs
// `end_input` and fires `requested`; at a second one of either, or once `grace` has passed after
// the first, it runs `force_exit` with the number of the signal that ended the wait (the first
// one's after the grace period), which must not return. Errors: the pipe cannot be made.
base::Result<std::shared_ptr<ShutdownWatch>> watchShutdownSignals(
    std::function<void()> end_input, std::function<void(int signo)> force_exit,
    std::chrono::milliseconds grace);

// The exit status of a run that ended normally after `signo`: 0 after SIGINT (the user asked for
// the end of the recording, and got it whole), 128 + 15 = 143 after SIGTERM (what a service
// manager sees from a program that ended on its request), and 0 without a signal.
int exitStatusAfter(int signo);

}  // namespace encoder

#endif  // ENCODER_COMMAND_SHUTDOWN_SIGNALS_H_
