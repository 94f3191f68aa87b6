#include "encoder/command/settings.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <system_error>
#include <utility>

#include "base/logsink/format.h"
#include "encoder/recording/frame_rate.h"

namespace encoder {
namespace {

base::Error badValue(std::string_view variable, std::string_view value, std::string_view why) {
  return base::Error(base::logsink::Sprintf("%s=%q: %s", variable, value, why));
}

// A positive finite decimal number with nothing around it ("2", "0.5", "1e1"), or nullopt.
std::optional<double> positiveDecimal(std::string_view text) {
  double value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, ec] = std::from_chars(text.data(), end, value, std::chars_format::general);
  if (ec != std::errc() || stop != end || !std::isfinite(value) || !(value > 0)) {
    return std::nullopt;
  }
  return value;
}

// Decimal digits only, at least 1, no sign, no overflow; or nullopt.
std::optional<std::int64_t> positiveInteger(std::string_view text) {
  std::int64_t value = 0;
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  const char* end = text.data() + text.size();
  const auto [stop, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || stop != end || value <= 0) return std::nullopt;
  return value;
}

// The variable's value, or nullopt when it is unset or empty.
std::optional<std::string> valueOf(const GetEnv& get_env, const char* variable) {
  auto value = get_env(variable);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

// A variable that names one of a few choices: sets `out` to the value named (unset or empty keeps
// the default). `why` is the error's reason for any other value.
template <typename T>
base::Status readChoice(const GetEnv& get_env, const char* variable,
                        std::initializer_list<std::pair<std::string_view, T>> choices,
                        std::string_view why, T& out) {
  const auto value = valueOf(get_env, variable);
  if (!value) return base::Ok();
  for (const auto& [name, choice] : choices) {
    if (*value == name) {
      out = choice;
      return base::Ok();
    }
  }
  return base::Fail(badValue(variable, *value, why));
}

base::Status readVideoBitrate(const GetEnv& get_env, Settings& settings) {
  const auto value = valueOf(get_env, kVideoBitrateVariable);
  if (!value) return base::Ok();
  std::string_view digits = *value;
  std::int64_t unit = 1;
  if (digits.ends_with('k')) {
    unit = 1000;
    digits.remove_suffix(1);
  } else if (digits.ends_with('M')) {
    unit = 1000'000;
    digits.remove_suffix(1);
  }
  const auto number = positiveInteger(digits);
  if (!number) {
    return base::Fail(badValue(kVideoBitrateVariable, *value,
                               "not a positive whole number of bits per second (such as 8M or "
                               "2500k)"));
  }
  if (*number > kMaxVideoBitrate / unit || *number * unit < kMinVideoBitrate) {
    return base::Fail(badValue(
        kVideoBitrateVariable, *value,
        base::logsink::Sprintf("outside the recorder's range of %dk to %dM bits per second",
                               kMinVideoBitrate / 1000, kMaxVideoBitrate / 1000'000)));
  }
  settings.video_bitrate = *number * unit;
  return base::Ok();
}

base::Status readKeyframeInterval(const GetEnv& get_env, Settings& settings) {
  const auto value = valueOf(get_env, kKeyframeIntervalVariable);
  if (!value) return base::Ok();
  const auto seconds = positiveDecimal(*value);
  // A day is far beyond any use and keeps the interval in range as milliseconds.
  if (!seconds || *seconds > 86400) {
    return base::Fail(
        badValue(kKeyframeIntervalVariable, *value, "not a positive number of seconds up to 86400"));
  }
  settings.keyframe_interval = *seconds;
  return base::Ok();
}

base::Status readConnectTimeout(const GetEnv& get_env, Settings& settings) {
  const auto value = valueOf(get_env, kConnectTimeoutVariable);
  if (!value) return base::Ok();
  const auto seconds = positiveDecimal(*value);
  // Beyond a year the nanosecond count is still safe, and no set-up wait is meant to be longer.
  if (!seconds || *seconds > 365.0 * 86400) {
    return base::Fail(badValue(kConnectTimeoutVariable, *value,
                               "not a positive number of seconds up to a year"));
  }
  settings.connect_timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(*seconds));
  if (settings.connect_timeout.count() <= 0) settings.connect_timeout = std::chrono::nanoseconds(1);
  return base::Ok();
}

base::Status readParallel(const GetEnv& get_env, Settings& settings) {
  if (const auto value = valueOf(get_env, kParallelVariable)) {
    const auto count = positiveInteger(*value);
    if (!count || *count > 64) {
      return base::Fail(
          badValue(kParallelVariable, *value, "not a whole number of recorders from 1 to 64"));
    }
    if (*count > 1 && !settings.frame_rate) {
      return base::Fail(badValue(kParallelVariable, *value,
                                 "more than one recorder needs QEL_FRAME_RATE, since the video's "
                                 "timeline then comes from frame numbers"));
    }
    settings.parallel = *count;
  }
  if (const auto value = valueOf(get_env, kSegmentFramesVariable)) {
    const auto count = positiveInteger(*value);
    if (!count || *count > 1'000'000) {
      return base::Fail(badValue(kSegmentFramesVariable, *value,
                                 "not a whole number of frames from 1 to 1000000"));
    }
    settings.segment_frames = *count;
  }
  return base::Ok();
}

}  // namespace

base::Result<Settings> parseSettings(const GetEnv& get_env) {
  Settings settings;
  auto rate_text = get_env(kFrameRateVariable);
  QEL_ASSIGN_OR_RETURN(settings.frame_rate,
                       parseFrameRate(rate_text ? std::optional<std::string_view>(*rate_text)
                                                : std::optional<std::string_view>()));
  QEL_RETURN_IF_ERROR(readChoice(get_env, kFrameFeedVariable,
                                 {{"devtools", FrameRoute::kDevTools}, {"http", FrameRoute::kHttp}},
                                 "not one of devtools, http", settings.frame_route));
  QEL_RETURN_IF_ERROR(readVideoBitrate(get_env, settings));
  QEL_RETURN_IF_ERROR(readKeyframeInterval(get_env, settings));
  QEL_RETURN_IF_ERROR(readChoice(get_env, kCodecVariable,
                                 {{"vp9", Codec::kVP9}, {"vp8", Codec::kVP8}, {"av1", Codec::kAV1}},
                                 "not one of vp9, vp8, av1", settings.codec));
  QEL_RETURN_IF_ERROR(readChoice(
      get_env, kBrowserSessionsVariable,
      {{"page", BrowserSessions::kPage}, {"flatten", BrowserSessions::kFlatten}},
      "not one of page, flatten", settings.browser_sessions));
  QEL_RETURN_IF_ERROR(readConnectTimeout(get_env, settings));
  QEL_RETURN_IF_ERROR(readChoice(get_env, kProgressVariable,
                                 {{"0", Progress::kOff}, {"1", Progress::kOn}},
                                 "not 0 (off) or 1 (on)", settings.progress));
  QEL_RETURN_IF_ERROR(readParallel(get_env, settings));
  QEL_RETURN_IF_ERROR(readChoice(
      get_env, kBrowserTransportVariable,
      {{"pipe", BrowserTransport::kPipe}, {"port", BrowserTransport::kPort}},
      "not one of pipe, port", settings.browser_transport));
  return settings;
}

base::Result<Settings> settingsFromEnv() {
  return parseSettings([](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
}

}  // namespace encoder
