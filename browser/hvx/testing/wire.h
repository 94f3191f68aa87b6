// Test and benchmark support: the connection's two message paths without a connection, for code
// outside browser/hvx that measures what it puts on the wire or takes off it (the encoder's frame
// request and chunk message benchmarks).
//
//   std::string message = hvx::testing::RequestMessage(1, "Runtime.callFunctionOn", &params);
//   auto read = hvx::testing::ReadMessage(event, 64 << 10, [&](boost::json::value v) { ... });
#ifndef BROWSER_HVX_TESTING_WIRE_H_
#define BROWSER_HVX_TESTING_WIRE_H_

#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "browser/hvx/conn.h"

namespace hvx::testing {

// The bytes the connection sends for request `id`: {"id":N,"method":…,"params":…}\n.
std::string RequestMessage(std::uint64_t id, std::string_view method, const JSONWriter* params);

// Reads one incoming WebSocket message as the connection's reader does, in pieces of
// `piece_size` bytes, handing every JSON value in it to `on_value`. Errors: "decode message: …".
base::Status ReadMessage(std::string_view message, std::size_t piece_size,
                         const std::function<void(boost::json::value)>& on_value);

}  // namespace hvx::testing

#endif  // BROWSER_HVX_TESTING_WIRE_H_
