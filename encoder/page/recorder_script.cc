/*
 * Fills the recorder script's template, evaluates the text in the page and returns the remote id
 * of the object it yields, on which later calls are made. Ahead of that the page can be asked
 * whether its recorder takes a type, and afterwards the status texts it sends back are parsed
 * here. A JavaScript exception arrives inside a successful reply, so both evaluations look at the
 * call's own error first, then at exceptionDetails, and only then at the value.
 */
#include "encoder/page/recorder_script.h"

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <charconv>
#include <optional>
#include <string_view>

#include "browser/browserabstractions/hvx_client/holder.h"
#include "browser/hvx/runtime.h"
#include "encoder/page/recorder_options.h"
#include "encoder/page/recorder_script_text.h"
#include "encoder/page/text_template.h"

namespace encoder {
namespace {

// Parsed during static initialisation, before main: a broken template stops the program at once.
const TextTemplate& kRecorderScript = MustParseTemplate("recorderScript", kRecorderScriptText);

// What the page said it threw: its description, or "unknown".
std::string exceptionDescription(const hvx::runtime::ExceptionDetails& details) {
  const auto& exception = details.exception;
  return exception && exception->description ? *exception->description : "unknown";
}

}  // namespace

std::optional<FrameStatus> parseFrameStatus(std::string_view text) {
  FrameStatus status;
  const char* const end = text.data() + text.size();
  auto [after_settled, e1] = std::from_chars(text.data(), end, status.settled);
  // from_chars skips no spaces, so "1 /-1/" stops at the space and fails the slash test. The
  // comparison with end must come before the dereference: for "1" the pointer already stands at
  // the end.
  if (e1 != std::errc() || after_settled == end || *after_settled != '/' || status.settled < 0) {
    return std::nullopt;
  }
  auto [after_failed, e2] = std::from_chars(after_settled + 1, end, status.failed_at);
  if (e2 != std::errc() || after_failed == end || *after_failed != '/' || status.failed_at < -1) {
    return std::nullopt;
  }
  // The rest is taken whole, further slashes included: "3/5/a/b: c" gives 3, 5 and "a/b: c". It
  // may be empty, but the second slash must be there.
  status.failure.assign(after_failed + 1, end);
  return status;
}

base::Status renderRecorderScript(const recorderScriptParams& params, std::string& out) {
  return kRecorderScript.Render(
      [&](std::string_view field) -> std::optional<std::string> {
        if (field == "BindingName") return params.BindingName;
        if (field == "ChunkInterval") return std::to_string(params.ChunkInterval);
        if (field == "Width") return std::to_string(params.Width);
        if (field == "Height") return std::to_string(params.Height);
        if (field == "RecorderOptions") return params.RecorderOptions;
        return std::nullopt;
      },
      out);
}

base::Status checkRecorderMimeType(const base::Context& ctx, hvxclient::Holder& page,
                                   std::string_view mime_type) {
  hvx::runtime::EvaluateArgs args;
  // Serialising the type as a JSON string quotes and escapes it, so a quote or backslash in it
  // stays inside the script's string argument.
  args.expression = "MediaRecorder.isTypeSupported(" +
                    boost::json::serialize(boost::json::string(mime_type)) + ")";
  args.returnByValue = true;
  auto reply = page.Client.Runtime.Evaluate(ctx, args);
  if (!reply) {
    return base::Fail("ask the recorder for " + std::string(mime_type), reply.error());
  }
  if (reply->exceptionDetails) {
    return base::Fail("recorder type check exception: " +
                      exceptionDescription(*reply->exceptionDetails));
  }
  const auto& value = reply->result.value;
  // Tested before as_bool, which throws on another kind. A reply that carries no value ends here
  // too.
  if (!value.is_bool()) return base::Fail("unexpected answer to isTypeSupported");
  if (!value.as_bool()) {
    return base::Fail("the browser's recorder does not support " + std::string(mime_type));
  }
  return base::Ok();
}

base::Result<std::string> initRecorderJS(const base::Context& ctx, hvxclient::Holder& page,
                                         const std::string& binding_name, std::int64_t width,
                                         std::int64_t height, const EncoderOptions& options) {
  const recorderScriptParams params{.BindingName = binding_name,
                                    .ChunkInterval = kChunkIntervalMs,
                                    .Width = width,
                                    .Height = height,
                                    .RecorderOptions = recorderOptionsJSON(options, width, height)};
  hvx::runtime::EvaluateArgs args;
  if (auto rendered = renderRecorderScript(params, args.expression); !rendered) {
    return base::Fail("render recorder script", rendered.error());
  }
  // The controller is wanted as a live object in the page, not as a copy of its data, so that its
  // functions can be called by id.
  args.returnByValue = false;
  auto reply = page.Client.Runtime.Evaluate(ctx, args);
  if (!reply) return base::Fail("evaluate recorder script", reply.error());
  // Looked at before the object id, because a reply that reports an exception may carry an id as
  // well.
  if (reply->exceptionDetails) {
    return base::Fail("recorder script exception: " +
                      exceptionDescription(*reply->exceptionDetails));
  }
  if (!reply->result.objectId || reply->result.objectId->empty()) {
    return base::Fail("recorder script did not return controller object");
  }
  return *reply->result.objectId;
}

}  // namespace encoder
