// The recorder task of a recording: it feeds the frame records into the hidden tab's recorder
// script (recorder_script.h) one at a time, through the frame feed (frame_feed/frame_feed.h) or as
// data URLs, while the chunk collection (chunk_collector.h) turns the page's binding calls into
// output chunks on the output-chunk queue. At the end of the frames the task asks the page to stop,
// waits up to 5 s for the final chunks, releases the controller object, stops the collectors,
// closes the tab and closes the page connection.
//
//   std::thread(runRecorder, ctx, browser, target_id, page, "sendWebMChunk", frames,
//               std::move(bindings), chunks, encoder::EncoderOptions{}).detach();
#ifndef ENCODER_RECORDING_RECORDER_H_
#define ENCODER_RECORDING_RECORDER_H_

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "browser/browserabstractions/hvx_client/holder.h"
#include "browser/hvx/runtime.h"
#include "encoder/common/recording_types.h"
#include "encoder/page/frame_feed/frame_feed.h"

namespace encoder {

// The recorder task's body; runs on the calling thread and returns once its clean-up has run.
// Takes frame records from `frames` until it is closed or `ctx` is cancelled; on the first it
// evaluates the recorder script with that record's size, truncated to whole pixels. With
// `options.frame_rate` it hands frame i to the page no sooner than i / rate after the first (the
// wait ends early when `ctx` does); with `options.output_budget` it counts every chunk in and
// takes no frame while the budget is full. With `options.frame_route` kHttp it serves the frames on
// a frame feed of its own, which the page probes before the first frame, and falls back to data
// URLs for the rest of the run if the feed cannot start, the probe fails or a fetch fails. Owns
// `page` (closes it), the tab `target_id` (closes it through `browser`, which stays the caller's),
// `bindings` and the producing side of `chunks` (closes it). Failures are logged, never returned:
// "webm recorder: failed to init JS recorder: %v" (ERROR), "webm recorder: failed to send frame:
// frame %d: %v" (also when a frame call has no reply within `options.frame_call_timeout`: "context
// deadline exceeded"; frame calls go in a window, frame_delivery.h, and the first failure is said),
// "webm recorder: failed to call stop(): %v", "webm recorder: timeout waiting for final chunks",
// with a frame rate, once at the end, "webm recorder: %d of %d frames went out more than a frame
// late for QEL_FRAME_RATE=%v (up to %v late): the video lags that rate there", and on the feed
// route "webm recorder: cannot start the frame feed (%v): frames go as data URLs", "webm recorder:
// the page cannot reach the frame feed (%v): frames go as data URLs", "webm recorder: the page
// failed to fetch frame %d from the frame feed (%v): it and the rest go as data URLs" (WARNING). On
// the first frame it chooses the coder (recorder_choice.h): with WebCodecs the page takes each
// frame's timestamp from us (frame i at i / rate with a frame rate, which then paces nothing; else
// its arrival) and the chunks are muxed here (chunk_collector.h). `feed`, when given, is the frame
// feed the tab's page already came from (secure_page.h); else one is started for kHttp. A failure
// the page reports ends the feeding, as a failed frame call does.
void runRecorder(base::Context ctx, std::shared_ptr<hvxclient::Holder> browser,
                 std::string target_id, std::shared_ptr<hvxclient::Holder> page,
                 std::string binding_name, std::shared_ptr<FrameQueue> frames,
                 std::unique_ptr<hvx::runtime::BindingCalledClient> bindings,
                 std::shared_ptr<OutputQueue> chunks, EncoderOptions options = {},
                 std::unique_ptr<frame_feed::FrameFeed> feed = nullptr);

}  // namespace encoder

#endif  // ENCODER_RECORDING_RECORDER_H_
