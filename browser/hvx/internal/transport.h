// What a connection runs on: a carrier of whole outgoing messages and of incoming bytes. The
// WebSocket transport (websocket_transport.h) is the normal one; a browser's DevTools pipe
// (pipe_transport.h) and a custom dialer's byte stream (stream_transport.h) are the others.
#ifndef BROWSER_HVX_INTERNAL_TRANSPORT_H_
#define BROWSER_HVX_INTERNAL_TRANSPORT_H_

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace hvx::internal {

// The connection's side of a transport; called on the transport's reader thread only.
class Receiver {
 public:
  virtual ~Receiver() = default;
  // Some incoming bytes; `message_end` when they complete a WebSocket message.
  virtual void OnData(std::string_view bytes, bool message_end) = 0;
  // The transport has ended by itself (failed read or write, close frame); nothing follows.
  virtual void OnEnd(const base::Error& cause) = 0;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Once, any thread. Starts delivering incoming bytes to `receiver`, which the transport keeps
  // until it ends.
  virtual void Start(std::shared_ptr<Receiver> receiver) = 0;
  // Any thread. Hands one whole message over for sending, in call order. Errors: "message too
  // large …" when it cannot go out as one frame (nothing is sent), or the transport has ended.
  virtual base::Status Send(std::string message) = 0;
  // Any thread but the reader thread. Closes the network connection without a close frame,
  // waits until that is done and returns its error; the receiver hears nothing more.
  virtual base::Status Shutdown() = 0;
};

}  // namespace hvx::internal

#endif  // BROWSER_HVX_INTERNAL_TRANSPORT_H_
