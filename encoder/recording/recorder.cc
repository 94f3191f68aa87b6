#include "encoder/recording/recorder.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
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
#include "encoder/common/webcodecs_colour.h"
#include "encoder/input/pixels/raw_frame.h"
#include "encoder/page/codec_script.h"
#include "encoder/page/frame_feed/frame_feed.h"
#include "encoder/page/recorder_script.h"
#include "encoder/recording/chunk_collector.h"
#include "encoder/recording/frame_delivery.h"
#include "encoder/recording/frame_rate.h"
#include "encoder/recording/recorder_choice.h"
#include "encoder/recording/transparency_watch.h"

namespace encoder {
namespace {

using namespace std::chrono_literals;

// How long the stop request may take, and how long the final chunks may take after it.
constexpr auto kStopTimeout = 5s;
constexpr auto kFinalChunksTimeout = 5s;
constexpr auto kCloseTabTimeout = 5s;

// Whole pixels, the fraction dropped; sizes come from 32-bit PNG headers, anything else is 0.
std::int64_t TruncatePixels(double v) {
  if (!std::isfinite(v) || std::fabs(v) > 1e15) return 0;
  return static_cast<std::int64_t>(v);
}

// Asks the page to stop, waits for the final chunks and releases the controller object.
void stopRecording(hvxclient::Holder& page, const std::string& controller,
                   const base::Signal& final_chunks, bool say_failures) {
  auto [stop_ctx, cancel_stop] = base::WithTimeout(base::Context::Background(), kStopTimeout);
  hvx::runtime::CallFunctionOnArgs stop;
  stop.functionDeclaration = kStopFunction;
  stop.objectId = controller;
  if (auto stopped = page.Client.Runtime.CallFunctionOn(stop_ctx, stop); !stopped && say_failures) {
    base::log::Warningf("webm recorder: failed to call stop(): %v", stopped.error().message());
  }
  const base::Signal timeout = base::After(kFinalChunksTimeout);
  if (base::Select(base::Fired(final_chunks), base::Fired(timeout)) == 1 && say_failures) {
    base::log::Warningf("webm recorder: timeout waiting for final chunks");
  }
  (void)page.Client.Runtime.ReleaseObject(base::Context::Background(), controller);
  cancel_stop();
}

// After a recording on the browser's recorder that the automatic choice took and that gave nothing:
// whether the VideoEncoder refuses this size too, so that no route codes the frame.
bool coderRefuses(hvxclient::Holder& page, const EncoderOptions& options, std::int64_t width,
                  std::int64_t height) {
  auto [ask_ctx, cancel_ask] =
      base::WithTimeout(base::Context::Background(), options.frame_call_timeout);
  const bool refused = !checkVideoEncoder(ask_ctx, page, options, width, height);
  cancel_ask();
  return refused;
}

// Our decoder costs more CPU a frame than the browser's: it pays only with cores to spare.
bool decodesHere(const EncoderOptions& options) {
  switch (options.frame_decode) {
    case FrameDecode::kEncoder:
      return true;
    case FrameDecode::kBrowser:
      return options.code_alpha;
    case FrameDecode::kAuto:
      break;
  }
  return options.code_alpha || pixels::UsableCores() >= kCoresToDecodeHere;
}

}  // namespace

void runRecorder(base::Context ctx, std::shared_ptr<hvxclient::Holder> browser,
                 std::string target_id, std::shared_ptr<hvxclient::Holder> page,
                 std::string binding_name, std::shared_ptr<FrameQueue> frames,
                 std::unique_ptr<hvx::runtime::BindingCalledClient> bindings,
                 std::shared_ptr<OutputQueue> chunks, EncoderOptions options,
                 std::unique_ptr<frame_feed::FrameFeed> feed) {
  const base::Signal stop;
  const auto tasks = std::make_shared<base::WaitGroup>();
  const base::Signal final_chunks;
  // Closed when the page reports a broken recording: no frame goes in after it.
  const base::Signal failed;
  bool collecting = false;

  base::ScopeExit cleanup;
  cleanup.Defer([&] {
    stop.Close();
    tasks->Wait();
    if (!collecting) {
      final_chunks.Close();
      chunks->Close();
    }
    auto [close_ctx, cancel_close] =
        base::WithTimeout(base::Context::Background(), kCloseTabTimeout);
    (void)browser->Client.Target.CloseTarget(close_ctx, target_id);
    (void)page->Close();
    cancel_close();
  });

  // Checks the later frames of an opaque stream on the WebCodecs route for transparency, those
  // that are not decoded here anyway; either says the first one, once.
  std::optional<TransparencyWatch> watch;
  const auto transparency_said = std::make_shared<std::atomic<bool>>(false);
  const auto sayTransparency = [transparency_said](std::int64_t n) {
    if (!transparency_said->exchange(true)) SayLaterTransparency(n);
  };
  std::string controller;
  bool first_frame = true;
  bool coder = false;
  std::optional<FramePacer> pacer;
  if (!feed) feed = startFeed(options.frame_route);
  FrameDelivery delivery(*page, std::move(feed), options.frame_call_timeout, options.say_failures,
                         options.frame_window, options.frame_window_bytes, options.feed_probe);
  std::int64_t frame_number = 0;
  std::int64_t first_width = 0;
  std::int64_t first_height = 0;
  std::int64_t first_arrival_us = 0;
  std::int64_t last_timestamp_us = -1;
  for (;;) {
    std::optional<ScreencastFrame> frame;
    // A frame call on its way that failed ends the feeding; the drain below says which.
    const std::size_t got =
        base::Select(base::Done(ctx), base::Fired(failed), base::Fired(delivery.CallFailed()),
                     base::Take(*frames, frame), base::Fired(delivery.DecodedReady()));
    if (got == 4) {
      // A frame decoded in this process is offered while the next one is awaited.
      if (delivery.OfferDecoded(ctx)) continue;
      if (options.stats) options.stats->end_said = true;  // the failed call is logged
      break;
    }
    if (got != 3 || !frame) break;
    // When the frame came to us. (Frames that waited in the queues while the browser started
    // come close together, as the browser's recorder would draw them.)
    const std::int64_t arrival_us =
        std::chrono::duration_cast<std::chrono::microseconds>(base::Clock::now().time_since_epoch())
            .count();
    if (first_frame) {
      first_arrival_us = arrival_us;
      const std::int64_t width = TruncatePixels(frame->metadata.deviceWidth);
      const std::int64_t height = TruncatePixels(frame->metadata.deviceHeight);
      first_width = width;
      first_height = height;
      auto [init_ctx, cancel_init] = base::WithTimeout(ctx, options.frame_call_timeout);
      auto route = ChooseRecorder(init_ctx, *page, options, frame->data, width, height);
      base::Result<std::string> initialised = base::Fail("no recorder chosen");
      if (route) {
        coder = route->recorder == Recorder::kWebCodecs;
        if (route->watch_frames) watch.emplace(sayTransparency);
        options.code_alpha = route->code_alpha;
        std::optional<VideoTrack> track;
        if (coder) {
          track.emplace();
          track->codec = options.codec;
          track->width = width;
          track->height = height;
          // Said on the track from the start: a frame whose layer is missing stays opaque.
          track->alpha = options.code_alpha;
        }
        startChunkCollection(stop, std::move(bindings), binding_name, chunks, final_chunks, tasks,
                             options.output_budget, std::move(track), failed);
        collecting = true;
        initialised = coder ? initCodecJS(init_ctx, *page, binding_name, width, height, options)
                            : initRecorderJS(init_ctx, *page, binding_name, width, height, options);
      } else {
        initialised = base::Fail(route.error());
      }
      cancel_init();
      if (!initialised) {
        if (options.say_failures) {
          base::log::Errorf("webm recorder: failed to init JS recorder: %v",
                            initialised.error().message());
        }
        // After the line: the driver, which may end the process at once, then need not warn.
        if (options.stats) options.stats->end_said = true;
        // A route that settings forced and the page cannot give (the coder refuses this size)
        // is a start-up failure; a script that fails to start stays a failed recording, status
        // 0. A segment's failure is the parallel recording's to handle (it records it again).
        if (!route && options.stats && options.say_failures) options.stats->start_failed = true;
        break;
      }
      controller = std::move(*initialised);
      if (coder) {
        delivery.UseCoder();
        // The page pulling from the feed gets the frames decoded here, converted to I420 at
        // video range (BT.709, VP8 BT.601), where cores are plenty or alpha is coded (the page's
        // own conversion makes no I420A); else, and for far pages and the browser's recorder,
        // the PNGs, which the page converts to the same range.
        if (decodesHere(options)) {
          delivery.DecodeFrames(
              {.workers =
                   options.decode_workers ? options.decode_workers : pixels::DefaultDecodeWorkers(),
               .with_alpha = options.code_alpha,
               .matrix = ConvertsAtBt601(options.codec) ? pixels::YuvMatrix::kBt601
                                                        : pixels::YuvMatrix::kBt709,
               .width = static_cast<std::uint32_t>(std::clamp<std::int64_t>(width, 0, 1 << 16)),
               .height = static_cast<std::uint32_t>(std::clamp<std::int64_t>(height, 0, 1 << 16)),
               .colour_chunks_said = options.stats ? &options.stats->colour_chunks_said : nullptr,
               .transparent = route->watch_frames
                                  ? std::function<void(std::int64_t)>(sayTransparency)
                                  : nullptr});
        }
      }
      // The coder takes each frame's timestamp from us, so nothing needs pacing; the browser's
      // recorder stamps frames as they are drawn.
      pacer.emplace(options.pace_frames && !coder ? options.frame_rate : std::nullopt);
      if (!delivery.Probe(ctx, controller)) break;
    }
    // While too much output waits for a stalled reader, no frame goes in: the frame-record queue
    // fills and the input is held back. Chunks are still collected meanwhile.
    if (options.output_budget && base::Select(base::Done(ctx), base::Fired(delivery.CallFailed()),
                                              base::Within(*options.output_budget)) != 2) {
      break;
    }
    // Waiting here, before the call, keeps a frame that is not due yet in our hands rather than the
    // page's, and the full frame-record queue holds the producer back while the wait lasts.
    if (!pacer->WaitForNext(ctx)) break;
    // With a frame rate frame i is at exactly i / rate; without, at its arrival, which keeps a live
    // producer's timing. Timestamps grow by at least the WebM's 1 ms tick, so no two frames share
    // one.
    std::int64_t timestamp_us =
        options.frame_rate
            ? std::llround(static_cast<double>(frame_number) * 1e6 / *options.frame_rate)
            : arrival_us - first_arrival_us;
    if (last_timestamp_us >= 0 && timestamp_us < last_timestamp_us + 1000) {
      timestamp_us = last_timestamp_us + 1000;
    }
    last_timestamp_us = timestamp_us;
    if (watch && !first_frame && !delivery.Decoding()) watch->Check(frame_number, frame->data);
    ++frame_number;
    if (!delivery.Send(ctx, std::move(frame->data), timestamp_us)) {
      if (options.stats) options.stats->end_said = true;  // the failed call is logged
      break;
    }
    if (options.stats) options.stats->frames_recorded.fetch_add(1, std::memory_order_relaxed);
    first_frame = false;
  }
  if (watch) watch->Finish();
  if (!controller.empty()) (void)delivery.Drain(ctx);
  if (delivery.Failed() && options.stats) options.stats->end_said = true;  // the call is logged
  if (failed.Fired() && options.stats) options.stats->end_said = true;

  if (pacer && pacer->late_frames() > 0) {
    base::log::Warningf(
        "webm recorder: %d of %d frames went out more than a frame late for QEL_FRAME_RATE=%v (up "
        "to %v late): the video lags that rate there",
        pacer->late_frames(), pacer->frames(), *options.frame_rate,
        std::chrono::duration_cast<std::chrono::milliseconds>(pacer->max_lateness()));
  }
  if (!controller.empty()) stopRecording(*page, controller, final_chunks, options.say_failures);
  // The browser's recorder says why it gave nothing (a warning or a failure from the page); the
  // driver makes the run's status of it once the writer has ended with nothing written. A page
  // that went away (a failed frame call) is not asked: it answers nothing about its coder.
  if (!controller.empty() && !coder && options.recorder == Recorder::kAuto && options.stats &&
      options.say_failures && !delivery.Failed() && options.stats->output_bytes == 0 &&
      coderRefuses(*page, options, first_width, first_height)) {
    options.stats->no_route_codes = true;
  }
}

}  // namespace encoder
