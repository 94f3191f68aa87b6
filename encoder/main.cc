// qel_encoder: PNG images on standard input, one WebM (VP9) video on standard output. Command-line
// arguments other than --help, -h and --version are ignored. This file only wires the real parts
// into the driver.
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/log/log.h"
#include "base/log/stderr_sink.h"
#include "base/log/writer.h"
#include "base/timer.h"
#include "browser/browserabstractions/hvx_client/holder.h"
#include "encoder/command/command_line.h"
#include "encoder/command/driver.h"
#include "encoder/command/make_encoder.h"
#include "encoder/command/progress.h"
#include "encoder/command/settings.h"
#include "encoder/command/shutdown_signals.h"
#include "encoder/command/stdin_hint.h"
#include "encoder/launch/orvane_launcher.h"
#include "encoder/output/mp4_chunk_writer.h"

namespace {

// The private browser's end (its group killed and waited for, its directories removed), for a
// forced exit from the signal watcher; empty while there is none.
std::mutex private_browser_mu;
std::function<void()> end_private_browser;
// Standard error is a terminal: a forced exit clears the progress line there.
std::atomic<bool> stderr_is_terminal{false};

// Held by the forced end from its start and by main from its return: a forced end that has begun
// is not overtaken by the normal one (whose status would replace the signal), nor the reverse.
// Never destroyed, so that a thread still waiting for it at exit finds it.
std::mutex& endMutex() {
  static auto* const mu = new std::mutex;
  return *mu;
}

// The forced end after a second signal or the grace period: the browser and its helpers are killed
// and waited for and its directories removed, nothing else is cleaned up, and the process ends by
// the signal itself, as it would have without a handler.
[[noreturn]] void forceExit(int signo) {
  endMutex().lock();  // never released: the process ends here
  if (stderr_is_terminal.load()) {
    base::log::stderrSink().SetLineHooks({}, {});
    base::log::stderrSink().WithLock([] { (void)base::log::StderrWriter().Write("\r\x1b[K"); });
  }
  base::log::Warningf("webm encoder: %v: ending at once", signo == SIGINT ? "SIGINT" : "SIGTERM");
  std::function<void()> end_browser;
  {
    std::lock_guard lock(private_browser_mu);
    end_browser = end_private_browser;
  }
  // Its helpers would outlive us without this, and keep writing into the profile.
  if (end_browser) end_browser();
  ::signal(signo, SIG_DFL);
  // To this thread, not the process: a process-wide signal may be left pending for another
  // thread, and the _exit below would then win with a plain status.
  ::raise(signo);
  ::_exit(128 + signo);  // only if the signal is blocked in this thread
}

// One line of ours on standard error, outside the log's format.
void sayToUser(const std::string& text) {
  const std::string line = "qel_encoder: " + text + "\n";
  base::log::stderrSink().WithLock([&line] { (void)base::log::StderrWriter().Write(line); });
}

}  // namespace

int main(int argc, char** argv) {
  // One allocator arena for every thread: the decoded frames (megabytes each, made on the
  // decoding threads and freed on others) are then reused wherever they are freed, instead of
  // piling up in an arena per thread (135 MB against 79 MB peak at 1280x720). Returning them to the
  // system at each free instead (a low mmap threshold) kept as little but cost a page fault per
  // 4 KiB of every frame: 3 ms of system time a 1280x720 frame against 0.7.
  mallopt(M_ARENA_MAX, 1);
  if (const auto status = encoder::answerCommandLine(argc, argv)) return *status;
  // Checked before anything starts, so a bad value launches no browser.
  const auto settings = encoder::settingsFromEnv();
  if (!settings) {
    base::log::Errorf("webm encoder: %v", settings.error());
    return 1;
  }
  encoder::hintWhenInputIsATerminal();
  // The first SIGINT or SIGTERM ends the input; the run then takes its normal end.
  const auto input_stop = std::make_shared<encoder::ReadStop>();
  const auto shutdown = encoder::watchShutdownSignals([input_stop] { input_stop->Stop(); },
                                                      forceExit, encoder::kShutdownGrace);
  if (!shutdown) {
    base::log::Errorf("webm encoder: %v", shutdown.error());
    return 1;
  }

  const bool terminal = ::isatty(STDERR_FILENO) == 1;
  stderr_is_terminal.store(terminal);
  // The lines about the start go to a person at a terminal, or to anyone who asks for them.
  const bool tell_start = terminal || settings->verbose;
  encoder::DriverDeps deps = encoder::ProcessDriverDeps(input_stop);
  deps.browser_endpoints = settings->browser_endpoints;
  deps.launch_private_browser = [timeout = settings->connect_timeout,
                                 transport = settings->browser_transport,
                                 tell_start]() -> base::Result<encoder::PrivateBrowser> {
    auto browser = encoder::launchPrivateHeadlessOrvane(timeout, transport);
    if (browser && browser->after_kill) {
      std::lock_guard lock(private_browser_mu);
      end_private_browser = browser->after_kill;
    }
    // A start that took another profile is no failure: worth a line to a person, not to a script.
    if (browser && !browser->notice.empty() && tell_start) sayToUser(browser->notice);
    return browser;
  };
  deps.new_holder = [](const base::Context& setup, const std::string& url) {
    return hvxclient::NewHolder(setup, url);
  };
  deps.setup_timeout = std::chrono::duration_cast<base::Clock::duration>(settings->connect_timeout);
  deps.frame_rate = settings->recording.frame_rate;
  if (settings->container == encoder::Container::kMp4) {
    deps.write_chunks = [](encoder::OutputQueue& chunks, encoder::ByteSink& sink,
                           std::optional<double> rate, base::Signal done,
                           std::shared_ptr<base::ByteBudget> budget) {
      return encoder::writeMp4Chunks(chunks, sink, STDOUT_FILENO, rate, std::move(done),
                                     std::move(budget));
    };
  }
  deps.output_budget = std::make_shared<base::ByteBudget>(encoder::kOutputBudgetBytes);
  deps.stats = std::make_shared<encoder::RunStats>();
  deps.encode = encoder::makeEncoder(*settings, deps.output_budget, deps.stats);
  deps.encode_on_browsers = encoder::makeParallelEncoder(*settings, deps.output_budget, deps.stats);
  const std::unique_ptr<encoder::ProgressLine> progress = encoder::ProgressLine::Start(
      encoder::progressStyle(settings->progress, terminal), deps.stats);
  // On a terminal (or with QEL_VERBOSE=1) a start-up failure says why in one line; elsewhere it
  // stays silent, as scripts expect (the log has the details).
  deps.report_startup_failure = [tell_start, &progress,
                                 stats = deps.stats](const std::string& reason) {
    // A failure the encoder's set-up has logged already is not said twice.
    if (!tell_start || stats->end_said) return;
    progress->Stop();
    sayToUser(reason);
  };
  // Returning runs the exit functions (the log's flush). Tasks still running are detached and
  // touch nothing that static destruction takes away.
  const int status = encoder::RunDriver(std::move(deps));
  progress->Stop();
  endMutex().lock();  // never released: the process ends with this status
  if (status != 0) return status;
  return encoder::exitStatusAfter((*shutdown)->Received());
}
