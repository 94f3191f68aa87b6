#include "browser/hvx/json_writer.h"

#include <algorithm>
#include <boost/json/serializer.hpp>
#include <boost/json/value.hpp>
#include <charconv>

namespace hvx::json {
namespace {

// Serializes into `out`'s own storage in pieces, growing it as needed: no temporary string and
// no zero-filling of reserved room. Room already reserved is used as it is, however little: asking
// for more than the capacity reallocates, and a request holding a frame's data URL fills its
// reserve but for a few bytes, so growing it there would copy the whole frame into a buffer of
// twice its size.
void Drain(boost::json::serializer& sr, std::string& out) {
  constexpr std::size_t kMinGrowth = 256;
  constexpr std::size_t kMaxPiece = 64 * 1024;
  while (!sr.done()) {
    const std::size_t used = out.size();
    const std::size_t left = out.capacity() - used;
    const std::size_t room = left > 0 ? std::min(left, kMaxPiece) : kMinGrowth;
    out.resize_and_overwrite(used + room, [&](char* data, std::size_t) {
      return used + sr.read(data + used, room).size();
    });
  }
}

}  // namespace

void AppendString(std::string& out, std::string_view text) {
  boost::json::serializer sr;
  sr.reset(boost::json::string_view(text.data(), text.size()));
  out.reserve(out.size() + text.size() + 2);
  Drain(sr, out);
}

void AppendBool(std::string& out, bool value) { out.append(value ? "true" : "false"); }

void AppendInt(std::string& out, std::int64_t value) {
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

void AppendValue(std::string& out, const boost::json::value& value) {
  boost::json::serializer sr;
  sr.reset(&value);
  Drain(sr, out);
}

void AppendKey(std::string& out, std::string_view name, bool& first) {
  if (!first) out.push_back(',');
  first = false;
  AppendString(out, name);
  out.push_back(':');
}

}  // namespace hvx::json
