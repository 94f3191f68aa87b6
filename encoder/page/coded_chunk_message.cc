/*
 * Turns one JSON payload into a codedChunkMessage, or into an error that says what was wrong.
 * parseCodedChunkMessage parses the text, then looks for each member on its own, so one object may
 * fill several fields; the helpers above it decode base64 and read the coder's configuration. The
 * first error ends the read, and fields already filled are dropped with it.
 */
#include "encoder/page/coded_chunk_message.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cmath>
#include <utility>

#include "encoder/common/webcodecs_colour.h"
#include "encoder/page/base64.h"

namespace encoder {
namespace {

// The view points into the object's own storage, so it must be copied before the JSON value goes
// away. A missing key and a value that is not a string both give an empty view.
std::string_view stringOr(const boost::json::object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  return value && value->is_string() ? std::string_view(value->as_string()) : std::string_view();
}

base::Result<std::string> decodeBase64(const boost::json::value& value, std::string_view what) {
  if (!value.is_string()) return base::Fail(std::string(what) + " is not a string");
  std::string bytes;
  if (!AppendBase64Decoded(value.as_string(), bytes)) {
    return base::Fail(std::string(what) + " is not base64");
  }
  return bytes;
}

base::Result<CoderConfig> readConfig(const boost::json::value& value) {
  const auto* object = value.if_object();
  if (!object) return base::Fail("config is not an object");
  CoderConfig config;
  config.codec = std::string(stringOr(*object, "codec"));
  if (const auto* description = object->if_contains("description")) {
    QEL_ASSIGN_OR_RETURN(config.description, decodeBase64(*description, "config.description"));
  }
  if (const auto* space = object->if_contains("colorSpace"); space && space->is_object()) {
    const auto& c = space->as_object();
    // Stays nullopt when fullRange is missing or not a boolean, which keeps "not said" apart from
    // an explicit false.
    std::optional<bool> full_range;
    if (const auto* full = c.if_contains("fullRange"); full && full->is_bool()) {
      full_range = full->as_bool();
    }
    config.colour = ColourFromColorSpace({.matrix = std::string(stringOr(c, "matrix")),
                                          .full_range = full_range,
                                          .transfer = std::string(stringOr(c, "transfer")),
                                          .primaries = std::string(stringOr(c, "primaries"))});
  }
  return config;
}

}  // namespace

base::Result<codedChunkMessage> parseCodedChunkMessage(std::string_view payload) {
  boost::system::error_code ec;
  const boost::json::value json = boost::json::parse(payload, ec);
  if (ec) return base::Fail("malformed JSON: " + ec.message());
  const auto* object = json.if_object();
  if (!object) return base::Fail("not a JSON object");
  codedChunkMessage message;
  if (const auto* config = object->if_contains("config")) {
    QEL_ASSIGN_OR_RETURN(message.config, readConfig(*config));
  }
  // timestamp, key and alpha are looked at only beside a chunk; without one they are ignored.
  if (const auto* chunk = object->if_contains("chunk")) {
    EncodedChunk out;
    QEL_ASSIGN_OR_RETURN(out.data, decodeBase64(*chunk, "chunk"));
    // The parser picks the number's kind from its spelling: 33333 is an int64, 3.3333E4 a double.
    // Both must give 33333.
    const auto* timestamp = object->if_contains("timestamp");
    if (timestamp && timestamp->is_int64()) {
      out.timestamp_us = timestamp->as_int64();
    } else if (timestamp && timestamp->is_uint64() && timestamp->as_uint64() <= INT64_MAX) {
      out.timestamp_us = static_cast<std::int64_t>(timestamp->as_uint64());
    } else if (timestamp && timestamp->is_double() && std::isfinite(timestamp->as_double()) &&
               std::fabs(timestamp->as_double()) < 9e15 &&
               timestamp->as_double() == std::floor(timestamp->as_double())) {
      // Doubles below 2^53, about 9.007e15, hold whole numbers exactly, so under the 9e15 bound
      // this cast loses nothing. 1.5 has already failed the floor comparison.
      out.timestamp_us = static_cast<std::int64_t>(timestamp->as_double());
    } else {
      return base::Fail("chunk without a whole timestamp in microseconds");
    }
    if (const auto* key = object->if_contains("key")) {
      if (!key->is_bool()) return base::Fail("key is not a boolean");
      out.key = key->as_bool();
    }
    // The frame's alpha layer, coded by the page's second coder; absent in an opaque stream.
    if (const auto* alpha = object->if_contains("alpha")) {
      QEL_ASSIGN_OR_RETURN(out.alpha, decodeBase64(*alpha, "alpha"));
      // An opaque stream leaves the member out, so an alpha that is set holds at least one byte.
      if (out.alpha->empty()) return base::Fail("alpha is empty");
    }
    message.chunk = std::move(out);
  }
  message.warning = std::string(stringOr(*object, "warning"));
  message.failure = std::string(stringOr(*object, "failure"));
  if (const auto* done = object->if_contains("done")) {
    if (!done->is_bool()) return base::Fail("done is not a boolean");
    message.done = done->as_bool();
  }
  return message;
}

}  // namespace encoder
