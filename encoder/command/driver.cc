#include "encoder/command/driver.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/log/log.h"
#include "base/scope_exit.h"
#include "base/select.h"
#include "browser/browserabstractions/hvx_client/holder.h"
#include "encoder/command/endpoint_name.h"
#include "encoder/command/pool_dial.h"

namespace encoder {
namespace {

constexpr int kStartupFailure = 1;
constexpr int kWriteFailure = 1;

ScreencastFrame frameRecord(std::string image, const PNGDimensions& size) {
  ScreencastFrame frame;
  frame.data = std::move(image);
  frame.metadata.deviceWidth = static_cast<double>(size.width);
  frame.metadata.deviceHeight = static_cast<double>(size.height);
  return frame;
}

// The writer's view of standard output: counts what is written and fires `failed` at the first
// failed write, keeping its cause, so that the driver can tell a failed write from the end of the
// encoder's output and say what failed.
class WatchedSink : public ByteSink {
 public:
  WatchedSink(std::shared_ptr<ByteSink> sink, std::shared_ptr<base::ByteBudget> budget,
              std::shared_ptr<RunStats> stats, base::Signal failed)
      : sink_(std::move(sink)),
        budget_(std::move(budget)),
        stats_(std::move(stats)),
        failed_(std::move(failed)) {}
  base::Result<std::size_t> Write(const char* data, std::size_t size) override {
    auto written = sink_->Write(data, size);
    if (!written) {
      Fail(written.error().message());
    } else if (*written == 0) {
      Fail("write: no progress");
    } else if (stats_) {
      stats_->output_bytes.fetch_add(*written, std::memory_order_relaxed);
    }
    return written;
  }
  bool CanPatch() override { return sink_->CanPatch(); }
  base::Status WriteAt(uint64_t offset, std::string_view bytes) override {
    auto written = sink_->WriteAt(offset, bytes);
    if (!written) Fail(written.error().message());
    return written;
  }
  base::Status End() override {
    auto ended = sink_->End();
    if (!ended) Fail(ended.error().message());
    return ended;
  }
  std::string Name() const override { return sink_->Name(); }

  // Any thread. The output has failed for `cause`; the first cause is kept.
  void Fail(const std::string& cause) {
    {
      std::lock_guard lock(mu_);
      if (!cause_) cause_ = cause;
    }
    failed_.Close();
    if (budget_) budget_->Close();  // nothing will be counted out any more: hold nobody back
  }
  // Any thread, once `failed` has fired: why.
  std::string cause() const {
    std::lock_guard lock(mu_);
    return cause_.value_or("");
  }

 private:
  std::shared_ptr<ByteSink> sink_;
  std::shared_ptr<base::ByteBudget> budget_;
  std::shared_ptr<RunStats> stats_;
  base::Signal failed_;
  mutable std::mutex mu_;
  std::optional<std::string> cause_;
};

// Counts the bytes its source gives, so that the driver can tell input that held no image from
// no input at all.
class CountedSource : public ByteSource {
 public:
  CountedSource(std::unique_ptr<ByteSource> source, std::shared_ptr<std::atomic<bool>> any)
      : source_(std::move(source)), any_(std::move(any)) {}
  Piece Read(char* buffer, std::size_t size) override {
    const Piece piece = source_->Read(buffer, size);
    if (piece.count > 0) any_->store(true, std::memory_order_relaxed);
    return piece;
  }

 private:
  std::unique_ptr<ByteSource> source_;
  std::shared_ptr<std::atomic<bool>> any_;
};

}  // namespace

DriverDeps ProcessDriverDeps(std::shared_ptr<const ReadStop> input_stop) {
  DriverDeps deps;
  deps.kill_browser = [](pid_t pid) {
    if (pid <= 0) return;  // never -1 or 0: that would reach other processes
    // The browser leads a group of its own with its helpers in it.
    if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
  };
  deps.input = NewStdinSource(std::move(input_stop));
  deps.output = std::make_shared<FdSink>(STDOUT_FILENO);
  return deps;
}

PumpEnd pumpFrames(ImageQueue& images, FrameQueue& frames, const base::Signal& done,
                   const base::Signal& write_failed, std::atomic<std::uint64_t>* frames_read) {
  const auto count = [frames_read] {
    if (frames_read) frames_read->fetch_add(1, std::memory_order_relaxed);
  };
  const auto drop_the_rest = [&] {
    frames.Close();  // the encoder ends its recording: nothing of it can be written
    while (auto image = images.Pop()) {
      if (getPNGDimensions(*image)) count();
    }
    return PumpEnd::kWriteFailed;
  };
  while (auto image = images.Pop()) {
    if (write_failed.Fired()) {
      if (getPNGDimensions(*image)) count();
      return drop_the_rest();
    }
    const auto size = getPNGDimensions(*image);
    if (!size) continue;
    ScreencastFrame frame = frameRecord(std::move(*image), *size);
    // Room first: a full queue with the writer gone means either a failed write (read on to the
    // end) or an encoder that has stopped taking frames (leave at once).
    bool delivered = false;
    switch (base::Select(base::Put(frames, frame, &delivered), base::Fired(write_failed),
                         base::Fired(done))) {
      case 0:
        if (!delivered) return PumpEnd::kRecordingEnded;  // closed under us: nobody takes frames
        count();
        break;
      case 1:
        count();  // this one is dropped too
        return drop_the_rest();
      default:
        if (write_failed.Fired()) {
          count();
          return drop_the_rest();
        }
        return PumpEnd::kRecordingEnded;
    }
  }
  return PumpEnd::kInputEnded;
}

int RunDriver(DriverDeps deps) {
  if (!deps.launch_private_browser || !deps.kill_browser || !deps.new_holder || !deps.encode ||
      !deps.input || !deps.output) {
    return kStartupFailure;
  }
  const auto fail = [&deps](const std::string& reason) {
    if (deps.report_startup_failure) deps.report_startup_failure(reason);
    return kStartupFailure;
  };
  std::vector<std::string> endpoints = std::move(deps.browser_endpoints);
  std::optional<pid_t> browser_pid;  // set when a private browser was started
  // Over a pipe the private browser comes with its connection, and there is no endpoint to dial.
  std::shared_ptr<hvxclient::Holder> launched_connection;
  std::function<void()> after_kill;
  if (endpoints.empty()) {
    auto launched = deps.launch_private_browser();
    if (!launched) return fail("cannot start the browser: " + launched.error().message());
    endpoints.push_back(std::move(launched->ws_url));
    browser_pid = launched->pid;
    launched_connection = std::move(launched->connection);
    after_kill = std::move(launched->after_kill);
  }
  base::ScopeExit cleanup;  // runs last-registered first on every way out
  // A2: once the private browser is killed, give up what it used.
  cleanup.Defer([after_kill] {
    if (after_kill) after_kill();
  });
  // A: kill the private browser, if there is one.
  cleanup.Defer([kill = deps.kill_browser, browser_pid] {
    if (browser_pid) kill(*browser_pid);
  });

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cleanup.Defer(cancel);  // B

  // One set-up context for the dials and the encoder's set-up: the bound counts from the first
  // dial, not from the browser's launch, which has its own. Nothing waits on it after the set-up;
  // it is ended with the run's own context.
  auto [setup, end_setup] =
      deps.setup_timeout ? base::WithTimeout(ctx, *deps.setup_timeout) : base::WithCancel(ctx);
  cleanup.Defer(end_setup);

  std::vector<ConnectedBrowser> browsers;
  if (launched_connection) {
    // D: close the browser-level connection, which may still carry the encoder's calls (they
    // fail).
    cleanup.Defer([browser = launched_connection] { (void)browser->Close(); });
    browsers.push_back({.holder = std::move(launched_connection), .ws_url = endpoints.front()});
  } else {
    for (std::size_t i = 0; i < endpoints.size(); ++i) {
      const std::string& ws_url = endpoints[i];
      auto holder = dialWaitingForRoom(setup, ws_url, deps.new_holder);
      if (!holder) {
        return fail("cannot connect to " + listedEndpoint(i, endpoints.size(), ws_url) + ": " +
                    holder.error().message());
      }
      if (*holder == nullptr) return kStartupFailure;
      std::shared_ptr<hvxclient::Holder> browser = std::move(*holder);
      // D: close the browser-level connection, which may still carry the encoder's calls.
      cleanup.Defer([browser] { (void)browser->Close(); });
      browsers.push_back({.holder = std::move(browser), .ws_url = ws_url});
    }
  }

  const auto any_input = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<ImageQueue> images =
      splitPNGFrames(std::make_unique<CountedSource>(std::move(deps.input), any_input));
  auto frames = std::make_shared<FrameQueue>(kFrameQueueCapacity);
  auto chunks =
      deps.encode_on_browsers
          ? deps.encode_on_browsers(ctx, setup, std::move(browsers), frames)
          : deps.encode(ctx, setup, browsers.front().holder, browsers.front().ws_url, frames);
  if (!chunks) return fail("cannot set up the recording: " + chunks.error().message());
  if (*chunks == nullptr) return kStartupFailure;

  base::Signal done;
  base::Signal write_failed;
  auto output =
      std::make_shared<WatchedSink>(deps.output, deps.output_budget, deps.stats, write_failed);
  // Detached like every task that may still run when the process ends: it holds what it uses.
  base::Signal writer_ended;  // after `done`: the writer's result is in `output`
  std::thread([chunks = std::move(*chunks), output, rate = deps.frame_rate,
               write_chunks = std::move(deps.write_chunks), budget = deps.output_budget, done,
               write_failed, writer_ended] {
    base::ScopeExit end;
    end.Defer([writer_ended] { writer_ended.Close(); });
    // A finish that cannot complete is as much a failed write as a write that fails.
    if (auto written = write_chunks(*chunks, *output, rate, done, budget); !written) {
      output->Fail(written.error().message());
    } else if (!write_failed.Fired()) {
      (void)output->End();
    }
    // After a failed write the rest is dropped, so that the encoder runs on to its end.
    if (write_failed.Fired()) {
      while (takeChunk(*chunks, budget.get())) {
      }
    }
    if (budget) budget->Close();
  }).detach();

  std::atomic<std::uint64_t> frames_counted{0};  // where there are no stats to count in
  std::atomic<std::uint64_t>& frames_read = deps.stats ? deps.stats->frames_read : frames_counted;
  const PumpEnd pumped = pumpFrames(*images, *frames, done, write_failed, &frames_read);
  // An empty video is no failure, but a user who piped the wrong thing should learn why it is;
  // no input at all is a video of no frames, as asked.
  if (pumped == PumpEnd::kInputEnded && frames_read.load() == 0 && any_input->load()) {
    base::log::Warningf("webm encoder: the input held no PNG image: the video has no frames");
  }
  // The recorder says why when a call of its own fails; a page that goes away between two calls
  // ends the output with nothing said, and the video would be short without a word.
  if (pumped == PumpEnd::kRecordingEnded && !(deps.stats && deps.stats->end_said)) {
    base::log::Warningf(
        "webm encoder: the recording ended before the input did: the frames from "
        "there on are not in the video");
  }

  frames->Close();
  // After a failed write the encoder's end is waited for only a moment: nothing of it can be
  // written, but an encoder that ends on its own does not fill the log with the failures of the
  // calls that the end sequence would cut short.
  if (base::Select(base::Fired(writer_ended), base::Fired(write_failed)) == 1) {
    base::Select(base::Fired(writer_ended), base::Fired(base::After(deps.failed_write_grace)));
  }
  cleanup.Run();  // D, C, B, A, A2
  if (write_failed.Fired()) {
    // A video that did not reach its output must not pass for a success.
    base::log::Errorf("webm encoder: cannot write the video to %s: %s", output->Name(),
                      output->cause());
    return kWriteFailure;
  }
  // Said by the recorder; an empty output must not pass for a video.
  if (deps.stats && deps.stats->start_failed) return kStartupFailure;
  if (deps.stats && deps.stats->no_route_codes && deps.stats->output_bytes == 0) {
    return kStartupFailure;
  }
  return 0;
}

}  // namespace encoder
