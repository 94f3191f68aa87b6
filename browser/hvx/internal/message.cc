/*
 * Writes requests as JSON text by appending to one string, and turns the error value of a reply
 * into a readable error.
 */
#include "browser/hvx/internal/message.h"

#include <boost/json/serialize.hpp>

#include "browser/hvx/internal/decode.h"
#include "browser/hvx/internal/str.h"
#include "browser/hvx/json_writer.h"

namespace hvx::internal {

std::string BuildRequest(std::uint64_t id, std::string_view method, const JSONWriter* params,
                         std::string_view session_id) {
  std::string out;
  out.reserve(64 + method.size() + session_id.size());
  out.append("{\"id\":");
  json::AppendInt(out, static_cast<std::int64_t>(id));
  if (!session_id.empty()) {
    out.append(",\"sessionId\":");
    json::AppendString(out, session_id);
  }
  out.append(",\"method\":");
  json::AppendString(out, method);
  // A writer that tests false is treated like a null pointer: no params member.
  if (params && *params) {
    out.append(",\"params\":");
    (*params)(out);
  }
  out.append("}\n");
  return out;
}

base::Error RPCError(const boost::json::value& error) {
  std::int64_t code = 0;
  std::string message;
  std::string data;
  // Decoding is lenient: a member that is missing or of the wrong type keeps its default, so a
  // malformed error still yields a text, with code 0.
  if (const auto* obj = error.if_object()) {
    (void)GetInt(*obj, "code", code);
    (void)GetString(*obj, "message", message);
    if (const auto* d = Find(*obj, "data")) {
      // A string goes in as it is; serialize would add quotes and escapes.
      data = d->is_string() ? std::string(d->get_string()) : boost::json::serialize(*d);
    }
  }
  return base::Error(internal::Cat("rpc error: ", message, " (code = ", code,
                                   data.empty() ? "" : ", data = " + data, ")"));
}

}  // namespace hvx::internal
