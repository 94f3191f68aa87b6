// A DevTools WebSocket endpoint taken apart for dialling: only "ws" and "wss" URLs without user
// information are accepted, so that nothing goes on the network for an endpoint that could not
// be dialled as asked. Boost.URL is lax about ports ("99x", "70000"), so ports are checked here.
//
//   auto endpoint = hvx::ParseEndpoint("ws://127.0.0.1:9222/devtools/browser/b1");
//   // endpoint->host == "127.0.0.1", endpoint->port == 9222, endpoint->target == "/devtools/..."
#ifndef BROWSER_HVX_ENDPOINT_H_
#define BROWSER_HVX_ENDPOINT_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace hvx {

struct Endpoint {
  bool tls = false;         // "wss"
  std::string host;         // name or address, IPv6 without brackets
  bool host_is_ip = false;  // an IPv4 or IPv6 literal
  std::uint16_t port = 0;   // the URL's, or 80 / 443
  std::string host_header;  // the Host header: host as written, with ":port" when the URL has one
  std::string target;       // path and query as written; "/" when the path is empty
};

// Any thread. Errors: the URL does not parse, its scheme is not ws or wss, it has user
// information, no host, or a port that is not a decimal number from 1 to 65535.
base::Result<Endpoint> ParseEndpoint(std::string_view url);

}  // namespace hvx

#endif  // BROWSER_HVX_ENDPOINT_H_
