/*
 * Turns recording options into the JSON and codec strings a browser's VideoEncoder takes, and runs
 * the coder script in a page with them. The string builders are pure functions of their arguments;
 * two functions talk to the page through Runtime.Evaluate. One asks whether the configuration is
 * supported, the other renders the template, evaluates it and hands back the id of the controller
 * object. Both build the configuration with the same function, so called with the same options and
 * size they ask about exactly what is later used.
 */
#include "encoder/page/codec_script.h"

#include <algorithm>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <cmath>
#include <optional>
#include <string_view>

#include "base/logsink/format.h"
#include "browser/browserabstractions/hvx_client/holder.h"
#include "browser/hvx/runtime.h"
#include "encoder/common/video_bitrate.h"
#include "encoder/common/webcodecs_colour.h"
#include "encoder/page/text_template.h"

namespace encoder {
namespace {

// Parsed during static initialisation, before main: a broken template stops the program at once.
const TextTemplate& kCodecScript = MustParseTemplate("codecScript", kCodecScriptText);

// The exception object and its description are both optional in the protocol's reply, so each is
// tested before it is read.
std::string exceptionDescription(const hvx::runtime::ExceptionDetails& details) {
  const auto& exception = details.exception;
  return exception && exception->description ? *exception->description : "unknown";
}

}  // namespace

// H.264 has no single string: the level depends on size and rate, so a nominal 1920x1080 without a
// rate stands in here, giving "avc1.42E028".
std::string codecString(Codec codec) {
  switch (codec) {
    case Codec::kVP8:
      return "vp8";
    case Codec::kAV1:
      return "av01.0.08M.08";
    case Codec::kH264:
      return avcCodecString(1920, 1080, std::nullopt);
    case Codec::kVP9:
      break;
  }
  // VP9 leaves the switch to land here, so a value outside the enumerators would get this string
  // too.
  return "vp09.00.10.08";
}

std::string avcCodecString(std::int64_t width, std::int64_t height,
                           std::optional<double> frame_rate) {
  // H.264's levels by their frame size and macroblock rate limits (macroblocks of 16x16). 4.0 is
  // the lowest asked for, since the coder's bitrate for the size can pass the lower levels' caps.
  struct Level {
    const char* idc;  // level_idc in hex: ten times the level
    std::int64_t max_frame_mbs;
    std::int64_t max_mbs_per_second;
  };
  // Must stay in ascending order, since the search below takes the first level that fits.
  static constexpr Level kLevels[] = {
      {"28", 8192, 245760},    {"2A", 8704, 522240},     {"32", 22080, 589824},
      {"33", 36864, 983040},   {"34", 36864, 2073600},   {"3C", 139264, 4177920},
      {"3D", 139264, 8355840}, {"3E", 139264, 16711680},
  };
  // Partly filled macroblocks count whole: 1920x1080 is 120 x 68 = 8160, as 1080 / 16 = 67.5
  // rounds up.
  const std::int64_t mbs = ((width + 15) / 16) * ((height + 15) / 16);
  // The longer side has a limit of its own, the square root of eight times the frame limit. At
  // 8192 macroblocks that is 256, or 4096 pixels, so a very wide but low picture can need a higher
  // level than its area does.
  const std::int64_t side = std::max((width + 15) / 16, (height + 15) / 16);
  // Without a frame rate the coder is told none; 30 frames/s is what the level is chosen for.
  const double rate = frame_rate.value_or(30);
  // A size or rate beyond every row keeps the highest level instead of failing here.
  const char* idc = kLevels[std::size(kLevels) - 1].idc;
  for (const Level& level : kLevels) {
    // 1920x1080 at 30 frames/s needs 244800 macroblocks/s and fits "28"; at 60 it needs 489600,
    // over 245760, and moves on to "2A".
    if (mbs <= level.max_frame_mbs && side * side <= 8 * level.max_frame_mbs &&
        mbs * rate <= static_cast<double>(level.max_mbs_per_second)) {
      idc = level.idc;
      break;
    }
  }
  // Constrained Baseline (42, constraint flags E0): what the browser's OpenH264 codes.
  return std::string("avc1.42E0") + idc;
}

std::string videoEncoderConfigJSON(const EncoderOptions& options, std::int64_t width,
                                   std::int64_t height) {
  boost::json::object json;
  json["codec"] = options.codec == Codec::kH264 ? avcCodecString(width, height, options.frame_rate)
                                                : codecString(options.codec);
  json["width"] = width;
  json["height"] = height;
  // "avc": the stream in length-prefixed form, with the avcC record as the decoder config's
  // description, as MP4 stores it.
  if (options.codec == Codec::kH264) json["avc"] = boost::json::object{{"format", "avc"}};
  // Quantizer mode carries no bitrate; the quantizer itself goes with each encode() call, from
  // encodeOptionsJSON, so both must test the same option.
  if (options.quality) {
    json["bitrateMode"] = "quantizer";
  } else {
    json["bitrate"] = options.video_bitrate.value_or(defaultVideoBitrate(width, height));
  }
  // The rate control spreads the bitrate over frames at this rate; the frames' own timestamps
  // decide where they are in the video.
  if (options.frame_rate) json["framerate"] = *options.frame_rate;
  return boost::json::serialize(json);
}

// Without a quality the object stays empty and serializes as "{}", still a valid literal for the
// script.
std::string encodeOptionsJSON(const EncoderOptions& options) {
  boost::json::object json;
  if (options.quality) {
    json[options.codec == Codec::kAV1 ? "av1" : "vp9"] =
        boost::json::object{{"quantizer", *options.quality}};
  }
  return boost::json::serialize(json);
}

std::string keyFramesJSON(const EncoderOptions& options) {
  const double seconds = options.keyframe_interval.value_or(kDefaultKeyFrameSeconds);
  boost::json::object json;
  if (options.frame_rate) {
    // At least 1, since a short interval can round to zero: 0.01 s at 30 frames/s is 0.3, which
    // becomes 1, a key frame every frame. The default 5 s at 29.97 gives 149.85, so 150.
    json["frames"] = std::max<std::int64_t>(1, std::llround(seconds * *options.frame_rate));
  } else {
    json["us"] = std::max<std::int64_t>(1, std::llround(seconds * 1e6));
  }
  return boost::json::serialize(json);
}

base::Status renderCodecScript(const codecScriptParams& params, std::string& out) {
  return kCodecScript.Render(
      [&](std::string_view field) -> std::optional<std::string> {
        // A new template field needs a branch here as well as a member in codecScriptParams; the
        // names must match exactly.
        if (field == "BindingName") return params.BindingName;
        if (field == "EncoderConfig") return params.EncoderConfig;
        if (field == "EncodeOptions") return params.EncodeOptions;
        if (field == "KeyFrames") return params.KeyFrames;
        if (field == "CodesAlpha") return params.CodesAlpha;
        if (field == "FrameMatrix") return params.FrameMatrix;
        return std::nullopt;
      },
      out);
}

base::Status checkVideoEncoder(const base::Context& ctx, hvxclient::Holder& page,
                               const EncoderOptions& options, std::int64_t width,
                               std::int64_t height) {
  const std::string config = videoEncoderConfigJSON(options, width, height);
  hvx::runtime::EvaluateArgs args;
  // The configuration is pasted in as the call's argument, which works because JSON is also a
  // JavaScript expression. The function answers with a string: empty for supported, otherwise
  // 'none' or 'refused'.
  args.expression =
      "(async function(config) {"
      "  if (typeof VideoEncoder !== 'function') return 'none';"
      "  const answer = await VideoEncoder.isConfigSupported(config);"
      "  return answer.supported ? '' : 'refused';"
      "})(" +
      config + ")";
  args.returnByValue = true;
  // The async function returns a promise; without waiting for it the reply would describe the
  // promise, not the string.
  args.awaitPromise = true;
  auto reply = page.Client.Runtime.Evaluate(ctx, args);
  if (!reply) return base::Fail("ask the page for its VideoEncoder", reply.error());
  // isConfigSupported rejects a malformed configuration rather than answering false, and that
  // arrives here as an exception.
  if (reply->exceptionDetails) {
    return base::Fail("the browser's VideoEncoder does not take " + config + ": " +
                      exceptionDescription(*reply->exceptionDetails));
  }
  const auto& value = reply->result.value;
  if (!value.is_string()) return base::Fail("unexpected answer to isConfigSupported");
  // Tested before the general non-empty case, which would otherwise report a missing VideoEncoder
  // as a refused codec.
  if (value.as_string() == "none") {
    return base::Fail(
        "the page has no VideoEncoder (not a secure context, or a browser without WebCodecs)");
  }
  if (!value.as_string().empty()) {
    return base::Fail(base::logsink::Sprintf(
        "the browser's VideoEncoder does not take %s at %dx%d%s",
        options.codec == Codec::kH264 ? avcCodecString(width, height, options.frame_rate)
                                      : codecString(options.codec),
        width, height, options.quality ? " in quantizer mode" : ""));
  }
  return base::Ok();
}

base::Result<std::string> initCodecJS(const base::Context& ctx, hvxclient::Holder& page,
                                      const std::string& binding_name, std::int64_t width,
                                      std::int64_t height, const EncoderOptions& options) {
  // Values land in the script verbatim, so FrameMatrix brings its own quotes to be a string
  // literal while CodesAlpha is a bare boolean.
  const codecScriptParams params{
      .BindingName = binding_name,
      .EncoderConfig = videoEncoderConfigJSON(options, width, height),
      .EncodeOptions = encodeOptionsJSON(options),
      .KeyFrames = keyFramesJSON(options),
      .CodesAlpha = options.code_alpha ? "true" : "false",
      .FrameMatrix = ConvertsAtBt601(options.codec) ? "'smpte170m'" : "'bt709'"};
  hvx::runtime::EvaluateArgs args;
  if (auto rendered = renderCodecScript(params, args.expression); !rendered) {
    return base::Fail("render coder script", rendered.error());
  }
  // The controller has to stay alive in the page as an object; a copy by value would lose its
  // methods and carry no id to call them on.
  args.returnByValue = false;
  auto reply = page.Client.Runtime.Evaluate(ctx, args);
  if (!reply) return base::Fail("evaluate coder script", reply.error());
  if (reply->exceptionDetails) {
    return base::Fail("coder script exception: " + exceptionDescription(*reply->exceptionDetails));
  }
  // A script that ends in a primitive or undefined evaluates without error but has no object id.
  if (!reply->result.objectId || reply->result.objectId->empty()) {
    return base::Fail("coder script did not return controller object");
  }
  return *reply->result.objectId;
}

}  // namespace encoder
