// The recorder script: the JavaScript that does the video coding inside the hidden tab. Evaluated
// once per recording, it draws each frame it is given on a canvas, records the canvas's captured
// stream with the browser's MediaRecorder (VP9, VP8 or AV1 in WebM, recorder_options.h) and sends
// every recorded chunk back through the page binding as a webmMessage (webm_message.h). Its value
// is the controller object, held by its remote object id:
//   addFrame(source, index)  queues one PNG or JPEG frame, a data URL or a frame feed URL with
//                            the frame's index; the returned promise resolves with the page's
//                            status once the page has room for another (call it with
//                            awaitPromise, see kAddFrameFunction)
//   drained()                resolves with the status once every frame added so far is drawn
//   probe(url)               resolves with "" once the frame feed's probe URL answers, else why
//   stop()                   stops the recorder once every frame added so far is in the recorded
//                            stream; returns at once; the message with "done" true follows the
//                            last chunk
//
//   if (auto ok = encoder::checkRecorderMimeType(ctx, page, "video/webm;codecs=vp9"); !ok) …
//   auto controller = encoder::initRecorderJS(ctx, page, "sendWebMChunk", 640, 480, options);
#ifndef ENCODER_PAGE_RECORDER_SCRIPT_H_
#define ENCODER_PAGE_RECORDER_SCRIPT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "encoder/common/recording_types.h"

namespace hvxclient {
class Holder;  // passed by pointer or reference only: no Boost.JSON for includers
}  // namespace hvxclient

namespace encoder {

// Function declarations for Runtime.callFunctionOn on the controller object.
// addFrame's and drained()'s value is the page's status, "<settled>/<failed>/<why>" (see
// parseFrameStatus).
inline constexpr char kAddFrameFunction[] =
    "function(source, index) { return this.addFrame(source, index); }";
inline constexpr char kDrainedFunction[] = "function() { return this.drained(); }";
inline constexpr char kProbeFunction[] = "function(url) { return this.probe(url); }";
inline constexpr char kStopFunction[] = "function() { this.stop(); }";

// Recorder time slice: a chunk comes about once a second while recording.
inline constexpr std::int64_t kChunkIntervalMs = 1000;

// The values the script template inserts, each in place of {{.<field name>}}, as they are.
struct recorderScriptParams {
  std::string BindingName;  // inserted inside a single-quoted script string
  std::int64_t ChunkInterval = kChunkIntervalMs;
  std::int64_t Width = 0;
  std::int64_t Height = 0;
  std::string RecorderOptions{};  // the MediaRecorder's options object, JSON (recorder_options.h)
};

// The page's status after a frame call: the frames before index `settled` are drawn or given up for
// good; `failed_at` is the index of the first feed frame whose fetch failed (-1: none), which the
// page sets aside with every later feed frame, and `failure` says why.
struct FrameStatus {
  std::int64_t settled = 0;
  std::int64_t failed_at = -1;
  std::string failure;
};

// Any thread. Reads "<settled>/<failed_at>/<failure>"; nullopt for anything else.
std::optional<FrameStatus> parseFrameStatus(std::string_view text);

// Any thread. Appends the script rendered with `params` to `out`. The template itself is parsed
// before main runs (a broken template aborts the program), so this fails only if the template
// names a field that the parameters lack.
base::Status renderRecorderScript(const recorderScriptParams& params, std::string& out);

// Set-up. Asks the page whether its MediaRecorder takes `mime_type`, so that a codec the browser
// lacks ends the set-up instead of the recording. Errors: "ask the recorder for <type>: …",
// "recorder type check exception: <description>", "the browser's recorder does not support
// <type>", "unexpected answer to isTypeSupported".
base::Status checkRecorderMimeType(const base::Context& ctx, hvxclient::Holder& page,
                                   std::string_view mime_type);

// Recorder task. Renders the script for a canvas of `width` x `height` sending through
// `binding_name`, with the recorder options of `options` for that size (recorder_options.h),
// evaluates it in the page under `ctx` (no deadline of its own) and returns the controller
// object's id. Errors: "render recorder script: …", "evaluate recorder script: …",
// "recorder script exception: <description, or unknown>", "recorder script did not return
// controller object".
base::Result<std::string> initRecorderJS(const base::Context& ctx, hvxclient::Holder& page,
                                         const std::string& binding_name, std::int64_t width,
                                         std::int64_t height, const EncoderOptions& options);

}  // namespace encoder

#endif  // ENCODER_PAGE_RECORDER_SCRIPT_H_
