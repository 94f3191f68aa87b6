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
#include "encoder/page/text_template.h"

namespace encoder {
namespace {

// Parsed during static initialisation, before main: a broken template stops the program at once.
const TextTemplate& kCodecScript = MustParseTemplate("codecScript", kCodecScriptText);

std::string exceptionDescription(const hvx::runtime::ExceptionDetails& details) {
  const auto& exception = details.exception;
  return exception && exception->description ? *exception->description : "unknown";
}

}  // namespace

std::string codecString(Codec codec) {
  switch (codec) {
    case Codec::kVP8:
      return "vp8";
    case Codec::kAV1:
      return "av01.0.08M.08";
    case Codec::kVP9:
      break;
  }
  return "vp09.00.10.08";
}

std::string videoEncoderConfigJSON(const EncoderOptions& options, std::int64_t width,
                                   std::int64_t height) {
  boost::json::object json;
  json["codec"] = codecString(options.codec);
  json["width"] = width;
  json["height"] = height;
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
    json["frames"] = std::max<std::int64_t>(1, std::llround(seconds * *options.frame_rate));
  } else {
    json["us"] = std::max<std::int64_t>(1, std::llround(seconds * 1e6));
  }
  return boost::json::serialize(json);
}

base::Status renderCodecScript(const codecScriptParams& params, std::string& out) {
  return kCodecScript.Render(
      [&](std::string_view field) -> std::optional<std::string> {
        if (field == "BindingName") return params.BindingName;
        if (field == "EncoderConfig") return params.EncoderConfig;
        if (field == "EncodeOptions") return params.EncodeOptions;
        if (field == "KeyFrames") return params.KeyFrames;
        return std::nullopt;
      },
      out);
}

base::Status checkVideoEncoder(const base::Context& ctx, hvxclient::Holder& page,
                               const EncoderOptions& options, std::int64_t width,
                               std::int64_t height) {
  const std::string config = videoEncoderConfigJSON(options, width, height);
  hvx::runtime::EvaluateArgs args;
  args.expression =
      "(async function(config) {"
      "  if (typeof VideoEncoder !== 'function') return 'none';"
      "  const answer = await VideoEncoder.isConfigSupported(config);"
      "  return answer.supported ? '' : 'refused';"
      "})(" +
      config + ")";
  args.returnByValue = true;
  args.awaitPromise = true;
  auto reply = page.Client.Runtime.Evaluate(ctx, args);
  if (!reply) return base::Fail("ask the page for its VideoEncoder", reply.error());
  if (reply->exceptionDetails) {
    return base::Fail("the browser's VideoEncoder does not take " + config + ": " +
                      exceptionDescription(*reply->exceptionDetails));
  }
  const auto& value = reply->result.value;
  if (!value.is_string()) return base::Fail("unexpected answer to isConfigSupported");
  if (value.as_string() == "none") {
    return base::Fail(
        "the page has no VideoEncoder (not a secure context, or a browser without WebCodecs)");
  }
  if (!value.as_string().empty()) {
    return base::Fail(base::logsink::Sprintf(
        "the browser's VideoEncoder does not take %s at %dx%d%s", codecString(options.codec), width,
        height, options.quality ? " in quantizer mode" : ""));
  }
  return base::Ok();
}

base::Result<std::string> initCodecJS(const base::Context& ctx, hvxclient::Holder& page,
                                      const std::string& binding_name, std::int64_t width,
                                      std::int64_t height, const EncoderOptions& options) {
  const codecScriptParams params{.BindingName = binding_name,
                                 .EncoderConfig = videoEncoderConfigJSON(options, width, height),
                                 .EncodeOptions = encodeOptionsJSON(options),
                                 .KeyFrames = keyFramesJSON(options)};
  hvx::runtime::EvaluateArgs args;
  if (auto rendered = renderCodecScript(params, args.expression); !rendered) {
    return base::Fail("render coder script", rendered.error());
  }
  args.returnByValue = false;
  auto reply = page.Client.Runtime.Evaluate(ctx, args);
  if (!reply) return base::Fail("evaluate coder script", reply.error());
  if (reply->exceptionDetails) {
    return base::Fail("coder script exception: " + exceptionDescription(*reply->exceptionDetails));
  }
  if (!reply->result.objectId || reply->result.objectId->empty()) {
    return base::Fail("coder script did not return controller object");
  }
  return *reply->result.objectId;
}

}  // namespace encoder
