// The coder script: the JavaScript that codes the frames in the hidden tab with the browser's
// VideoEncoder (WebCodecs) and sends every coded chunk back through the page binding as a coded
// chunk message (coded_chunk_message.h); our own muxer puts them in a container. Its controller
// object has the recorder script's operations (recorder_script.h), and addFrame takes a third
// argument, the frame's timestamp in microseconds:
//   addFrame(source, index, timestamp_us)   queues one frame; resolves with the page's status once
//                                           the page has room for another (kCodecAddFrameFunction)
//   pull(prefix, ahead)                     the page fetches the frames itself (kPullFunction)
//   stop()                                  flushes the coder once every frame added is coded,
//                                           then sends {"done": true}
// The page must be a secure context (secure_page.h): VideoEncoder exists only there.
//
//   if (auto ok = encoder::checkVideoEncoder(ctx, page, options, 1280, 720); !ok) …
//   auto controller = encoder::initCodecJS(ctx, page, "sendWebMChunk", 1280, 720, options);
#ifndef ENCODER_PAGE_CODEC_SCRIPT_H_
#define ENCODER_PAGE_CODEC_SCRIPT_H_

#include <cstdint>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "encoder/common/recording_types.h"

namespace hvxclient {
class Holder;  // passed by reference only: no Boost.JSON for includers
}  // namespace hvxclient

namespace encoder {

extern const char kCodecScriptText[];

inline constexpr char kCodecAddFrameFunction[] =
    "function(source, index, timestamp) { return this.addFrame(source, index, timestamp); }";
// Pulls the frames from the frame feed (prefix: FrameFeed::FrameURLPrefix), `ahead` at most
// asked for at once; resolves with the page's status once every frame is taken (the feed said
// "end") or a fetch failed (the rest then come by addFrame, as data URLs).
inline constexpr char kPullFunction[] =
    "function(prefix, ahead) { return this.pull(prefix, ahead); }";

// Without QEL_KEYFRAME_INTERVAL a key frame comes at least this often: players seek to key frames,
// and every Cluster, which starts at one, stays far inside its 32.767 s of relative timestamps.
inline constexpr double kDefaultKeyFrameSeconds = 5;

// The values the template inserts, each in place of {{.<field name>}}, as they are.
struct codecScriptParams {
  std::string BindingName;
  std::string EncoderConfig;  // JSON
  std::string EncodeOptions;  // JSON
  std::string KeyFrames;      // JSON
  // "true": a second coder codes each frame's alpha, sent with its colour chunk.
  std::string CodesAlpha = "false";
  // The matrix of the frames' conversion to video range, a JS string of VideoColorSpace's names:
  // 'bt709', or 'smpte170m' (BT.601) where ConvertsAtBt601.
  std::string FrameMatrix = "'bt709'";
};

// Any thread. The codec string the coder is configured with: "vp09.00.10.08", "vp8",
// "av01.0.08M.08"; for H.264 the one for 1920x1080 (avcCodecString).
std::string codecString(Codec codec);

// Any thread. The H.264 codec string for `width` x `height` at `frame_rate` (30 without one):
// Constrained Baseline at the lowest level from 4.0 that holds the size and rate, "avc1.42E028" up
// to 1920x1080 at 30 frames/s.
std::string avcCodecString(std::int64_t width, std::int64_t height,
                           std::optional<double> frame_rate);

// Any thread. The VideoEncoder's configuration for `width` x `height`: the codec, the size, and
// the bitrate (the asked one, or the default for the size), or the quantizer mode with
// `options.quality`.
std::string videoEncoderConfigJSON(const EncoderOptions& options, std::int64_t width,
                                   std::int64_t height);

// Any thread. What every encode() call adds to its options: the quantizer, or nothing.
std::string encodeOptionsJSON(const EncoderOptions& options);

// Any thread. Where key frames fall: {"frames": n} with a frame rate (every round(interval x
// rate)th frame), else {"us": n} (the first frame at least the interval after the last key frame);
// the interval is QEL_KEYFRAME_INTERVAL's or kDefaultKeyFrameSeconds.
std::string keyFramesJSON(const EncoderOptions& options);

// Any thread. Renders the coder script with `params` into `out`.
base::Status renderCodecScript(const codecScriptParams& params, std::string& out);

// Set-up or recorder task. Asks the page whether its VideoEncoder takes the configuration for
// `width` x `height`. Errors: "ask the page for its VideoEncoder: …", "the page has no VideoEncoder
// (not a secure context, or a browser without WebCodecs)", "the browser's VideoEncoder does not
// take <codec> at <w>x<h>…".
base::Status checkVideoEncoder(const base::Context& ctx, hvxclient::Holder& page,
                               const EncoderOptions& options, std::int64_t width,
                               std::int64_t height);

// Recorder task. Renders the script for `width` x `height` sending through `binding_name`,
// evaluates it under `ctx` and returns the controller object's id. Errors: "render coder script:
// …", "evaluate coder script: …", "coder script exception: <description, or unknown>", "coder
// script did not return controller object".
base::Result<std::string> initCodecJS(const base::Context& ctx, hvxclient::Holder& page,
                                      const std::string& binding_name, std::int64_t width,
                                      std::int64_t height, const EncoderOptions& options);

}  // namespace encoder

#endif  // ENCODER_PAGE_CODEC_SCRIPT_H_
