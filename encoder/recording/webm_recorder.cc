#include "encoder/recording/webm_recorder.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <deque>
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
#include "encoder/input/png_signature.h"
#include "encoder/page/base64.h"
#include "encoder/page/codec_script.h"
#include "encoder/page/frame_feed/frame_feed.h"
#include "encoder/page/recorder_script.h"
#include "encoder/recording/chunk_collector.h"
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
// Frames kept for a resend on the feed route: well above the few the page holds at once.
constexpr std::size_t kMaxKeptFrames = 32;
// The page gives up on the feed's probe after 2 s; this bounds the call around it.
constexpr auto kProbeCallTimeout = 5s;

// The longer of the two data URL prefixes, "data:image/jpeg;base64,".
constexpr std::size_t kDataURLPrefixMax = 23;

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

// Hands the frames to the page's addFrame, as data URLs, or as frame feed URLs while the feed
// works. A feed frame is kept (shared with the feed, not copied) until the page says it is done
// with it, so that a failed fetch can be sent again as a data URL: the page sets the failed frame
// and every later feed frame aside, in order, and the status of the next call says so. Only the
// few frames the page holds at once are kept.
class FrameDelivery {
 public:
  // A frame call with no reply within `call_timeout` fails like any other.
  FrameDelivery(hvxclient::Holder& page, std::unique_ptr<frame_feed::FrameFeed> feed,
                base::Clock::duration call_timeout, bool say_failures)
      : page_(page),
        feed_(std::move(feed)),
        call_timeout_(call_timeout),
        say_failures_(say_failures) {}

  // Checks, before the first frame, that the page reaches the feed; else drops the feed with one
  // warning. False when `ctx` ended.
  bool Probe(const base::Context& ctx, const std::string& controller) {
    controller_ = controller;
    if (!feed_) return true;
    auto [probe_ctx, cancel] = base::WithTimeout(ctx, kProbeCallTimeout);
    hvx::runtime::CallFunctionOnArgs call;
    call.functionDeclaration = kProbeFunction;
    call.objectId = controller_;
    call.arguments.emplace();
    const std::string url = feed_->ProbeURL();
    call.arguments->push_back({.value = [&url](std::string& out) { appendURLJSON(url, out); },
                               .size_hint = url.size() + 2});
    call.awaitPromise = true;
    auto reply = page_.Client.Runtime.CallFunctionOn(probe_ctx, call);
    cancel();
    std::string why;
    if (!reply) {
      if (ctx.IsDone()) return false;
      // A lost connection is no fault of the feed: the next call ends the recording with the
      // loss, which is said (or, for a segment, handled) there.
      if (reply.error().Is(base::ErrorCode::kClosed)) return true;
      why = reply.error().message();
    } else if (reply->exceptionDetails) {
      why = "the probe threw";
    } else if (!reply->result.value.is_string()) {
      why = "the page gave no answer";
    } else {
      why = std::string(reply->result.value.as_string());
    }
    if (!why.empty()) {
      base::log::Warningf(
          "webm recorder: the page cannot reach the frame feed (%v): frames go as data URLs",
          feed_->Redact(why));
      feed_.reset();
    }
    return true;
  }

  // The page codes with WebCodecs: addFrame takes each frame's timestamp too.
  void UseCoder() { coder_ = true; }

  // Hands frame `image` to the page, to be at `timestamp_us` where the page says when frames are;
  // false after a failed call (logged).
  bool Send(const base::Context& ctx, std::string image, std::int64_t timestamp_us = 0) {
    const std::int64_t index = next_index_++;
    if (!feed_) return Call(ctx, image, std::nullopt, timestamp_us);
    auto shared = std::make_shared<const std::string>(std::move(image));
    feed_->Offer(static_cast<std::uint64_t>(index), shared);
    kept_.push_back({index, shared, timestamp_us});
    // The page holds a handful of frames at once; a page that never says it is done with any (not
    // the recorder script) must not make us keep them all.
    while (kept_.size() > kMaxKeptFrames) {
      feed_->Withdraw(static_cast<std::uint64_t>(kept_.front().index));
      kept_.pop_front();
    }
    return Call(ctx, *shared, index, timestamp_us);
  }

  // Waits for the page to be done with the feed's frames and sends any it set aside again; false
  // after a failed call (logged).
  bool Drain(const base::Context& ctx) {
    if (!feed_ || kept_.empty()) return true;
    hvx::runtime::CallFunctionOnArgs call;
    call.functionDeclaration = kDrainedFunction;
    const auto status = CallController(ctx, call);
    return status && Settle(ctx, *status);
  }

 private:
  struct Kept {
    std::int64_t index;
    std::shared_ptr<const std::string> image;
    std::int64_t timestamp_us = 0;
  };

  // One call of a controller function awaiting its promise, bounded by the frame-call timeout;
  // the value it resolves with, or nullopt after a failure (logged).
  std::optional<boost::json::value> CallController(const base::Context& ctx,
                                                   hvx::runtime::CallFunctionOnArgs& call) {
    call.objectId = controller_;
    call.awaitPromise = true;
    auto [call_ctx, cancel_call] = base::WithTimeout(ctx, call_timeout_);
    auto reply = page_.Client.Runtime.CallFunctionOn(call_ctx, call);
    cancel_call();
    if (!reply) {
      if (say_failures_) {
        base::log::Warningf("webm recorder: failed to send frame: %v", reply.error().message());
      }
      return std::nullopt;
    }
    return std::move(reply->result.value);
  }

  static void appendURLJSON(const std::string& url, std::string& out) {
    out.push_back('"');
    out.append(url);  // "http://127.0.0.1:<port>/<hex>/…" needs no escapes
    out.push_back('"');
  }

  // One addFrame call: a feed URL while the feed is on and `index` is given, else a data URL.
  bool Call(const base::Context& ctx, const std::string& image, std::optional<std::int64_t> index,
            std::int64_t timestamp_us) {
    // The data URL is written once, straight into the request; addFrame's promise resolves once
    // the page has room for the next frame, which keeps the page's backlog short.
    hvx::runtime::CallFunctionOnArgs call;
    call.functionDeclaration = coder_ ? kCodecAddFrameFunction : kAddFrameFunction;
    call.arguments.emplace();
    std::string url;
    if (feed_ && index) {
      url = feed_->FrameURL(static_cast<std::uint64_t>(*index));
      call.arguments->push_back({.value = [&url](std::string& out) { appendURLJSON(url, out); },
                                 .size_hint = url.size() + 2});
    } else {
      call.arguments->push_back(
          {.value = [&image](std::string& out) { appendDataURLJSON(image, out); },
           .size_hint = kDataURLPrefixMax + Base64EncodedSize(image.size()) + 2});
    }
    if (index || coder_) {
      call.arguments->push_back({.value =
                                     [index](std::string& out) {
                                       out.append(index ? std::to_string(*index)
                                                        : std::string("null"));
                                     },
                                 .size_hint = 20});
    }
    if (coder_) {
      call.arguments->push_back(
          {.value = [timestamp_us](std::string& out) { out.append(std::to_string(timestamp_us)); },
           .size_hint = 20});
    }
    const auto status = CallController(ctx, call);
    if (!status) return false;
    return !feed_ || Settle(ctx, *status);
  }

  // Lets go of the frames the page is done with; after a failed fetch, turns the feed off and
  // sends the frames set aside again, in order, as data URLs.
  bool Settle(const base::Context& ctx, const boost::json::value& value) {
    const auto status =
        value.is_string() ? parseFrameStatus(value.as_string()) : std::optional<FrameStatus>();
    if (!status) return true;  // an older or stand-in page: nothing to learn
    while (!kept_.empty() && kept_.front().index < status->settled) {
      feed_->Withdraw(static_cast<std::uint64_t>(kept_.front().index));
      kept_.pop_front();
    }
    if (status->failed_at < 0) return true;
    base::log::Warningf(
        "webm recorder: the page failed to fetch frame %d from the frame feed (%v): it and the "
        "rest go as data URLs",
        status->failed_at, feed_->Redact(status->failure));
    feed_.reset();  // closes the listener
    std::deque<Kept> again = std::move(kept_);
    kept_.clear();
    for (const Kept& frame : again) {
      if (frame.index < status->failed_at) continue;
      if (!Call(ctx, *frame.image, frame.index, frame.timestamp_us)) return false;
    }
    return true;
  }

  hvxclient::Holder& page_;
  std::unique_ptr<frame_feed::FrameFeed> feed_;  // null: data URLs
  base::Clock::duration call_timeout_;
  bool say_failures_;
  std::string controller_;
  std::int64_t next_index_ = 0;
  bool coder_ = false;
  std::deque<Kept> kept_;  // the feed frames the page is not yet done with, oldest first
};

// The frame feed for a recording that uses it, or null (with a warning if it cannot start).
std::unique_ptr<frame_feed::FrameFeed> startFeed(FrameRoute route) {
  if (route != FrameRoute::kHttp) return nullptr;
  auto feed = frame_feed::FrameFeed::Start();
  if (!feed) {
    base::log::Warningf("webm recorder: cannot start the frame feed (%v): frames go as data URLs",
                        feed.error().message());
    return nullptr;
  }
  return std::move(*feed);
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
                     std::shared_ptr<ChunkQueue> chunks, EncoderOptions options,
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

  // Checks the later frames of an opaque stream on the WebCodecs route for transparency.
  std::optional<TransparencyWatch> watch;
  std::string controller;
  bool first_frame = true;
  bool coder = false;
  std::optional<FramePacer> pacer;
  if (!feed) feed = startFeed(options.frame_route);
  FrameDelivery delivery(*page, std::move(feed), options.frame_call_timeout, options.say_failures);
  std::int64_t frame_number = 0;
  std::int64_t first_arrival_us = 0;
  std::int64_t last_timestamp_us = -1;
  for (;;) {
    std::optional<ScreencastFrame> frame;
    if (base::Select(base::Done(ctx), base::Fired(failed), base::Take(*frames, frame)) != 2 ||
        !frame) {
      break;
    }
    // When the frame came to us. (Frames that waited in the queues while the browser started
    // come close together, as the browser's recorder would draw them.)
    const std::int64_t arrival_us =
        std::chrono::duration_cast<std::chrono::microseconds>(base::Clock::now().time_since_epoch())
            .count();
    if (first_frame) {
      first_arrival_us = arrival_us;
      const std::int64_t width = TruncatePixels(frame->metadata.deviceWidth);
      const std::int64_t height = TruncatePixels(frame->metadata.deviceHeight);
      auto [init_ctx, cancel_init] = base::WithTimeout(ctx, options.frame_call_timeout);
      auto route = ChooseRecorder(init_ctx, *page, options, frame->data, width, height);
      base::Result<std::string> initialised = base::Fail("no recorder chosen");
      if (route) {
        coder = route->recorder == Recorder::kWebCodecs;
        if (route->watch_frames) watch.emplace(SayLaterTransparency);
        std::optional<VideoTrack> track;
        if (coder) {
          track.emplace();
          track->codec = options.codec;
          track->width = width;
          track->height = height;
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
      if (coder) delivery.UseCoder();
      // The coder takes each frame's timestamp from us, so nothing needs pacing; the browser's
      // recorder stamps frames as they are drawn.
      pacer.emplace(options.pace_frames && !coder ? options.frame_rate : std::nullopt);
      if (!delivery.Probe(ctx, controller)) break;
    }
    // While too much output waits for a stalled reader, no frame goes in: the frame-record queue
    // fills and the input is held back. Chunks are still collected meanwhile.
    if (options.output_budget &&
        base::Select(base::Done(ctx), base::Within(*options.output_budget)) == 0) {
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
    if (watch && !first_frame) watch->Check(frame_number, frame->data);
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
  if (failed.Fired() && options.stats) options.stats->end_said = true;

  if (pacer && pacer->late_frames() > 0) {
    base::log::Warningf(
        "webm recorder: %d of %d frames went out more than a frame late for QEL_FRAME_RATE=%v (up "
        "to %v late): the video lags that rate there",
        pacer->late_frames(), pacer->frames(), *options.frame_rate,
        std::chrono::duration_cast<std::chrono::milliseconds>(pacer->max_lateness()));
  }
  if (!controller.empty()) stopRecording(*page, controller, final_chunks, options.say_failures);
}

}  // namespace encoder
