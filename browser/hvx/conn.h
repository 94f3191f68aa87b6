// The DevTools protocol connection: JSON requests matched to replies by id, events delivered to
// subscriptions, over one WebSocket (Boost.Beast) with its own reader/I-O task. Safe for use from
// several tasks at once: requests are written one at a time, each waits only for its own reply.
//
//   auto conn = hvx::Conn::Dial(ctx, "ws://127.0.0.1:9222/devtools/browser/x", options);
//   boost::json::value result;
//   auto status = (*conn)->Request(ctx, "Target.createTarget", &params_writer, &result);
#ifndef BROWSER_HVX_CONN_H_
#define BROWSER_HVX_CONN_H_

#include <boost/json/value.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/signal.h"

namespace hvx {

// Appends JSON text to `out` exactly as it is (no validation, no escaping). Requests are built
// with these so a large argument (a frame's data URL) is written once, straight into the message.
using JSONWriter = std::function<void(std::string& out)>;

class Subscription;
class ByteStream;  // what a custom dialer returns; see dialer.h

// Makes the byte-stream connection itself instead of the built-in TCP/TLS dial.
using Dialer = std::function<base::Result<std::unique_ptr<ByteStream>>(const base::Context& ctx,
                                                                       std::string_view url)>;

struct DialOptions {
  // Largest frame (header included) one outgoing message may take on the wire.
  std::size_t write_buffer_size = 4096;
  // Offer permessage-deflate (no context takeover both ways).
  bool compression = false;
  // Optional; when set it alone makes the connection and the two settings above do not apply.
  Dialer dialer;
};

class Conn {
 public:
  // Opens the WebSocket (ws or wss only) and starts the reader task.
  static base::Result<std::shared_ptr<Conn>> Dial(const base::Context& ctx, std::string_view url,
                                                  const DialOptions& options);

  virtual ~Conn() = default;

  // Any thread. Sends {"id":N,"method":method,"params":...}\n and waits for the reply, the end of
  // `ctx` (its error) or the close of the connection (the connection-closed error, code kClosed).
  // `params` may be null (no "params" member); `result` may be null (the reply's result is not
  // decoded). An error reply gives "rpc error: %s (code = %d%s)".
  virtual base::Status Request(const base::Context& ctx, std::string_view method,
                               const JSONWriter* params, boost::json::value* result) = 0;

  // Any thread. Receives the params of every event named `event` that arrives from now on, until
  // `ctx` ends, the connection closes or the subscription is closed.
  virtual base::Result<std::unique_ptr<Subscription>> Subscribe(const base::Context& ctx,
                                                                std::string_view event) = 0;

  // Any thread. Fails every waiting request at once, ends every subscription and closes the socket
  // without a close frame. A second close returns the connection-closed error.
  virtual base::Status Close() = 0;
};

// The events of one name on one connection, buffered without bound in arrival order.
class Subscription {
 public:
  virtual ~Subscription() = default;
  // Any thread. A signal that fires when an event is waiting or the subscription has ended; once
  // the last waiting event is taken, the next call gives a fresh signal that has not fired.
  virtual base::Signal Ready() = 0;
  // Any thread. Waits for the next event's params; an error once the subscription has ended and
  // nothing is left (the context's error at once if the context ended, even with events left).
  virtual base::Result<boost::json::value> Recv() = 0;
  virtual void Close() = 0;
};

}  // namespace hvx

#endif  // BROWSER_HVX_CONN_H_
