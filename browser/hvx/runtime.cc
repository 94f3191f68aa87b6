/*
 * Writes the parameters of Runtime calls as JSON and turns the replies and the binding event back
 * into structs. A Domain method builds a writer, passes it to internal::Call with the connection,
 * and gives the result to a decoder if the reply matters. The writers capture the arguments by
 * reference, so they may run only while the method does. Decoders name the wire method in their
 * errors, and Domain methods then put the operation in front. Events take another path:
 * BindingCalled subscribes, and the client decodes on each Recv.
 */
#include "browser/hvx/runtime.h"

#include "browser/hvx/internal/decode.h"
#include "browser/hvx/internal/typed.h"
#include "browser/hvx/json_writer.h"

namespace hvx::runtime {
namespace {

constexpr std::string_view kDomain = "Runtime";

// Decode failures pass through here as well as call failures, so one may read "hvx.Runtime:
// Evaluate: decode Runtime.evaluate reply: …".
base::Error Typed(std::string_view operation, const base::Error& cause) {
  return internal::TypedError(kDomain, operation, cause);
}

// Fills `out` member by member, so after an error it may be half filled; the callers here then
// drop it. `what` names the value in the error when it is not an object.
base::Status DecodeRemoteObject(const boost::json::value& value, std::string_view what,
                                RemoteObject& out) {
  QEL_ASSIGN_OR_RETURN(const auto* obj, internal::AsObject(value, what));
  const auto& o = *obj;
  QEL_RETURN_IF_ERROR(internal::GetString(o, "type", out.type));
  QEL_RETURN_IF_ERROR(internal::GetString(o, "subtype", out.subtype));
  QEL_RETURN_IF_ERROR(internal::GetString(o, "className", out.className));
  // Copied as it is, whatever its JSON type. A missing value and a JSON null both end up as null.
  if (const auto* v = internal::Find(o, "value")) out.value = *v;
  QEL_RETURN_IF_ERROR(internal::GetString(o, "objectId", out.objectId));
  QEL_RETURN_IF_ERROR(internal::GetString(o, "description", out.description));
  return base::Ok();
}

base::Status DecodeExceptionDetails(const boost::json::value& value,
                                    std::optional<ExceptionDetails>& out) {
  QEL_ASSIGN_OR_RETURN(const auto* obj, internal::AsObject(value, "exceptionDetails"));
  const auto& o = *obj;
  // Built aside and moved out at the end, so a failure leaves `out` as it was.
  ExceptionDetails details;
  QEL_RETURN_IF_ERROR(internal::GetInt(o, "exceptionId", details.exceptionId));
  QEL_RETURN_IF_ERROR(internal::GetString(o, "text", details.text));
  QEL_RETURN_IF_ERROR(internal::GetInt(o, "lineNumber", details.lineNumber));
  QEL_RETURN_IF_ERROR(internal::GetInt(o, "columnNumber", details.columnNumber));
  if (const auto* e = internal::Find(o, "exception")) {
    RemoteObject exception;
    QEL_RETURN_IF_ERROR(DecodeRemoteObject(*e, "exceptionDetails.exception", exception));
    details.exception = std::move(exception);
  }
  out = std::move(details);
  return base::Ok();
}

// Evaluate and CallFunctionOn answer with the same two members.
template <typename Reply>
base::Result<Reply> DecodeResultReply(std::string_view method, const boost::json::value& result) {
  // The macros return from this lambda, not from the function, so each failure inside gets its
  // "decode … reply" text in one place below.
  const auto decode = [&]() -> base::Result<Reply> {
    QEL_ASSIGN_OR_RETURN(const auto* obj, internal::AsObject(result, "result"));
    Reply reply;
    if (const auto* r = internal::Find(*obj, "result")) {
      QEL_RETURN_IF_ERROR(DecodeRemoteObject(*r, "result", reply.result));
    }
    // A script that throws still gives a successful Result: callers have to look at
    // exceptionDetails to tell it from a normal return.
    if (const auto* e = internal::Find(*obj, "exceptionDetails")) {
      QEL_RETURN_IF_ERROR(DecodeExceptionDetails(*e, reply.exceptionDetails));
    }
    return reply;
  };
  auto reply = decode();
  if (!reply) return base::Fail(internal::DecodeError(method, "reply", reply.error()));
  return reply;
}

void AddOptionalBool(std::string& out, std::string_view name, const std::optional<bool>& v) {
  if (!v) return;
  // Not the first member: the callers have already written one, so a comma is due. With only
  // awaitPromise set to true, Evaluate writes {"expression":"1+1","awaitPromise":true}.
  bool first = false;
  json::AppendKey(out, name, first);
  json::AppendBool(out, *v);
}

}  // namespace

base::Result<EvaluateReply> DecodeEvaluateReply(const boost::json::value& result) {
  return DecodeResultReply<EvaluateReply>("Runtime.evaluate", result);
}

base::Result<CallFunctionOnReply> DecodeCallFunctionOnReply(const boost::json::value& result) {
  return DecodeResultReply<CallFunctionOnReply>("Runtime.callFunctionOn", result);
}

base::Result<BindingCalledEvent> DecodeBindingCalledEvent(const boost::json::value& params) {
  const auto decode = [&]() -> base::Result<BindingCalledEvent> {
    QEL_ASSIGN_OR_RETURN(const auto* obj, internal::AsObject(params, "params"));
    BindingCalledEvent event;
    QEL_RETURN_IF_ERROR(internal::GetString(*obj, "name", event.name));
    QEL_RETURN_IF_ERROR(internal::GetString(*obj, "payload", event.payload));
    QEL_RETURN_IF_ERROR(internal::GetInt(*obj, "executionContextId", event.executionContextId));
    return event;
  };
  auto event = decode();
  if (!event) {
    return base::Fail(internal::DecodeError("Runtime.bindingCalled", "event", event.error()));
  }
  return event;
}

base::Result<BindingCalledEvent> BindingCalledClient::Recv() {
  // The subscription's end error is returned as it is, without the "hvx.Runtime" prefix. A decode
  // failure uses up that one event and does not close the subscription.
  QEL_ASSIGN_OR_RETURN(const boost::json::value params, sub_->Recv());
  return DecodeBindingCalledEvent(params);
}

base::Status Domain::Enable(const base::Context& ctx) const {
  if (auto s = internal::Call(conn_, ctx, "Runtime.enable", nullptr, nullptr); !s) {
    return base::Fail(Typed("Enable", s.error()));
  }
  return base::Ok();
}

base::Status Domain::AddBinding(const base::Context& ctx, const std::string& name) const {
  const JSONWriter params = [&name](std::string& out) {
    out.append("{\"name\":");
    // AppendString writes the surrounding quotes itself, so none are added here.
    json::AppendString(out, name);
    out.push_back('}');
  };
  if (auto s = internal::Call(conn_, ctx, "Runtime.addBinding", &params, nullptr); !s) {
    return base::Fail(Typed("AddBinding", s.error()));
  }
  return base::Ok();
}

base::Result<EvaluateReply> Domain::Evaluate(const base::Context& ctx,
                                             const EvaluateArgs& args) const {
  const JSONWriter params = [&args](std::string& out) {
    // The writer appends to what `out` already holds, hence out.size(). An expression that grows
    // through escaping costs at most a further allocation.
    out.reserve(out.size() + args.expression.size() + kMessageSlack);
    out.append("{\"expression\":");
    json::AppendString(out, args.expression);
    AddOptionalBool(out, "returnByValue", args.returnByValue);
    AddOptionalBool(out, "awaitPromise", args.awaitPromise);
    out.push_back('}');
  };
  boost::json::value result;
  if (auto s = internal::Call(conn_, ctx, "Runtime.evaluate", &params, &result); !s) {
    return base::Fail(Typed("Evaluate", s.error()));
  }
  auto reply = DecodeEvaluateReply(result);
  if (!reply) return base::Fail(Typed("Evaluate", reply.error()));
  return reply;
}

base::Result<CallFunctionOnReply> Domain::CallFunctionOn(const base::Context& ctx,
                                                         const CallFunctionOnArgs& args) const {
  const JSONWriter params = [&args](std::string& out) {
    // Size the message once: the arguments (a frame's data URL) are by far its largest part.
    std::size_t size =
        out.size() + args.functionDeclaration.size() + args.objectId.size() + kMessageSlack;
    if (args.arguments) {
      // The 16 covers what surrounds each value: {"value": with 9 bytes, the closing brace and a
      // comma make 11. A hint that is too low costs a reallocation, not correctness.
      for (const auto& arg : *args.arguments) size += arg.size_hint + 16;
    }
    out.reserve(size);
    out.append("{\"functionDeclaration\":");
    json::AppendString(out, args.functionDeclaration);
    out.append(",\"objectId\":");
    json::AppendString(out, args.objectId);
    // Unset arguments leave the member out, while an empty vector writes "arguments":[].
    if (args.arguments) {
      out.append(",\"arguments\":[");
      for (std::size_t i = 0; i < args.arguments->size(); ++i) {
        const auto& arg = (*args.arguments)[i];
        if (i > 0) out.push_back(',');
        out.push_back('{');
        if (arg.value) {
          out.append("\"value\":");
          // The output goes in unescaped and unchecked, so the writer must append exactly one
          // complete JSON value, quotes included for a string.
          arg.value(out);
        }
        out.push_back('}');
      }
      out.push_back(']');
    }
    AddOptionalBool(out, "awaitPromise", args.awaitPromise);
    out.push_back('}');
  };
  boost::json::value result;
  if (auto s = internal::Call(conn_, ctx, "Runtime.callFunctionOn", &params, &result); !s) {
    return base::Fail(Typed("CallFunctionOn", s.error()));
  }
  auto reply = DecodeCallFunctionOnReply(result);
  if (!reply) return base::Fail(Typed("CallFunctionOn", reply.error()));
  return reply;
}

base::Status Domain::ReleaseObject(const base::Context& ctx, const std::string& objectId) const {
  const JSONWriter params = [&objectId](std::string& out) {
    out.append("{\"objectId\":");
    json::AppendString(out, objectId);
    out.push_back('}');
  };
  if (auto s = internal::Call(conn_, ctx, "Runtime.releaseObject", &params, nullptr); !s) {
    return base::Fail(Typed("ReleaseObject", s.error()));
  }
  return base::Ok();
}

base::Result<std::unique_ptr<BindingCalledClient>> Domain::BindingCalled(
    const base::Context& ctx) const {
  // Only subscribes: Enable and AddBinding are separate calls that this does not make. The client
  // takes over the subscription.
  auto sub = conn_->Subscribe(ctx, "Runtime.bindingCalled");
  if (!sub) return base::Fail(Typed("BindingCalled", sub.error()));
  return std::make_unique<BindingCalledClient>(std::move(*sub));
}

}  // namespace hvx::runtime
