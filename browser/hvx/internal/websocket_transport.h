// The WebSocket transport on Boost.Beast: the TCP (and TLS) connection, the opening handshake with
// the exact permessage-deflate offer and the check of the answer, and one I/O thread per
// connection on which every stream operation runs. Only this file's source includes Beast.
#ifndef BROWSER_HVX_INTERNAL_WEBSOCKET_TRANSPORT_H_
#define BROWSER_HVX_INTERNAL_WEBSOCKET_TRANSPORT_H_

#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "browser/hvx/conn.h"
#include "browser/hvx/endpoint.h"
#include "browser/hvx/internal/transport.h"

namespace hvx::internal {

// The offer sent when compression is requested; the only answer accepted is the same.
inline constexpr std::string_view kDeflateOffer =
    "permessage-deflate; server_no_context_takeover; client_no_context_takeover";

// Bytes read from the socket at a time.
inline constexpr std::size_t kReadBufferSize = 4096;

// Caller's thread. Connects to `endpoint` and runs the handshake; see Conn::Dial for the errors.
base::Result<std::shared_ptr<Transport>> DialWebSocket(const base::Context& ctx,
                                                       const Endpoint& endpoint,
                                                       const DialOptions& options);

}  // namespace hvx::internal

#endif  // BROWSER_HVX_INTERNAL_WEBSOCKET_TRANSPORT_H_
