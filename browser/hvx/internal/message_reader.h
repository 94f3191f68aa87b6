// Cuts incoming bytes into JSON values, one after the other: from WebSocket messages that arrive
// in pieces (each message holds whole values), or from a byte stream without boundaries. The
// values are parsed as the pieces arrive, so a message is never gathered in a buffer first.
//
//   internal::MessageReader reader;
//   auto status = reader.Feed(piece, ws.is_message_done(), [&](boost::json::value v) { ... });
#ifndef BROWSER_HVX_INTERNAL_MESSAGE_READER_H_
#define BROWSER_HVX_INTERNAL_MESSAGE_READER_H_

#include <boost/json/stream_parser.hpp>
#include <boost/json/value.hpp>
#include <functional>
#include <string_view>

#include "base/error.h"

namespace hvx::internal {

class MessageReader {
 public:
  MessageReader();

  // One thread at a time (the connection's reader). Parses `bytes` and hands every value they
  // complete to `on_value`, in order; `message_end` says they end a message, which must then
  // end a value too. Error: "decode message: …"; the reader is of no further use after one.
  base::Status Feed(std::string_view bytes, bool message_end,
                    const std::function<void(boost::json::value)>& on_value);

 private:
  boost::json::stream_parser parser_;
  bool value_started_ = false;  // the parser holds part of a value
};

}  // namespace hvx::internal

#endif  // BROWSER_HVX_INTERNAL_MESSAGE_READER_H_
