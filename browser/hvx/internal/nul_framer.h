// Cuts the byte stream of a DevTools pipe into messages: each message is a JSON text ended by one
// NUL byte. Pieces of a message are handed on as they arrive, so a message is never gathered in a
// buffer here; only its size is counted, against a bound.
//
//   internal::NulFramer framer(kMaxIncoming);
//   auto status = framer.Feed(bytes_read, [&](std::string_view piece, bool message_end) {
//     return reader.Feed(piece, message_end, on_value);
//   });
#ifndef BROWSER_HVX_INTERNAL_NUL_FRAMER_H_
#define BROWSER_HVX_INTERNAL_NUL_FRAMER_H_

#include <cstddef>
#include <functional>
#include <string_view>

#include "base/error.h"

namespace hvx::internal {

class NulFramer {
 public:
  // A piece of one message; `message_end` when its NUL has been reached (the NUL itself is not
  // part of the piece). An error from it ends the Feed.
  using OnPiece = std::function<base::Status(std::string_view piece, bool message_end)>;

  // `max_message` bytes at most in one message, its NUL not counted.
  explicit NulFramer(std::size_t max_message) : max_message_(max_message) {}

  // One thread at a time (the reader's). Hands on `bytes` in pieces, in order, one call per
  // message end and one for the unfinished rest. Errors: the piece handler's, unchanged; "message
  // of more than N bytes" once a message passes the bound, before any byte past the bound is
  // handed on. After an error the framer is of no further use.
  base::Status Feed(std::string_view bytes, const OnPiece& on_piece);

  // Bytes of the message under way (none between messages).
  std::size_t pending() const { return pending_; }

 private:
  const std::size_t max_message_;
  std::size_t pending_ = 0;
};

}  // namespace hvx::internal

#endif  // BROWSER_HVX_INTERNAL_NUL_FRAMER_H_
