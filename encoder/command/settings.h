// The command's own settings: every QEL_ variable beyond the browser endpoint, read from the
// environment once at start-up, before any browser starts, checked, and handed down as one record.
// Unset or empty means the default; a bad value is an error naming the variable, its value and why,
// and ends start-up with status 1.
//
//   auto settings = encoder::settingsFromEnv();
//   if (!settings) { base::log::Errorf("qel_encoder: %v", settings.error()); return 1; }
//   encoder::EncoderOptions options{.frame_rate = settings->frame_rate};
#ifndef ENCODER_COMMAND_SETTINGS_H_
#define ENCODER_COMMAND_SETTINGS_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "encoder/common/choices.h"

namespace encoder {

// QEL_PROGRESS: the progress line on standard error.
enum class Progress {
  kAuto,  // only when standard error is a terminal
  kOff,   // "0"
  kOn,    // "1": also when standard error is not a terminal
};

inline constexpr std::chrono::seconds kDefaultConnectTimeout{30};

struct Settings {
  // QEL_FRAME_RATE: frames per second at which frames go to the page (frame_rate.h); nullopt
  // hands each over as soon as the page takes it.
  std::optional<double> frame_rate;
  FrameRoute frame_route = FrameRoute::kAuto;
  // QEL_VIDEO_BITRATE: bits per second; nullopt chooses by the first frame's size.
  std::optional<std::int64_t> video_bitrate;
  // QEL_KEYFRAME_INTERVAL: seconds between key frames; nullopt leaves the browser's choice.
  std::optional<double> keyframe_interval;
  Codec codec = Codec::kVP9;
  BrowserSessions browser_sessions = BrowserSessions::kAuto;
  // QEL_CONNECT_TIMEOUT: bound on the WebSocket handshakes and every set-up call up to the first
  // frame, all together.
  std::chrono::nanoseconds connect_timeout = kDefaultConnectTimeout;
  Progress progress = Progress::kAuto;
  // QEL_PARALLEL: recorders at once (1: one tab, as without it). More than 1 needs frame_rate.
  std::int64_t parallel = 1;
  // QEL_SEGMENT_FRAMES: frames per segment with parallel > 1; nullopt: the default length.
  std::optional<std::int64_t> segment_frames;
  Recorder recorder = Recorder::kAuto;
  // QEL_QUALITY: the coder's constant quantizer (lower is better); nullopt: the bitrate decides.
  std::optional<std::int64_t> quality;
};

// The variables' names, for messages and tests.
inline constexpr char kFrameFeedVariable[] = "QEL_FRAME_FEED";
inline constexpr char kVideoBitrateVariable[] = "QEL_VIDEO_BITRATE";
inline constexpr char kKeyframeIntervalVariable[] = "QEL_KEYFRAME_INTERVAL";
inline constexpr char kCodecVariable[] = "QEL_CODEC";
inline constexpr char kBrowserSessionsVariable[] = "QEL_BROWSER_SESSIONS";
inline constexpr char kConnectTimeoutVariable[] = "QEL_CONNECT_TIMEOUT";
inline constexpr char kProgressVariable[] = "QEL_PROGRESS";
inline constexpr char kParallelVariable[] = "QEL_PARALLEL";
inline constexpr char kSegmentFramesVariable[] = "QEL_SEGMENT_FRAMES";
inline constexpr char kRecorderVariable[] = "QEL_RECORDER";
inline constexpr char kQualityVariable[] = "QEL_QUALITY";

using GetEnv = std::function<std::optional<std::string>(const char* name)>;

// Any thread. Reads and checks every setting through `get_env`. The first bad variable, in the
// order of the record, decides the error: `QEL_CODEC="h265": not one of vp9, vp8, av1`.
base::Result<Settings> parseSettings(const GetEnv& get_env);

// parseSettings of the process's environment. Call it from the driver's task, at start-up.
base::Result<Settings> settingsFromEnv();

}  // namespace encoder

#endif  // ENCODER_COMMAND_SETTINGS_H_
