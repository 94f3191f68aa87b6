// The byte stream a custom dialer returns. With a dialer the connection runs no WebSocket of its
// own: requests are written to the stream as JSON texts, each followed by a line feed, and the
// stream's bytes are read as one JSON object after the other.
#ifndef BROWSER_HVX_DIALER_H_
#define BROWSER_HVX_DIALER_H_

#include <cstddef>
#include <string_view>

#include "base/error.h"

namespace hvx {

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // The connection's reader thread only. Blocks until some bytes arrive and returns how many were
  // put into `buf` (at least one), or an error at the end of the stream or once Close was called.
  virtual base::Result<std::size_t> Read(char* buf, std::size_t size) = 0;
  // One writer at a time (the connection serialises them). Writes all of `bytes`.
  virtual base::Status Write(std::string_view bytes) = 0;
  // Any thread, once. Ends the stream; a Read that is blocked returns an error.
  virtual base::Status Close() = 0;
};

}  // namespace hvx

#endif  // BROWSER_HVX_DIALER_H_
