// Stage command, the top: the driver, the settings, the progress line, the shutdown signals and the
// choice of encoder, wired together by main.cc. It may include every stage below it.
//
// The command driver: picks the browsers (those named by QEL_BROWSER_WS_URL, or a private
// headless one), opens their browser-level connections, wires standard input through the splitter
// and the encoder to standard output, orders the shutdown and owns the exit status. Its three
// outside steps (launching a browser, opening a Holder, starting the encoder) and its process
// services come in a DriverDeps, so that main wires the real ones and tests wire stand-ins.
//
//   encoder::DriverDeps deps = encoder::ProcessDriverDeps();
//   deps.launch_private_browser = [] { return encoder::launchPrivateHeadlessOrvane(); };
//   deps.new_holder = [](const auto& setup, const auto& url) {
//     return hvxclient::NewHolder(setup, url);
//   };
//   deps.encode = encoder::makeEncoder(settings, nullptr, nullptr);
//   deps.setup_timeout = settings.connect_timeout;
//   return encoder::RunDriver(std::move(deps));
#ifndef ENCODER_COMMAND_DRIVER_H_
#define ENCODER_COMMAND_DRIVER_H_

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_budget.h"
#include "base/context.h"
#include "base/error.h"
#include "base/signal.h"
#include "base/timer.h"
#include "encoder/common/recording_types.h"
#include "encoder/common/run_stats.h"
#include "encoder/input/byte_source.h"
#include "encoder/input/png_frame_stream.h"
#include "encoder/launch/private_browser.h"
#include "encoder/output/chunk_writer.h"

namespace hvxclient {
class Holder;  // passed by pointer or reference only: no Boost.JSON for includers
}  // namespace hvxclient

namespace encoder {

inline constexpr std::size_t kFrameQueueCapacity = 10;

// One browser the encoder may record in: its browser-level connection and its endpoint.
struct ConnectedBrowser {
  std::shared_ptr<hvxclient::Holder> holder;
  std::string ws_url;
};

// Starts an encoder on the frame-record queue, shaped like StartRecording: the recording runs on
// `ctx` and its set-up calls end with `setup` (the same context that bounded the dial). Returns the
// output-chunk queue, which closes once the output is complete.
using Encode = std::function<base::Result<std::shared_ptr<OutputQueue>>(
    const base::Context& ctx, const base::Context& setup,
    std::shared_ptr<hvxclient::Holder> browser, const std::string& browser_ws_url,
    std::shared_ptr<FrameQueue> frames)>;

// Starts an encoder over every browser at once (parallel recording over several browsers), with
// the browsers in the order of their endpoints; otherwise as Encode.
using EncodeOnBrowsers = std::function<base::Result<std::shared_ptr<OutputQueue>>(
    const base::Context& ctx, const base::Context& setup, std::vector<ConnectedBrowser> browsers,
    std::shared_ptr<FrameQueue> frames)>;

struct DriverDeps {
  // The endpoints of running browsers (QEL_BROWSER_WS_URL, read by the settings); empty: start a
  // private one. Each is dialled at start-up, in order.
  std::vector<std::string> browser_endpoints;
  // Starts a private headless browser (used only when browser_endpoints is empty). One that comes
  // with its connection (over a pipe) has no endpoint: new_holder is not called, and the encoder
  // gets an empty endpoint.
  std::function<base::Result<PrivateBrowser>()> launch_private_browser;
  // Sends SIGKILL to the private browser and its process group; the result is ignored and the
  // processes not waited for (the launch's after_kill does that).
  std::function<void(pid_t pid)> kill_browser;
  // Opens the browser-level Holder on the endpoint; `setup` bounds the dial. A pool's "full"
  // answer (HTTP 429 or 503) is dialled again until `setup` ends (pool_dial.h).
  std::function<base::Result<std::shared_ptr<hvxclient::Holder>>(const base::Context& setup,
                                                                 const std::string& ws_url)>
      new_holder;
  // Starts the encoder on the frame-record queue (make_encoder.h).
  Encode encode;
  // Optional. Starts the encoder on every browser at once (parallel recording); when set it is
  // used instead of `encode`.
  EncodeOnBrowsers encode_on_browsers;
  // QEL_CONNECT_TIMEOUT: one set-up context, from the first dial on, bounds the dials and the
  // encoder's set-up together; nullopt: no bound but the run's.
  std::optional<base::Clock::duration> setup_timeout;
  std::unique_ptr<ByteSource> input;  // read by the splitter task
  std::shared_ptr<ByteSink> output;   // written by the writer task
  // QEL_FRAME_RATE: the writer task re-times the video's blocks to it; nullopt keeps the
  // recorder's timestamps.
  std::optional<double> frame_rate;
  // The writer task's container writer (QEL_CONTAINER): takes the recorded chunks into the sink
  // at the frame rate, counting each out of the budget as it takes it, closes the signal on every
  // way out and returns the output's failure, if any (a write, or a finish that cannot complete);
  // writeWebMChunks by default.
  std::function<base::Status(OutputQueue& chunks, ByteSink& sink, std::optional<double> frame_rate,
                             base::Signal done, std::shared_ptr<base::ByteBudget> budget)>
      write_chunks = writeWebMChunks;
  // Optional. Bytes waiting for standard output: the encoder counts them in, the writer counts
  // them out as it takes them (or drops them after a failed write) and closes it at its end.
  std::shared_ptr<base::ByteBudget> output_budget;
  // After a failed write, how long the encoder may take to end on its own before the end
  // sequence cuts it short.
  base::Clock::duration failed_write_grace = std::chrono::seconds(2);
  // Optional. Frames read and bytes written are counted here.
  std::shared_ptr<RunStats> stats;
  // Optional. Told why start-up failed, in one phrase: "cannot start the browser: <cause>",
  // "cannot connect to <endpoint without credentials, query or fragment>: <cause>" (in a list of
  // several, "<position> of <count> (<endpoint …>)"; endpoint_name.h) or "cannot set up the
  // recording: <cause>".
  std::function<void(const std::string& reason)> report_startup_failure;
};

// The process's own services: standard input (whose reads `input_stop` ends early, when given),
// standard output and kill(2). The three outside steps are left empty for the caller to fill in.
DriverDeps ProcessDriverDeps(std::shared_ptr<const ReadStop> input_stop = nullptr);

// The driver's task (main). Runs start-up, the main loop and the end sequence. Returns 0 after the
// end sequence, whatever happened during recording; 1 after a failed write of the video (a write,
// or a finish that cannot complete; once the input has ended, without waiting for the encoder),
// with one ERROR line "webm encoder: cannot write the video to <output's Name>: <cause>"; 1 with
// nothing printed when start-up fails (a step missing from `deps` counts as failing). A video
// written whole is ended with the sink's End (a file that held more is cut at its end). Tasks it
// leaves behind (the splitter in a read, the encoder's clean-up) are detached and hold what they
// use, so the process may end while they still run.
int RunDriver(DriverDeps deps);

// How the main loop ended.
enum class PumpEnd {
  kInputEnded,      // the image queue closed and is empty
  kWriteFailed,     // standard output failed; the input was read to its end
  kRecordingEnded,  // the encoder ended its output while images were still coming
};

// The main loop, on the driver's task. Takes images until the image queue is closed and empty,
// drops those whose header probe fails and puts a frame record for each other one on `frames`.
// While `frames` is full it also waits for `done` (the writer has stopped) and `write_failed`.
// Once `write_failed` has fired it closes `frames` and takes the rest of the images to the end of
// the input, dropping them: nothing can be written any more, and the producer must not see its
// pipe close. Once only `done` has fired (the encoder has ended its output) and there is no room,
// it returns at once, leaving the rest of the images untaken. Counts each frame record put, and
// with `write_failed` each image dropped, in `frames_read` when given.
PumpEnd pumpFrames(ImageQueue& images, FrameQueue& frames, const base::Signal& done,
                   const base::Signal& write_failed,
                   std::atomic<std::uint64_t>* frames_read = nullptr);

}  // namespace encoder

#endif  // ENCODER_COMMAND_DRIVER_H_
