/*
 * Turns typed calls into DevTools requests of the Target domain and their replies back into typed
 * values. Each operation builds a writer for its params, passes it to internal::Call on the
 * borrowed connection, and, where a result matters, decodes it. Failures of the call and of the
 * decoding both leave through TypedError, so a caller sees one error form. Domain keeps no state
 * besides the connection pointer.
 */
#include "browser/hvx/target.h"

#include "browser/hvx/internal/decode.h"
#include "browser/hvx/internal/typed.h"
#include "browser/hvx/json_writer.h"

namespace hvx::target {
namespace {

constexpr std::string_view kDomain = "Target";

// The writer holds a reference to `targetId`, not a copy, so it must not outlive the caller's
// string. Both callers use it up within their own call.
JSONWriter TargetIDParams(const std::string& targetId) {
  return [&targetId](std::string& out) {
    out.append("{\"targetId\":");
    json::AppendString(out, targetId);
    out.push_back('}');
  };
}

}  // namespace

void CreateTargetArgs::WriteMembers(std::string& out) const {
  // One flag is shared by all the appends below, since only the first member goes without a comma.
  // With url "about:blank", height 600 and the rest unset, the text is
  // "url":"about:blank","height":600.
  bool first = true;
  json::AppendKey(out, "url", first);
  json::AppendString(out, url);
  const auto add_int = [&](std::string_view name, const std::optional<int>& v) {
    // Only an unset value is skipped; a set 0 or false is still written.
    if (!v) return;
    json::AppendKey(out, name, first);
    json::AppendInt(out, *v);
  };
  const auto add_bool = [&](std::string_view name, const std::optional<bool>& v) {
    if (!v) return;
    json::AppendKey(out, name, first);
    json::AppendBool(out, *v);
  };
  add_int("width", width);
  add_int("height", height);
  if (browserContextId) {
    json::AppendKey(out, "browserContextId", first);
    json::AppendString(out, *browserContextId);
  }
  add_bool("enableBeginFrameControl", enableBeginFrameControl);
  add_bool("newWindow", newWindow);
  add_bool("background", background);
  add_bool("forTab", forTab);
}

base::Result<CreateTargetReply> DecodeCreateTargetReply(const boost::json::value& result) {
  constexpr std::string_view kMethod = "Target.createTarget";
  auto obj = internal::AsObject(result, "result");
  if (!obj) return base::Fail(internal::DecodeError(kMethod, "reply", obj.error()));
  CreateTargetReply reply;
  if (auto s = internal::GetString(**obj, "targetId", reply.targetId); !s) {
    return base::Fail(internal::DecodeError(kMethod, "reply", s.error()));
  }
  return reply;
}

base::Result<CreateTargetReply> Domain::CreateTarget(const base::Context& ctx,
                                                     const CreateTargetArgs& args) const {
  // WriteMembers leaves out the braces, so they are added here to make a complete object.
  const JSONWriter params = [&args](std::string& out) {
    out.push_back('{');
    args.WriteMembers(out);
    out.push_back('}');
  };
  boost::json::value result;
  if (auto s = internal::Call(conn_, ctx, "Target.createTarget", &params, &result); !s) {
    return base::Fail(internal::TypedError(kDomain, "CreateTarget", s.error()));
  }
  auto reply = DecodeCreateTargetReply(result);
  // The decode error already names the protocol method; this adds the domain and operation in
  // front of it.
  if (!reply) return base::Fail(internal::TypedError(kDomain, "CreateTarget", reply.error()));
  return reply;
}

base::Status Domain::ActivateTarget(const base::Context& ctx, const std::string& targetId) const {
  const JSONWriter params = TargetIDParams(targetId);
  // The null result pointer means the reply's content is not looked at; only success or failure
  // counts.
  if (auto s = internal::Call(conn_, ctx, "Target.activateTarget", &params, nullptr); !s) {
    return base::Fail(internal::TypedError(kDomain, "ActivateTarget", s.error()));
  }
  return base::Ok();
}

base::Status Domain::CloseTarget(const base::Context& ctx, const std::string& targetId) const {
  const JSONWriter params = TargetIDParams(targetId);
  if (auto s = internal::Call(conn_, ctx, "Target.closeTarget", &params, nullptr); !s) {
    return base::Fail(internal::TypedError(kDomain, "CloseTarget", s.error()));
  }
  return base::Ok();
}

base::Result<std::string> Domain::AttachToTarget(const base::Context& ctx,
                                                 const std::string& targetId) const {
  constexpr std::string_view kMethod = "Target.attachToTarget";
  // Written out here because TargetIDParams closes its object right after the id and leaves no
  // room for flatten.
  const JSONWriter params = [&targetId](std::string& out) {
    out.append("{\"targetId\":");
    json::AppendString(out, targetId);
    out.append(",\"flatten\":true}");
  };
  boost::json::value result;
  if (auto s = internal::Call(conn_, ctx, kMethod, &params, &result); !s) {
    return base::Fail(internal::TypedError(kDomain, "AttachToTarget", s.error()));
  }
  std::string session_id;
  auto obj = internal::AsObject(result, "result");
  // A result that is not an object and a bad sessionId are both gathered into one status, so that
  // a single return below wraps them alike.
  base::Status decoded = obj ? internal::GetString(**obj, "sessionId", session_id)
                             : base::Status(base::Fail(obj.error()));
  // GetString lets an absent member through and leaves the string empty, so this check catches
  // both cases. Without it a caller would get an empty id, which elsewhere means the browser level
  // and not a session.
  if (decoded && session_id.empty()) decoded = base::Fail("sessionId: missing or empty");
  if (!decoded) {
    return base::Fail(internal::TypedError(
        kDomain, "AttachToTarget", internal::DecodeError(kMethod, "reply", decoded.error())));
  }
  return session_id;
}

base::Status Domain::DetachFromTarget(const base::Context& ctx,
                                      const std::string& sessionId) const {
  const JSONWriter params = [&sessionId](std::string& out) {
    out.append("{\"sessionId\":");
    json::AppendString(out, sessionId);
    out.push_back('}');
  };
  if (auto s = internal::Call(conn_, ctx, "Target.detachFromTarget", &params, nullptr); !s) {
    return base::Fail(internal::TypedError(kDomain, "DetachFromTarget", s.error()));
  }
  return base::Ok();
}

}  // namespace hvx::target
