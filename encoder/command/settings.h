// The command's own settings: every QEL_ variable, read from the
// environment once at start-up, before any browser starts, checked, and handed down as one record.
// Unset or empty means the default; a bad value is an error naming the variable, its value and why,
// and ends start-up with status 1.
//
//   auto settings = encoder::settingsFromEnv();
//   if (!settings) { base::log::Errorf("qel_encoder: %v", settings.error()); return 1; }
//   encoder::EncoderOptions options = settings->recording;
#ifndef ENCODER_COMMAND_SETTINGS_H_
#define ENCODER_COMMAND_SETTINGS_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "encoder/common/choices.h"
#include "encoder/common/recording_types.h"
#include "encoder/launch/private_browser.h"

namespace encoder {

// QEL_PROGRESS: the progress line on standard error.
enum class Progress {
  kAuto,  // only when standard error is a terminal
  kOff,   // "0"
  kOn,    // "1": also when standard error is not a terminal
};

inline constexpr std::chrono::seconds kDefaultConnectTimeout{30};

struct Settings {
  // QEL_BROWSER_WS_URL: the DevTools endpoints of running browsers, separated by white space in
  // the variable; empty: start a private browser. One is taken as it is (its dial checks it);
  // each of several must be a ws:// or wss:// URL.
  std::vector<std::string> browser_endpoints;
  // What the recording is asked for, handed to the encoder as it is (recording_types.h):
  // QEL_FRAME_RATE (frame_rate), QEL_FRAME_FEED (frame_route), QEL_FRAME_DECODE (frame_decode),
  // QEL_VIDEO_BITRATE (video_bitrate), QEL_KEYFRAME_INTERVAL (keyframe_interval), QEL_CODEC (codec)
  // and QEL_BROWSER_SESSIONS (browser_sessions). The options a run fills in itself (its budget,
  // counters and set-up deadline) are left at their defaults here.
  EncoderOptions recording;
  // QEL_CONTAINER: WebM or MP4; H.264 only in MP4, VP8 only in WebM.
  Container container = Container::kWebM;
  // QEL_CONNECT_TIMEOUT: bound on the WebSocket handshakes and every set-up call up to the first
  // frame, all together.
  std::chrono::nanoseconds connect_timeout = kDefaultConnectTimeout;
  Progress progress = Progress::kAuto;
  // QEL_VERBOSE: the one line about the start (why it failed, another profile taken) also when
  // standard error is not a terminal; "0" or unset: at a terminal only.
  bool verbose = false;
  // QEL_PARALLEL: recorders at once (1: one tab, as without it). More than 1 needs a frame rate.
  std::int64_t parallel = 1;
  // QEL_SEGMENT_FRAMES: frames per segment with parallel > 1; nullopt: the default length.
  std::optional<std::int64_t> segment_frames;
  // QEL_BROWSER_TRANSPORT: how a private browser is spoken to; no meaning with QEL_BROWSER_WS_URL.
  BrowserTransport browser_transport = BrowserTransport::kPipe;
  // QEL_PARALLEL_MEMORY_MB: MiB of frames and recordings that parallel recording holds at once;
  // nullopt: the default (parallel_encoder.h).
  std::optional<std::int64_t> parallel_memory_mib;
};

// The variables' names, for messages and tests.
inline constexpr char kFrameRateVariable[] = "QEL_FRAME_RATE";
inline constexpr char kBrowserWSURLVariable[] = "QEL_BROWSER_WS_URL";
inline constexpr char kFrameFeedVariable[] = "QEL_FRAME_FEED";
inline constexpr char kFrameDecodeVariable[] = "QEL_FRAME_DECODE";
inline constexpr char kVideoBitrateVariable[] = "QEL_VIDEO_BITRATE";
inline constexpr char kKeyframeIntervalVariable[] = "QEL_KEYFRAME_INTERVAL";
inline constexpr char kCodecVariable[] = "QEL_CODEC";
inline constexpr char kContainerVariable[] = "QEL_CONTAINER";
inline constexpr char kBrowserSessionsVariable[] = "QEL_BROWSER_SESSIONS";
inline constexpr char kConnectTimeoutVariable[] = "QEL_CONNECT_TIMEOUT";
inline constexpr char kProgressVariable[] = "QEL_PROGRESS";
inline constexpr char kVerboseVariable[] = "QEL_VERBOSE";
inline constexpr char kParallelVariable[] = "QEL_PARALLEL";
inline constexpr char kSegmentFramesVariable[] = "QEL_SEGMENT_FRAMES";
inline constexpr char kBrowserTransportVariable[] = "QEL_BROWSER_TRANSPORT";
inline constexpr char kParallelMemoryVariable[] = "QEL_PARALLEL_MEMORY_MB";
inline constexpr char kRecorderVariable[] = "QEL_RECORDER";
inline constexpr char kQualityVariable[] = "QEL_QUALITY";

using GetEnv = std::function<std::optional<std::string>(const char* name)>;

// Any thread. The rate, in frames per second, that a value of QEL_FRAME_RATE asks for: nullopt
// when it is unset or empty (frames go as they come), else a positive finite decimal number such
// as "30" or "29.97", with nothing around it. Errors name the variable and the value:
// `QEL_FRAME_RATE="30fps": not a positive number of frames per second`, or "... not a finite
// number of frames per second" for "inf" and for numbers too large for a double.
base::Result<std::optional<double>> parseFrameRate(std::optional<std::string_view> value);

// Any thread. Reads and checks every setting through `get_env`. The first bad variable, in the
// order of the record, decides the error: `QEL_CODEC="h265": not one of vp9, vp8, av1, h264`.
base::Result<Settings> parseSettings(const GetEnv& get_env);

// parseSettings of the process's environment. Call it from the driver's task, at start-up.
base::Result<Settings> settingsFromEnv();

}  // namespace encoder

#endif  // ENCODER_COMMAND_SETTINGS_H_
