// Small appenders for writing request parameters straight into the message being built, so that
// a request's JSON is written once, in place, with no intermediate document.
//
//   std::string out = "{\"name\":";
//   hvx::json::AppendString(out, name);   // quoted, escaped as JSON requires
//   out += '}';
#ifndef BROWSER_HVX_JSON_WRITER_H_
#define BROWSER_HVX_JSON_WRITER_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace boost::json {
class value;
}

namespace hvx::json {

// Any thread. Appends `text` as a JSON string literal (quotes and escapes included).
void AppendString(std::string& out, std::string_view text);
// Any thread. Appends "true" or "false".
void AppendBool(std::string& out, bool value);
// Any thread. Appends a decimal integer.
void AppendInt(std::string& out, std::int64_t value);
// Any thread. Appends `value` serialized as JSON.
void AppendValue(std::string& out, const boost::json::value& value);
// Any thread. Appends the member name: "name": (with the comma before it unless `first`).
void AppendKey(std::string& out, std::string_view name, bool& first);

}  // namespace hvx::json

#endif  // BROWSER_HVX_JSON_WRITER_H_
