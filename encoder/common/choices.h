// The choices that the settings name and the stages below the command act on: the frame route,
// the codec, how page commands reach the tab, and the bitrate range every codec takes. They sit
// here, below the settings, so that the page and the recording need not include the command.
#ifndef ENCODER_COMMON_CHOICES_H_
#define ENCODER_COMMON_CHOICES_H_

#include <cstdint>
#include <string_view>

namespace encoder {

// QEL_FRAME_FEED: the route frames take into the page.
enum class FrameRoute {
  kAuto,      // the loopback HTTP feed for a browser on this host, else DevTools
  kDevTools,  // "devtools": data URLs over the DevTools connection
  kHttp,      // "http": the loopback HTTP feed, whatever the browser's host
};

// QEL_FRAME_DECODE: where the PNGs are decoded when the page's coder pulls them from the frame
// feed. Our process decodes on several cores with the system's zlib, which costs more CPU a frame
// than the browser's own decoder: it pays only where cores are plenty.
enum class FrameDecode {
  kAuto,     // here with kCoresToDecodeHere usable cores or more, or when alpha is coded
  kEncoder,  // "encoder": our process, on a pool of threads
  kBrowser,  // "browser": the page, which converts to the same video range itself
};
inline constexpr unsigned kCoresToDecodeHere = 12;

// QEL_CODEC: the video codec. VP8 goes only into WebM, H.264 only into MP4 (QEL_CONTAINER).
enum class Codec { kVP9, kVP8, kAV1, kH264 };

// QEL_CONTAINER: the file format of the output.
enum class Container {
  kWebM,  // "webm", the default
  kMp4,   // "mp4": needs a coder in the page (WebCodecs), not the recorder
};

// QEL_RECORDER: what codes the frames in the page.
enum class Recorder {
  kAuto,           // WebCodecs where the tab has it for the codec and size, else MediaRecorder
  kWebCodecs,      // "webcodecs": a VideoEncoder per recording, our own muxer
  kMediaRecorder,  // "mediarecorder": the browser's recorder on a canvas stream
};

// QEL_BROWSER_SESSIONS: how page commands reach the hidden tab.
enum class BrowserSessions {
  kAuto,     // the page endpoint first, then a session on the browser connection
  kPage,     // "page": the page endpoint only
  kFlatten,  // "flatten": a session on the browser connection only
};

// The range of QEL_VIDEO_BITRATE that every codec of the browser's recorder takes, measured on
// Chromium 156: above 2147483647 it clamps (and a value from 2^32 up wraps around on its way into
// the page), AV1 records nothing above 2000M (its encoder's limit), VP8 nothing below 4k. 75k is
// the smallest video bitrate the browser allots by itself; below it the output no longer shrinks.
inline constexpr std::int64_t kMinVideoBitrate = 75'000;
inline constexpr std::int64_t kMaxVideoBitrate = 2'000'000'000;

// The MediaRecorder MIME type of a codec: "video/webm;codecs=vp9" and so on; H.264, which the
// recorder never gets here, has its MP4 type.
std::string_view codecMimeType(Codec codec);

}  // namespace encoder

#endif  // ENCODER_COMMON_CHOICES_H_
