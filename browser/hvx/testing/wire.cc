/*
 * Runs the connection's request builder and message reader directly, with no socket.
 */
#include "browser/hvx/testing/wire.h"

#include <algorithm>

#include "browser/hvx/internal/message.h"
#include "browser/hvx/internal/message_reader.h"

namespace hvx::testing {

std::string RequestMessage(std::uint64_t id, std::string_view method, const JSONWriter* params) {
  return internal::BuildRequest(id, method, params);
}

base::Status ReadMessage(std::string_view message, std::size_t piece_size,
                         const std::function<void(boost::json::value)>& on_value) {
  internal::MessageReader reader;
  // The body runs before the test, so an empty message is still fed once, as final. Ten bytes in
  // pieces of 4 go as 4, 4 and 2, the last flagged final; piece_size must be at least 1.
  do {
    const std::string_view piece = message.substr(0, std::min(piece_size, message.size()));
    message.remove_prefix(piece.size());
    QEL_RETURN_IF_ERROR(reader.Feed(piece, message.empty(), on_value));
  } while (!message.empty());
  return base::Ok();
}

}  // namespace hvx::testing
