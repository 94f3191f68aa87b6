// Reading typed records out of decoded JSON replies and events. Members a record does not know
// are ignored; a missing or null member leaves the field as it is; a member of the wrong type is an
// error that names the member.
#ifndef BROWSER_HVX_INTERNAL_DECODE_H_
#define BROWSER_HVX_INTERNAL_DECODE_H_

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace hvx::internal {

// The object in `value`, or an error (`what` names it) when it is anything else.
base::Result<const boost::json::object*> AsObject(const boost::json::value& value,
                                                  std::string_view what);

base::Status GetString(const boost::json::object& obj, std::string_view name, std::string& out);
base::Status GetString(const boost::json::object& obj, std::string_view name,
                       std::optional<std::string>& out);
base::Status GetInt(const boost::json::object& obj, std::string_view name, std::int64_t& out);
// The member itself (any JSON), or null when missing.
const boost::json::value* Find(const boost::json::object& obj, std::string_view name);

// "decode <method> reply: cause".
base::Error DecodeError(std::string_view method, std::string_view kind, const base::Error& cause);

}  // namespace hvx::internal

#endif  // BROWSER_HVX_INTERNAL_DECODE_H_
