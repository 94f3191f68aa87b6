/*
 * Fills the recorder script's template, evaluates it in the page and returns the remote object id
 * of the controller it yields. The rendered text goes straight into the expression of the Evaluate
 * call, and each stage that can fail has an error of its own, so a message tells a template fault
 * from a lost connection or a script that threw.
 */
#include "encoder/recorder_script.h"

#include <optional>
#include <string_view>

#include "browser/hvx/runtime.h"
#include "encoder/recorder_script_text.h"
#include "encoder/text_template.h"

namespace encoder {
namespace {

// Parsed during static initialisation, before main: a broken template stops the program at once.
const TextTemplate& kRecorderScript = MustParseTemplate("recorderScript", kRecorderScriptText);

}  // namespace

base::Status renderRecorderScript(const recorderScriptParams& params, std::string& out) {
  return kRecorderScript.Render(
      [&](std::string_view field) -> std::optional<std::string> {
        // Numbers go in as decimal text; a field name outside these four gets no value.
        if (field == "BindingName") return params.BindingName;
        if (field == "ChunkInterval") return std::to_string(params.ChunkInterval);
        if (field == "Width") return std::to_string(params.Width);
        if (field == "Height") return std::to_string(params.Height);
        return std::nullopt;
      },
      out);
}

base::Result<std::string> initRecorderJS(const base::Context& ctx, hvxclient::Holder& page,
                                         const std::string& binding_name, std::int64_t width,
                                         std::int64_t height) {
  const recorderScriptParams params{.BindingName = binding_name,
                                    .ChunkInterval = kChunkIntervalMs,
                                    .Width = width,
                                    .Height = height};
  hvx::runtime::EvaluateArgs args;
  if (auto rendered = renderRecorderScript(params, args.expression); !rendered) {
    return base::WrapFail("render recorder script", rendered.error());
  }
  // The controller has to stay alive in the page and be named by an id; by value, the reply would
  // carry a copy and no id.
  args.returnByValue = false;
  auto reply = page.Client.Runtime.Evaluate(ctx, args);
  if (!reply) return base::WrapFail("evaluate recorder script", reply.error());
  // A script that throws still gets a successful reply, so this check is needed besides the one
  // above.
  if (reply->exceptionDetails) {
    const auto& exception = reply->exceptionDetails->exception;
    const std::string description =
        exception && exception->description ? *exception->description : "unknown";
    return base::Fail("recorder script exception: " + description);
  }
  // A script that ends in a primitive or undefined has no object id.
  if (!reply->result.objectId || reply->result.objectId->empty()) {
    return base::Fail("recorder script did not return controller object");
  }
  return *reply->result.objectId;
}

}  // namespace encoder
