/*
 * Reads single members out of parsed JSON objects into typed fields. The getters look a member up
 * through Find, which folds missing and null into one case, and then succeed without touching the
 * output. A present member that does not convert fails through WrongType, and its field keeps the
 * value it had.
 */
#include "browser/hvx/internal/decode.h"

#include <cmath>

#include "browser/hvx/internal/str.h"

namespace hvx::internal {
namespace {

std::string_view KindOf(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "number";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
  }
  return "value";
}

base::Error WrongType(std::string_view name, std::string_view want, const boost::json::value& v) {
  return base::Error(internal::Cat(name, ": cannot decode ", KindOf(v), " as ", want));
}

}  // namespace

base::Result<const boost::json::object*> AsObject(const boost::json::value& value,
                                                  std::string_view what) {
  if (const auto* obj = value.if_object()) return obj;
  return base::Fail(WrongType(what, "object", value));
}

const boost::json::value* Find(const boost::json::object& obj, std::string_view name) {
  const auto it = obj.find(boost::json::string_view(name.data(), name.size()));
  if (it == obj.end() || it->value().is_null()) return nullptr;
  return &it->value();
}

base::Status GetString(const boost::json::object& obj, std::string_view name, std::string& out) {
  const auto* v = Find(obj, name);
  if (!v) return base::Ok();
  const auto* s = v->if_string();
  if (!s) return base::Fail(WrongType(name, "string", *v));
  out.assign(s->data(), s->size());
  return base::Ok();
}

base::Status GetString(const boost::json::object& obj, std::string_view name,
                       std::optional<std::string>& out) {
  // Asked first because the plain overload also succeeds for a missing member, which would turn an
  // unset field into an empty string.
  if (!Find(obj, name)) return base::Ok();
  std::string text;
  QEL_RETURN_IF_ERROR(GetString(obj, name, text));
  out = std::move(text);
  return base::Ok();
}

base::Status GetInt(const boost::json::object& obj, std::string_view name, std::int64_t& out) {
  const auto* v = Find(obj, name);
  if (!v) return base::Ok();
  if (const auto* i = v->if_int64()) {
    out = *i;
    return base::Ok();
  }
  // Boost.JSON parses integers above INT64_MAX as uint64; 9223372036854775808 is refused here and
  // ends as an error, not as a negative number.
  if (const auto* u = v->if_uint64(); u && *u <= static_cast<std::uint64_t>(INT64_MAX)) {
    out = static_cast<std::int64_t>(*u);
    return base::Ok();
  }
  // Takes whole numbers held as doubles: 1e3 gives 1000, 1.5 fails. The 9e18 bound stays below
  // INT64_MAX, about 9.22e18, so the cast cannot overflow; NaN and infinity fail it too.
  if (const auto* d = v->if_double(); d && std::abs(*d) < 9e18 && *d == std::trunc(*d)) {
    out = static_cast<std::int64_t>(*d);
    return base::Ok();
  }
  return base::Fail(WrongType(name, "integer", *v));
}

base::Error DecodeError(std::string_view method, std::string_view kind, const base::Error& cause) {
  return base::Wrap(internal::Cat("decode ", method, " ", kind), cause);
}

}  // namespace hvx::internal
