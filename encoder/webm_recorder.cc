#include "encoder/webm_recorder.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/byte_budget.h"
#include "base/log/log.h"
#include "base/scope_exit.h"
#include "base/select.h"
#include "base/signal.h"
#include "base/timer.h"
#include "base/wait_group.h"
#include "encoder/base64.h"
#include "encoder/frame_rate.h"
#include "encoder/png_frame_stream.h"
#include "encoder/recorder_script.h"
#include "encoder/webm_message.h"

namespace encoder {
namespace {

using namespace std::chrono_literals;

using PayloadQueue = base::Queue<std::string>;

// How long the stop request may take, and how long the final chunks may take after it.
constexpr auto kStopTimeout = 5s;
constexpr auto kFinalChunksTimeout = 5s;
constexpr auto kCloseTabTimeout = 5s;

// The longer of the two data URL prefixes, "data:image/jpeg;base64,".
constexpr std::size_t kDataURLPrefixMax = 23;

// Whole pixels, the fraction dropped; sizes come from 32-bit PNG headers, anything else is 0.
std::int64_t TruncatePixels(double v) {
  if (!std::isfinite(v) || std::fabs(v) > 1e15) return 0;
  return static_cast<std::int64_t>(v);
}

// Passes on the payload of every call of `binding_name` until the stop signal or the end of the
// subscription. Closes the payload queue, then lowers the task counter.
void listenForBindingCalls(base::Signal stop,
                           std::shared_ptr<hvx::runtime::BindingCalledClient> bindings,
                           std::string binding_name, std::shared_ptr<PayloadQueue> payloads,
                           std::shared_ptr<base::WaitGroup> tasks) {
  base::ScopeExit on_exit;
  on_exit.Defer([&] { tasks->Done(); });
  on_exit.Defer([&] { payloads->Close(); });
  for (;;) {
    if (base::Select(base::Fired(stop), base::Fired(bindings->Ready())) == 0) return;
    auto event = bindings->Recv();  // does not wait: an event is there, or the end
    if (!event) return;
    if (event->name != binding_name) continue;
    // Watching the stop signal here too keeps a listener whose decoder has gone from holding the
    // clean-up up for ever.
    bool delivered = false;
    if (base::Select(base::Fired(stop), base::Put(*payloads, event->payload, &delivered)) == 0 ||
        !delivered) {
      return;
    }
  }
}

// Turns payloads into chunks until the message marked done, the stop signal, or the first payload
// that is not a webmMessage with base64 data. Closes the final-chunks signal, then the output-chunk
// queue, then lowers the task counter.
void decodeChunks(base::Signal stop, std::shared_ptr<PayloadQueue> payloads,
                  std::shared_ptr<ChunkQueue> chunks, base::Signal final_chunks,
                  std::shared_ptr<base::WaitGroup> tasks,
                  std::shared_ptr<base::ByteBudget> output_budget) {
  base::ScopeExit on_exit;
  on_exit.Defer([&] { tasks->Done(); });
  on_exit.Defer([&] { chunks->Close(); });
  on_exit.Defer([&] { final_chunks.Close(); });
  for (;;) {
    std::optional<std::string> payload;
    if (base::Select(base::Fired(stop), base::Take(*payloads, payload)) == 0 || !payload) return;
    auto message = parseWebMMessage(*payload);
    if (!message) return;
    if (!message->Data.empty()) {
      std::string chunk;
      if (!AppendBase64Decoded(message->Data, chunk)) return;
      if (output_budget) output_budget->Add(chunk.size());  // counted out by the writer
      bool delivered = false;
      if (base::Select(base::Fired(stop), base::Put(*chunks, chunk, &delivered)) == 0 ||
          !delivered) {
        return;
      }
    }
    if (message->Done) return;
  }
}

// Asks the page to stop, waits for the final chunks and releases the controller object.
void stopRecording(hvxclient::Holder& page, const std::string& controller,
                   const base::Signal& final_chunks) {
  auto [stop_ctx, cancel_stop] = base::WithTimeout(base::Context::Background(), kStopTimeout);
  hvx::runtime::CallFunctionOnArgs stop;
  stop.functionDeclaration = kStopFunction;
  stop.objectId = controller;
  if (auto stopped = page.Client.Runtime.CallFunctionOn(stop_ctx, stop); !stopped) {
    base::log::Warningf("webm recorder: failed to call stop(): %v", stopped.error().message());
  }
  const base::Signal timeout = base::After(kFinalChunksTimeout);
  if (base::Select(base::Fired(final_chunks), base::Fired(timeout)) == 1) {
    base::log::Warningf("webm recorder: timeout waiting for final chunks");
  }
  (void)page.Client.Runtime.ReleaseObject(base::Context::Background(), controller);
  cancel_stop();
}

}  // namespace

void appendDataURLJSON(std::string_view image, std::string& out) {
  const bool png = image.size() > kPNGSignature.size() && image.starts_with(kPNGSignature);
  const std::string_view prefix = png ? "\"data:image/png;base64," : "\"data:image/jpeg;base64,";
  out.reserve(out.size() + prefix.size() + Base64EncodedSize(image.size()) + 1);
  out.append(prefix);
  AppendBase64(image, out);
  out.push_back('"');
}

void runWebMRecorder(base::Context ctx, std::shared_ptr<hvxclient::Holder> browser,
                     std::string target_id, std::shared_ptr<hvxclient::Holder> page,
                     std::string binding_name, std::shared_ptr<FrameQueue> frames,
                     std::unique_ptr<hvx::runtime::BindingCalledClient> bindings,
                     std::shared_ptr<ChunkQueue> chunks, EncoderOptions options) {
  const base::Signal stop;
  const auto tasks = std::make_shared<base::WaitGroup>();
  const auto payloads = std::make_shared<PayloadQueue>(1);
  const base::Signal final_chunks;

  base::ScopeExit cleanup;
  cleanup.Defer([&] {
    stop.Close();
    tasks->Wait();
    auto [close_ctx, cancel_close] =
        base::WithTimeout(base::Context::Background(), kCloseTabTimeout);
    (void)browser->Client.Target.CloseTarget(close_ctx, target_id);
    (void)page->Close();
    cancel_close();
  });

  std::shared_ptr<hvx::runtime::BindingCalledClient> subscription(std::move(bindings));
  tasks->Add(1);
  std::thread(listenForBindingCalls, stop, subscription, binding_name, payloads, tasks).detach();
  tasks->Add(1);
  std::thread(decodeChunks, stop, payloads, chunks, final_chunks, tasks, options.output_budget)
      .detach();

  std::string controller;
  bool first_frame = true;
  FramePacer pacer(options.frame_rate);
  for (;;) {
    std::optional<ScreencastFrame> frame;
    if (base::Select(base::Done(ctx), base::Take(*frames, frame)) == 0 || !frame) break;
    if (first_frame) {
      auto [init_ctx, cancel_init] = base::WithTimeout(ctx, options.frame_call_timeout);
      auto initialised =
          initRecorderJS(init_ctx, *page, binding_name, TruncatePixels(frame->metadata.deviceWidth),
                         TruncatePixels(frame->metadata.deviceHeight), options);
      cancel_init();
      if (!initialised) {
        base::log::Errorf("webm recorder: failed to init JS recorder: %v",
                          initialised.error().message());
        break;
      }
      controller = std::move(*initialised);
    }
    // While too much output waits for a stalled reader, no frame goes in: the frame-record queue
    // fills and the input is held back. Chunks are still collected meanwhile.
    if (options.output_budget &&
        base::Select(base::Done(ctx), base::Within(*options.output_budget)) == 0) {
      break;
    }
    // Waiting here, before the call, keeps a frame that is not due yet in our hands rather than the
    // page's, and the full frame-record queue holds the producer back while the wait lasts.
    if (!pacer.WaitForNext(ctx)) break;
    // The data URL is written once, straight into the request; addFrame's promise resolves once
    // the page has room for the next frame, which keeps the page's backlog short.
    hvx::runtime::CallFunctionOnArgs call;
    call.functionDeclaration = kAddFrameFunction;
    call.objectId = controller;
    call.arguments.emplace();
    call.arguments->push_back(
        {.value = [&image = frame->data](std::string& out) { appendDataURLJSON(image, out); },
         .size_hint = kDataURLPrefixMax + Base64EncodedSize(frame->data.size()) + 2});
    call.awaitPromise = true;
    auto [call_ctx, cancel_call] = base::WithTimeout(ctx, options.frame_call_timeout);
    auto sent = page->Client.Runtime.CallFunctionOn(call_ctx, call);
    cancel_call();
    if (!sent) {
      base::log::Warningf("webm recorder: failed to send frame: %v", sent.error().message());
      break;
    }
    if (options.stats) options.stats->frames_recorded.fetch_add(1, std::memory_order_relaxed);
    first_frame = false;
  }

  if (pacer.late_frames() > 0) {
    base::log::Warningf(
        "webm recorder: %d of %d frames went out more than a frame late for QEL_FRAME_RATE=%v (up "
        "to %v late): the video lags that rate there",
        pacer.late_frames(), pacer.frames(), *options.frame_rate,
        std::chrono::duration_cast<std::chrono::milliseconds>(pacer.max_lateness()));
  }
  if (!controller.empty()) stopRecording(*page, controller, final_chunks);
}

}  // namespace encoder
