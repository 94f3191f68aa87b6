// The DevTools protocol connection: JSON requests matched to replies by id, events delivered to
// subscriptions, over one WebSocket (Boost.Beast) with its own I/O thread, or over the DevTools
// pipe of a browser this process started (OpenPipe). Safe for use from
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
// A writer that appends a lot should reserve room for it first (out.reserve(out.size() + n +
// kMessageSlack)) so that the message never has to be moved to a larger buffer.
using JSONWriter = std::function<void(std::string& out)>;

// Room for what follows a large value in a request (closing brackets, the line feed).
inline constexpr std::size_t kMessageSlack = 256;

// Outgoing messages larger than this go uncompressed even when compression was negotiated.
// Chromium's inflater is superlinear: on the loopback interface a Runtime.callFunctionOn with a
// base64 argument took, plain vs compressed, about 2.8 vs 3.3 ms at 8 KiB, 2.6 vs 4.7 ms at
// 16 KiB, 3.0 vs 9 ms at 32 KiB, 9 vs 18 ms at 64 KiB, 57 vs 158 ms at 1 MiB and 0.28 vs 1.5 s at
// 4 MiB (Chromium 156, chromium_compression_benchmark). Up to 8 KiB the two are within noise,
// and the small messages that stay compressed still save bytes on a slow link.
inline constexpr std::size_t kCompressThreshold = 8 * 1024;

class Subscription;
class ByteStream;  // what a custom dialer returns; see dialer.h

// Makes the byte-stream connection itself instead of the built-in WebSocket dial; the JSON
// messages then travel over that stream as they are, one after the other.
using Dialer = std::function<base::Result<std::unique_ptr<ByteStream>>(const base::Context& ctx,
                                                                       std::string_view url)>;

struct DialOptions {
  // Largest frame (header included) one outgoing message may take on the wire; every message
  // goes out as one frame or fails with "message too large".
  std::size_t write_buffer_size = 4096;
  // Offer permessage-deflate (no context takeover both ways, level 1).
  bool compression = false;
  // With compression negotiated, messages up to this size are compressed, larger ones are not.
  std::size_t compress_threshold = kCompressThreshold;
  // Optional; when set it alone makes the connection and the settings above do not apply.
  Dialer dialer{};
};

// A connection over a browser's DevTools pipe (see Conn::OpenPipe).
struct PipeOptions {
  // Largest outgoing message, its NUL included; a larger one fails with "message too large", as
  // a frame too large for the WebSocket's write buffer does.
  std::size_t max_outgoing_message = 4096;
  // Largest incoming message, its NUL not counted; a larger one ends the connection with that
  // as its cause. The WebSocket parses messages as they stream in; here a browser that never
  // sends the NUL must not grow the parser without end.
  std::size_t max_incoming_message = 4096;
};

class Conn {
 public:
  // Caller's thread. Opens the WebSocket (ws or wss only) and starts the I/O thread. The context
  // bounds the whole dial (TCP, TLS and WebSocket handshakes): when it ends first, the socket is
  // closed and the context's error returned. Errors: bad URL (before any traffic), connection or
  // TLS failure, failed handshake, compression answered with other parameters, context ended.
  static base::Result<std::shared_ptr<Conn>> Dial(const base::Context& ctx, std::string_view url,
                                                  const DialOptions& options);

  // Caller's thread. A connection over the DevTools pipe of a browser started with
  // --remote-debugging-pipe: `to_browser` is the write end of the pipe the browser reads on its
  // descriptor 3, `from_browser` the read end of the one it writes on its descriptor 4. Takes both
  // descriptors over, whatever the outcome. Each message is the request's JSON text ended by a NUL
  // byte; the connection ends when the browser closes its end. Sessions (SessionRequest) work as
  // on a WebSocket. Error: the transport's resources cannot be made.
  static base::Result<std::shared_ptr<Conn>> OpenPipe(int to_browser, int from_browser,
                                                      const PipeOptions& options);

  // Closes the connection if it is still open.
  virtual ~Conn() = default;

  // Any thread. Sends {"id":N,"method":method,"params":...}\n and waits for the reply, the end of
  // `ctx` (its error) or the close of the connection (the connection-closed error, code kClosed).
  // `params` may be null (no "params" member); `result` may be null (the reply's result is not
  // kept). An error reply gives "rpc error: %s (code = %d%s)". A message that cannot go out as one
  // frame gives "message too large …", and so does every later request on this connection.
  virtual base::Status Request(const base::Context& ctx, std::string_view method,
                               const JSONWriter* params, boost::json::value* result) = 0;

  // Any thread. Receives the params of every event named `event` without a sessionId that arrives
  // from now on, until `ctx` ends, the connection closes or the subscription is closed. Error: the
  // connection is closed.
  virtual base::Result<std::unique_ptr<Subscription>> Subscribe(const base::Context& ctx,
                                                                std::string_view event) = 0;

  // Any thread. Request on the session `session_id` of this browser-level connection (Target.
  // attachToTarget with flatten): the message carries the top-level "sessionId" and the reply is
  // matched by id as any other. An empty id is Request itself. A connection that knows no
  // sessions fails with "sessions not supported".
  virtual base::Status SessionRequest(const base::Context& ctx, std::string_view session_id,
                                      std::string_view method, const JSONWriter* params,
                                      boost::json::value* result);

  // Any thread. Subscribe, but to the events of one session only: those whose top-level
  // "sessionId" is `session_id`. Subscribe itself takes only the events that carry no sessionId;
  // an empty id is Subscribe itself.
  virtual base::Result<std::unique_ptr<Subscription>> SessionSubscribe(const base::Context& ctx,
                                                                       std::string_view session_id,
                                                                       std::string_view event);

  // Any thread. Fails every waiting request at once, ends every subscription and closes the socket
  // without a close frame. Returns the error of closing the socket, if any; a second close
  // returns the connection-closed error.
  virtual base::Status Close() = 0;
};

// The events of one name on one connection, buffered without bound in arrival order.
class Subscription {
 public:
  // Closes the subscription.
  virtual ~Subscription() = default;
  // Any thread. A signal that fires when an event is waiting or the subscription has ended; once
  // the last waiting event is taken, the next call gives a fresh signal that has not fired.
  virtual base::Signal Ready() = 0;
  // Any thread. Waits for the next event's params; once the subscription has ended and nothing is
  // left, the error that ended it (the context's error at once if the context ended, even with
  // events left; the connection-closed error; "subscription closed").
  virtual base::Result<boost::json::value> Recv() = 0;
  // Any thread. Ends the subscription; later events are not kept. Closing twice is harmless.
  virtual void Close() = 0;
};

// The connection-closed error, code kClosed: "connection closed", or "connection closed: cause"
// when the connection closed itself after a failed read.
base::Error ConnectionClosedError();

}  // namespace hvx

#endif  // BROWSER_HVX_CONN_H_
