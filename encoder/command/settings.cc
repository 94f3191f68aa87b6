/*
 * Turns the QEL_ variables into one checked Settings record, reading them through a lookup
 * function so that a test can stand a map in for the process's environment. parseSettings starts
 * from the defaults and passes the same record to one reader after another: a blank variable
 * leaves its field alone, a good value is stored, and the first bad one ends the parse with its
 * error. The order of the readers matters, because some check their value against fields filled
 * earlier: the container against the codec, the recorder count against the frame rate, the quality
 * against both codec and recorder. The error texts are built by one helper, so they share one
 * form.
 */
#include "encoder/command/settings.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <system_error>
#include <utility>

#include "base/logsink/format.h"
#include "encoder/command/endpoint_display.h"

namespace encoder {
namespace {

// %q quotes and escapes the value, so that stray blanks, quotes and line breaks show in the
// message. The value passed need not be the raw text: readBrowserEndpoints passes a display form
// once it has several endpoints, and readContainer passes the codec's name.
base::Error badValue(std::string_view variable, std::string_view value, std::string_view why) {
  return base::Error(base::logsink::Sprintf("%s=%q: %s", variable, value, why));
}

// A positive finite decimal number with nothing around it ("2", "0.5", "1e1"), or nullopt.
std::optional<double> positiveDecimal(std::string_view text) {
  double value = 0;
  const char* end = text.data() + text.size();
  // from_chars ignores the locale, skips no leading white space and takes no plus sign, so " 2"
  // and "+2" fail here. It stops quietly at the first character it can't use, which is why `stop`
  // is compared with `end`: "2s" reads as 2 and stops at the "s".
  const auto [stop, ec] = std::from_chars(text.data(), end, value, std::chars_format::general);
  // from_chars also accepts "inf" and "nan", hence the finite check after a successful parse.
  if (ec != std::errc() || stop != end || !std::isfinite(value) || !(value > 0)) {
    return std::nullopt;
  }
  return value;
}

// Decimal digits only, at least 1, no sign, no overflow; or nullopt.
std::optional<std::int64_t> positiveInteger(std::string_view text) {
  std::int64_t value = 0;
  // The empty check must come first, since front() on an empty view is undefined; readVideoBitrate
  // passes an empty view for "M". A minus sign has to be caught by hand or by the value check, as
  // from_chars reads one for a signed type.
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  const char* end = text.data() + text.size();
  const auto [stop, ec] = std::from_chars(text.data(), end, value);
  // "1e3" stops at the "e" and twenty nines overflow 64 bits, so both give nullopt. Zero is
  // refused too: a caller that takes zero must test for it itself, as readQuality does.
  if (ec != std::errc() || stop != end || value <= 0) return std::nullopt;
  return value;
}

// The variable's value, or nullopt when it is unset or empty.
std::optional<std::string> valueOf(const GetEnv& get_env, const char* variable) {
  auto value = get_env(variable);
  // Folding empty into unset lets a shell line such as QEL_CODEC= restore a default. White space
  // alone is not blank, and goes on to the reader as a value.
  if (!value || value->empty()) return std::nullopt;
  return value;
}

// A variable that names one of a few choices: sets `out` to the value named (unset or empty keeps
// the default). `why` is the error's reason for any other value.
template <typename T>
base::Status readChoice(const GetEnv& get_env, const char* variable,
                        std::initializer_list<std::pair<std::string_view, T>> choices,
                        std::string_view why, T& out) {
  // The type T is deduced from `out`, because the nested braces of `choices` give the compiler
  // nothing to deduce it from. The match is exact, so "VP9" is not "vp9", and `out` is written on
  // a match alone.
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

// Strips at most one decimal suffix and reads the rest as a whole number: "2500k" becomes 2500
// with unit 1000, stored as 2,500,000. The suffixes are case-sensitive, so "8m" keeps its letter
// and fails as a number, as does "1.5M" at the point.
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
  // Dividing the limit instead of multiplying the number keeps this free of overflow: the product
  // in the second test is reached only once the first has shown that it fits. With "2000M" the
  // limit is 2,000,000,000 / 1,000,000 = 2000, which 2000 does not exceed; "74999" passes the
  // first test and fails the second.
  if (*number > kMaxVideoBitrate / unit || *number * unit < kMinVideoBitrate) {
    return base::Fail(badValue(
        kVideoBitrateVariable, *value,
        base::logsink::Sprintf("outside the recorder's range of %dk to %dM bits per second",
                               kMinVideoBitrate / 1000, kMaxVideoBitrate / 1000'000)));
  }
  settings.recording.video_bitrate = *number * unit;
  return base::Ok();
}

// The interval stays a double in seconds, so fractions such as "0.5" are kept. When the variable
// is blank the field is left unset, which differs from any value that can be given, since zero is
// refused.
base::Status readKeyframeInterval(const GetEnv& get_env, Settings& settings) {
  const auto value = valueOf(get_env, kKeyframeIntervalVariable);
  if (!value) return base::Ok();
  const auto seconds = positiveDecimal(*value);
  // A day is far beyond any use and keeps the interval in range as milliseconds.
  if (!seconds || *seconds > 86400) {
    return base::Fail(
        badValue(kKeyframeIntervalVariable, *value, "not a positive number of seconds up to 86400"));
  }
  settings.recording.keyframe_interval = *seconds;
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
  // "2.5" becomes 2,500,000,000 ns; the cast drops any fraction of a nanosecond. The year's limit
  // is 31,536,000 s, about 3.2e16 ns, well inside 64 bits.
  settings.connect_timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(*seconds));
  // A tiny value such as "1e-10" passes the positive check but is cut to 0 ns by the cast. Raising
  // it to 1 ns keeps the rule that the timeout is positive.
  if (settings.connect_timeout.count() <= 0) settings.connect_timeout = std::chrono::nanoseconds(1);
  return base::Ok();
}

// QEL_CONTAINER, and whether it holds the codec: H.264 goes only into MP4, VP8 only into WebM.
base::Status readContainer(const GetEnv& get_env, Settings& settings) {
  QEL_RETURN_IF_ERROR(readChoice(get_env, kContainerVariable,
                                 {{"webm", Container::kWebM}, {"mp4", Container::kMp4}},
                                 "not one of webm, mp4", settings.container));
  // The codec must have been read before this. An unset container is WebM here, so QEL_CODEC=h264
  // on its own is refused, and the error names the codec although the container would cure it too.
  if (settings.recording.codec == Codec::kH264 && settings.container != Container::kMp4) {
    return base::Fail(badValue(kCodecVariable, "h264", "only in MP4 (QEL_CONTAINER=mp4)"));
  }
  if (settings.recording.codec == Codec::kVP8 && settings.container == Container::kMp4) {
    return base::Fail(badValue(kCodecVariable, "vp8", "only in WebM, not with QEL_CONTAINER=mp4"));
  }
  // The encoder is handed `recording` alone, so it needs its own copy of the container. The copy
  // is made after the pair has passed both checks.
  settings.recording.container = settings.container;
  return base::Ok();
}

base::Status readParallel(const GetEnv& get_env, Settings& settings) {
  if (const auto value = valueOf(get_env, kParallelVariable)) {
    const auto count = positiveInteger(*value);
    if (!count || *count > 64) {
      return base::Fail(
          badValue(kParallelVariable, *value, "not a whole number of recorders from 1 to 64"));
    }
    // The frame rate must already be in the record when this runs, or each count above 1 would be
    // refused. A count of 1 needs no rate.
    if (*count > 1 && !settings.recording.frame_rate) {
      return base::Fail(badValue(kParallelVariable, *value,
                                 "more than one recorder needs QEL_FRAME_RATE, since the video's "
                                 "timeline then comes from frame numbers"));
    }
    settings.parallel = *count;
  }
  // The segment length and the memory bound below are checked and stored whatever the recorder
  // count is, so a bad value is an error even with one recorder.
  if (const auto value = valueOf(get_env, kSegmentFramesVariable)) {
    const auto count = positiveInteger(*value);
    if (!count || *count > 1'000'000) {
      return base::Fail(badValue(kSegmentFramesVariable, *value,
                                 "not a whole number of frames from 1 to 1000000"));
    }
    settings.segment_frames = *count;
  }
  if (const auto value = valueOf(get_env, kParallelMemoryVariable)) {
    const auto mib = positiveInteger(*value);
    // Below a few MiB no segment of real frames fits; above a TiB it is no bound.
    if (!mib || *mib < 4 || *mib > 1'048'576) {
      return base::Fail(
          badValue(kParallelMemoryVariable, *value, "not a whole number of MiB from 4 to 1048576"));
    }
    settings.parallel_memory_mib = *mib;
  }
  return base::Ok();
}

// White space separates the endpoints. Several must each be a WebSocket URL, so that a typo is
// caught before any browser is dialled; the message shows them without their credentials.
base::Status readBrowserEndpoints(const GetEnv& get_env, Settings& settings) {
  const auto value = valueOf(get_env, kBrowserWSURLVariable);
  if (!value) return base::Ok();
  std::vector<std::string> endpoints;
  std::string shown;
  std::size_t at = 0;
  while (at < value->size()) {
    const std::size_t start = value->find_first_not_of(" \t\n\r\f\v", at);
    // Trailing white space ends the loop here instead of adding an empty endpoint.
    if (start == std::string::npos) break;
    const std::size_t end = std::min(value->find_first_of(" \t\n\r\f\v", start), value->size());
    endpoints.push_back(value->substr(start, end - start));
    shown += (shown.empty() ? "" : " ") + endpointForDisplay(endpoints.back());
    at = end;
  }
  // Reached when the value holds white space alone, so showing it raw gives nothing away.
  if (endpoints.empty()) {
    return base::Fail(badValue(kBrowserWSURLVariable, *value, "no endpoint in it"));
  }
  if (endpoints.size() > 1) {
    // A single endpoint skips this loop. The prefix match is case-sensitive, and the message
    // counts endpoints from 1.
    for (std::size_t i = 0; i < endpoints.size(); ++i) {
      if (endpoints[i].starts_with("ws://") || endpoints[i].starts_with("wss://")) continue;
      return base::Fail(
          badValue(kBrowserWSURLVariable, shown,
                   base::logsink::Sprintf("endpoint %d, %q, is not a ws:// or wss:// URL", i + 1,
                                          endpointForDisplay(endpoints[i]))));
    }
  }
  settings.browser_endpoints = std::move(endpoints);
  return base::Ok();
}

// After the codec and the recorder: the quantizer ranges are the coders' own (VP9 0-63, AV1 1-63);
// VP8, the browser's recorder and its H.264 coder (whose isConfigSupported refuses the quantizer
// mode) have no constant-quality mode.
base::Status readQuality(const GetEnv& get_env, Settings& settings) {
  const auto value = valueOf(get_env, kQualityVariable);
  if (!value) return base::Ok();
  // The codec is checked first, then the recorder, then the range, so "30" with vp8 is told about
  // the codec. A recorder left to the automatic choice passes; naming mediarecorder does not.
  if (settings.recording.codec == Codec::kVP8) {
    return base::Fail(badValue(kQualityVariable, *value,
                               "VP8 has no constant-quality mode (QEL_CODEC=vp9 or av1 has)"));
  }
  if (settings.recording.codec == Codec::kH264) {
    return base::Fail(badValue(
        kQualityVariable, *value,
        "the browser's H.264 coder has no constant-quality mode (QEL_CODEC=vp9 or av1 has)"));
  }
  if (settings.recording.recorder == Recorder::kMediaRecorder) {
    return base::Fail(
        badValue(kQualityVariable, *value, "the mediarecorder route has no constant-quality mode"));
  }
  const int low = settings.recording.codec == Codec::kAV1 ? 1 : 0;
  // -1 lies below both lower bounds, so text that is no number falls into the same range error as
  // a number out of range.
  std::int64_t quantizer = -1;
  // positiveInteger refuses zero, so "0" is matched as text. Hence "00" stays at -1 and is
  // refused, while "0" is good for VP9 and then fails AV1's lower bound of 1.
  if (*value == "0") {
    quantizer = 0;
  } else if (const auto number = positiveInteger(*value)) {
    quantizer = *number;
  }
  if (quantizer < low || quantizer > 63) {
    return base::Fail(badValue(
        kQualityVariable, *value,
        base::logsink::Sprintf("not a whole quantizer from %d to 63 for %s (lower is better)", low,
                               settings.recording.codec == Codec::kAV1 ? "av1" : "vp9")));
  }
  settings.recording.quality = quantizer;
  return base::Ok();
}

}  // namespace

// Parses by itself instead of through positiveDecimal, because it must tell numbers that are not
// finite from other bad ones, and a plain nullopt would lose that.
base::Result<std::optional<double>> parseFrameRate(std::optional<std::string_view> value) {
  if (!value || value->empty()) return std::nullopt;
  constexpr std::string_view kNotPositive = "not a positive number of frames per second";
  constexpr std::string_view kNotFinite = "not a finite number of frames per second";
  double rate = 0;
  const char* end = value->data() + value->size();
  const auto [stop, ec] = std::from_chars(value->data(), end, rate, std::chars_format::general);
  // On out-of-range from_chars leaves `rate` as it was, so the text has to decide which message
  // fits. Text with something after the number, such as "1e400x", goes on to the next check.
  if (ec == std::errc::result_out_of_range && stop == end) {
    // Too large, or so small that a double keeps nothing of it.
    const std::size_t e = value->find_first_of("eE");
    // The sign after the exponent letter tells the two apart: "1e-400" leaves "-400" and is not
    // positive, "1e400" leaves "400" and is not finite.
    const bool tiny = e != std::string_view::npos && value->substr(e + 1).starts_with('-');
    return base::Fail(badValue(kFrameRateVariable, *value, tiny ? kNotPositive : kNotFinite));
  }
  if (ec != std::errc() || stop != end) {
    return base::Fail(badValue(kFrameRateVariable, *value, kNotPositive));
  }
  // "inf" and "infinity" parse without an error, so they are caught by value here.
  if (std::isinf(rate) && rate > 0) {
    return base::Fail(badValue(kFrameRateVariable, *value, kNotFinite));
  }
  // Written as !(rate > 0) so that NaN, for which each comparison is false, is refused along with
  // 0, -0 and -inf.
  if (!(rate > 0) || !std::isfinite(rate)) {
    return base::Fail(badValue(kFrameRateVariable, *value, kNotPositive));
  }
  return rate;
}

// Keep the order of the calls: it decides which of several bad variables is reported, and the
// later checks read fields set by the earlier ones.
base::Result<Settings> parseSettings(const GetEnv& get_env) {
  Settings settings;
  QEL_RETURN_IF_ERROR(readBrowserEndpoints(get_env, settings));
  // The view given to parseFrameRate points into this string, so it stays in a named local until
  // the parse is over. An empty string needs no care here, as parseFrameRate takes it for unset.
  auto rate_text = get_env(kFrameRateVariable);
  QEL_ASSIGN_OR_RETURN(settings.recording.frame_rate,
                       parseFrameRate(rate_text ? std::optional<std::string_view>(*rate_text)
                                                : std::optional<std::string_view>()));
  QEL_RETURN_IF_ERROR(readChoice(get_env, kFrameFeedVariable,
                                 {{"devtools", FrameRoute::kDevTools}, {"http", FrameRoute::kHttp}},
                                 "not one of devtools, http", settings.recording.frame_route));
  QEL_RETURN_IF_ERROR(
      readChoice(get_env, kFrameDecodeVariable,
                 {{"encoder", FrameDecode::kEncoder}, {"browser", FrameDecode::kBrowser}},
                 "not one of encoder, browser", settings.recording.frame_decode));
  QEL_RETURN_IF_ERROR(readVideoBitrate(get_env, settings));
  QEL_RETURN_IF_ERROR(readKeyframeInterval(get_env, settings));
  QEL_RETURN_IF_ERROR(readChoice(
      get_env, kCodecVariable,
      {{"vp9", Codec::kVP9}, {"vp8", Codec::kVP8}, {"av1", Codec::kAV1}, {"h264", Codec::kH264}},
      "not one of vp9, vp8, av1, h264", settings.recording.codec));
  QEL_RETURN_IF_ERROR(readContainer(get_env, settings));
  QEL_RETURN_IF_ERROR(
      readChoice(get_env, kBrowserSessionsVariable,
                 {{"page", BrowserSessions::kPage}, {"flatten", BrowserSessions::kFlatten}},
                 "not one of page, flatten", settings.recording.browser_sessions));
  QEL_RETURN_IF_ERROR(readConnectTimeout(get_env, settings));
  QEL_RETURN_IF_ERROR(readChoice(get_env, kProgressVariable,
                                 {{"0", Progress::kOff}, {"1", Progress::kOn}},
                                 "not 0 (off) or 1 (on)", settings.progress));
  QEL_RETURN_IF_ERROR(readChoice(get_env, kVerboseVariable, {{"0", false}, {"1", true}},
                                 "not 0 (off) or 1 (on)", settings.verbose));
  QEL_RETURN_IF_ERROR(readParallel(get_env, settings));
  QEL_RETURN_IF_ERROR(
      readChoice(get_env, kBrowserTransportVariable,
                 {{"pipe", BrowserTransport::kPipe}, {"port", BrowserTransport::kPort}},
                 "not one of pipe, port", settings.browser_transport));
  QEL_RETURN_IF_ERROR(
      readChoice(get_env, kRecorderVariable,
                 {{"webcodecs", Recorder::kWebCodecs}, {"mediarecorder", Recorder::kMediaRecorder}},
                 "not one of webcodecs, mediarecorder", settings.recording.recorder));
  // MP4 is made from the page coder's chunks; the browser's recorder writes only WebM.
  if (settings.container == Container::kMp4 &&
      settings.recording.recorder == Recorder::kMediaRecorder) {
    // This pair is checked here and not in readContainer because the recorder is read after the
    // container. A recorder left unset passes with MP4.
    return base::Fail(badValue(kRecorderVariable, "mediarecorder",
                               "the browser's recorder writes no MP4 (QEL_CONTAINER=mp4 needs "
                               "webcodecs)"));
  }
  // Comes last because it needs the final codec and recorder.
  QEL_RETURN_IF_ERROR(readQuality(get_env, settings));
  return settings;
}

base::Result<Settings> settingsFromEnv() {
  return parseSettings([](const char* name) -> std::optional<std::string> {
    // getenv gives null for an unset name, which must not reach the std::string constructor. The
    // text is copied at once, since a later change to the environment may invalidate the pointer.
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
}

}  // namespace encoder
