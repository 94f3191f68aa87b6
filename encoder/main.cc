// qel_encoder: PNG images on standard input, one WebM (VP9) video on standard output. Command-line
// arguments are ignored. This file only wires the real parts into the driver.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/log/log.h"
#include "base/log/stderr_sink.h"
#include "base/log/writer.h"
#include "base/timer.h"
#include "browser/browserabstractions/hvx_client/holder.h"
#include "encoder/command/driver.h"
#include "encoder/command/endpoint_options.h"
#include "encoder/launch/orvane_launcher.h"
#include "encoder/recording/parallel_encoder.h"
#include "encoder/command/progress.h"
#include "encoder/command/settings.h"
#include "encoder/command/shutdown_signals.h"
#include "encoder/recording/webm_encoder.h"

namespace {

// The private browser, for a forced exit from the signal watcher; 0 while there is none.
std::atomic<pid_t> private_browser{0};
// Standard error is a terminal: a forced exit clears the progress line there.
std::atomic<bool> stderr_is_terminal{false};

// The forced end after a second signal or the grace period: the browser is killed (it would die
// with us anyway, through its death signal), nothing else is cleaned up, and the process ends by
// the signal itself, as it would have without a handler.
[[noreturn]] void forceExit(int signo) {
  if (stderr_is_terminal.load()) {
    base::log::stderrSink().SetLineHooks({}, {});
    base::log::stderrSink().WithLock([] { (void)base::log::StderrWriter().Write("\r\x1b[K"); });
  }
  base::log::Warningf("webm encoder: %v: ending at once", signo == SIGINT ? "SIGINT" : "SIGTERM");
  if (const pid_t pid = private_browser.load(); pid > 0) ::kill(pid, SIGKILL);
  ::signal(signo, SIG_DFL);
  ::kill(::getpid(), signo);
  ::_exit(128 + signo);  // only if the signal is blocked in this thread
}

}  // namespace

int main() {
  // Checked before anything starts, so a bad value launches no browser.
  const auto settings = encoder::settingsFromEnv();
  if (!settings) {
    base::log::Errorf("webm encoder: %v", settings.error());
    return 1;
  }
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
  encoder::DriverDeps deps = encoder::ProcessDriverDeps();
  deps.input = encoder::NewStdinSource(input_stop);
  deps.frame_rate = settings->frame_rate;
  // QEL_CONNECT_TIMEOUT bounds the browser connection's dial and the encoder's set-up calls in
  // all, from the first dial on: the driver's task makes both calls, one after the other.
  auto setup_deadline = std::make_shared<base::Clock::time_point>();
  deps.launch_private_browser = [timeout = settings->connect_timeout,
                                 transport = settings->browser_transport,
                                 setup_deadline]() -> base::Result<encoder::PrivateBrowser> {
    auto browser = encoder::launchPrivateHeadlessOrvane(timeout, transport);
    if (browser) private_browser.store(browser->pid);
    // A browser on a pipe is connected already: the set-up's bound starts here instead.
    if (browser && browser->connection) {
      *setup_deadline =
          base::Clock::now() + std::chrono::duration_cast<base::Clock::duration>(timeout);
    }
    return browser;
  };
  deps.new_holder = [setup_deadline, timeout = settings->connect_timeout](const base::Context& ctx,
                                                                          const std::string& url) {
    *setup_deadline =
        base::Clock::now() + std::chrono::duration_cast<base::Clock::duration>(timeout);
    auto [dial_ctx, cancel_dial] = base::WithDeadline(ctx, *setup_deadline);
    auto holder = hvxclient::NewHolder(dial_ctx, url);
    cancel_dial();
    return holder;
  };
  deps.output_budget = std::make_shared<base::ByteBudget>(encoder::kOutputBudgetBytes);
  deps.stats = std::make_shared<encoder::RunStats>();
  encoder::EncoderOptions options;
  options.frame_rate = settings->frame_rate;
  options.browser_sessions = settings->browser_sessions;
  options.codec = settings->codec;
  options.video_bitrate = settings->video_bitrate;
  options.keyframe_interval = settings->keyframe_interval;
  options.frame_route = settings->frame_route;
  options.output_budget = deps.output_budget;
  options.stats = deps.stats;
  deps.encode = [setup_deadline, options](
                    const base::Context& ctx, std::shared_ptr<hvxclient::Holder> browser,
                    const std::string& url, std::shared_ptr<encoder::FrameQueue> frames) {
    encoder::EncoderOptions with_deadline = encoder::optionsForEndpoint(options, url);
    with_deadline.setup_deadline = *setup_deadline;
    return encoder::EncodeWebM(ctx, std::move(browser), url, std::move(frames), with_deadline);
  };
  if (settings->parallel > 1) {
    // Segments in tabs of their own (parallel_encoder.h); settings made sure of the frame rate.
    const encoder::ParallelOptions parallel{
        .recorders = settings->parallel,
        .segment_frames = settings->segment_frames.value_or(encoder::defaultSegmentFrames(
            settings->frame_rate.value_or(30.0), settings->keyframe_interval))};
    encoder::EncoderOptions segment = options;
    segment.pace_frames = false;
    segment.output_budget = nullptr;  // the joined output is counted instead
    deps.encode = [setup_deadline, segment, parallel, timeout = settings->connect_timeout,
                   budget = deps.output_budget](
                      const base::Context& ctx, std::shared_ptr<hvxclient::Holder> browser,
                      const std::string& url, std::shared_ptr<encoder::FrameQueue> frames) {
      // The first segment's set-up ends with the start-up's; each later one has its own bound.
      auto encode_segment = [setup_deadline, segment, timeout, browser, url](
                                const base::Context& segment_ctx, std::uint64_t index,
                                std::shared_ptr<encoder::FrameQueue> segment_frames) {
        encoder::EncoderOptions with_deadline = encoder::optionsForEndpoint(segment, url);
        with_deadline.setup_deadline =
            index == 0
                ? *setup_deadline
                : base::Clock::now() + std::chrono::duration_cast<base::Clock::duration>(timeout);
        return encoder::EncodeWebM(segment_ctx, browser, url, std::move(segment_frames),
                                   with_deadline);
      };
      return encoder::EncodeParallelWebM(ctx, std::move(encode_segment), std::move(frames),
                                         parallel, budget);
    };
  }
  const std::unique_ptr<encoder::ProgressLine> progress = encoder::ProgressLine::Start(
      encoder::progressStyle(settings->progress, terminal), deps.stats);
  // On a terminal a start-up failure says why in one line; elsewhere it stays silent, as scripts
  // expect (the log has the details).
  deps.report_startup_failure = [terminal, &progress](const std::string& reason) {
    if (!terminal) return;
    progress->Stop();
    const std::string line = "qel_encoder: " + reason + "\n";
    base::log::stderrSink().WithLock([&line] { (void)base::log::StderrWriter().Write(line); });
  };
  // Returning runs the exit functions (the log's flush). Tasks still running are detached and
  // touch nothing that static destruction takes away.
  const int status = encoder::RunDriver(std::move(deps));
  progress->Stop();
  if (status != 0) return status;
  return encoder::exitStatusAfter((*shutdown)->Received());
}
