// The command driver: picks the browsers (those named by QEL_BROWSER_WS_URL, or a private
// headless one), opens their browser-level connections, wires standard input through the splitter
// and the encoder to standard output, orders the shutdown and owns the exit status. Its three
// outside steps (launching a browser, opening a Holder, starting the encoder) and its process
// services come in a DriverDeps, so that main wires the real ones and tests wire stand-ins.
//
//   encoder::DriverDeps deps = encoder::ProcessDriverDeps();
//   deps.launch_private_browser = encoder::launchPrivateHeadlessOrvane;
//   deps.new_holder = [](const auto& ctx, const auto& url) {
//     return hvxclient::NewHolder(ctx, url);
//   };
//   deps.encode = [](auto&&... args) { return encoder::EncodeWebM(args...); };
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
#include "encoder/input/byte_source.h"
#include "encoder/output/chunk_writer.h"
#include "encoder/input/png_frame_stream.h"
#include "encoder/launch/private_browser.h"
#include "encoder/common/recording_types.h"
#include "encoder/common/run_stats.h"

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

struct DriverDeps {
  // Reads an environment variable; nullopt when it is unset.
  std::function<std::optional<std::string>(const char* name)> get_env;
  // The endpoints of running browsers (QEL_BROWSER_WS_URL, read by the settings); empty: start a
  // private one. Each is dialled at start-up, in order.
  std::vector<std::string> browser_endpoints;
  // Starts a private headless browser (used only when browser_endpoints is empty).
  std::function<base::Result<PrivateBrowser>()> launch_private_browser;
  // Sends SIGKILL to the private browser; the result is ignored and the process not waited for.
  std::function<void(pid_t pid)> kill_browser;
  // Opens the browser-level Holder on the endpoint.
  std::function<base::Result<std::shared_ptr<hvxclient::Holder>>(const base::Context& ctx,
                                                                 const std::string& ws_url)>
      new_holder;
  // Starts the encoder on the frame-record queue; shaped like EncodeWebM.
  std::function<base::Result<std::shared_ptr<ChunkQueue>>(
      const base::Context& ctx, std::shared_ptr<hvxclient::Holder> browser,
      const std::string& browser_ws_url, std::shared_ptr<FrameQueue> frames)>
      encode;
  // Optional. Starts the encoder on every browser at once (parallel recording); when set it is
  // used instead of `encode`, with the browsers in the order of their endpoints.
  std::function<base::Result<std::shared_ptr<ChunkQueue>>(
      const base::Context& ctx, std::vector<ConnectedBrowser> browsers,
      std::shared_ptr<FrameQueue> frames)>
      encode_on_browsers;
  std::unique_ptr<ByteSource> input;  // read by the splitter task
  std::shared_ptr<ByteSink> output;   // written by the writer task
  // QEL_FRAME_RATE: the writer task re-times the video's blocks to it; nullopt keeps the
  // recorder's timestamps.
  std::optional<double> frame_rate;
  // Optional. Bytes waiting for standard output: the encoder counts them in, the writer counts
  // them out as it writes (or drops them after a failed write) and closes it at its end.
  std::shared_ptr<base::ByteBudget> output_budget;
  // Optional. Frames read and bytes written are counted here.
  std::shared_ptr<RunStats> stats;
  // Optional. Told why start-up failed, in one phrase: "cannot start the browser: <cause>",
  // "cannot connect to <endpoint without credentials, query or fragment>: <cause>" or "cannot set
  // up the recording: <cause>".
  std::function<void(const std::string& reason)> report_startup_failure;
};

// An endpoint as it may be shown: without user name, password, query and fragment, which may
// carry secrets.
std::string endpointForDisplay(std::string_view url);

// The process's own services: the environment, standard input, standard output and kill(2). The
// three outside steps are left empty for the caller to fill in.
DriverDeps ProcessDriverDeps();

// The driver's task (main). Runs start-up, the main loop and the end sequence. Returns 0 after the
// end sequence, whatever happened during recording (after a failed write, once the input has
// ended, without waiting for the encoder), and 1 with nothing printed when start-up
// fails (a step missing from `deps` counts as failing). Tasks it leaves behind (the splitter in a
// read, the encoder's clean-up) are detached and hold what they use, so the process may end
// while they still run.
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
