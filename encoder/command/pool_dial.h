// Dialling a browser endpoint that may be a pool: a pool whose slots are all taken answers the
// WebSocket upgrade with HTTP 429 (too many requests) or 503 (unavailable) and means "come back
// later", so such an answer is dialled again after a pause that grows, until the set-up context
// ends. Any other failure is returned at once. A dial cut off by the context closes its socket
// (the WebSocket transport does), so that a pool that queued it drops it.
//
//   auto holder = encoder::dialWaitingForRoom(setup, url, deps.new_holder);
#ifndef ENCODER_COMMAND_POOL_DIAL_H_
#define ENCODER_COMMAND_POOL_DIAL_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/timer.h"

namespace hvxclient {
class Holder;
}  // namespace hvxclient

namespace encoder {

using DialHolder = std::function<base::Result<std::shared_ptr<hvxclient::Holder>>(
    const base::Context& setup, const std::string& ws_url)>;

// The first pause after a "full" answer, and the longest: the pause doubles from one to the other.
inline constexpr base::Clock::duration kFullPoolFirstPause = std::chrono::milliseconds(250);
inline constexpr base::Clock::duration kFullPoolLongestPause = std::chrono::seconds(4);

// Whether a failed dial's error is a pool's "full" answer (HTTP status 429 or 503).
bool poolWasFull(const base::Error& dial_error);

// Caller's thread. `dial`, again after each "full" answer until `setup` ends. When it ends while
// the pool is full, the error says so: "the pool was full (HTTP status 429) at each of N dials
// until the set-up time ran out: <last error>".
base::Result<std::shared_ptr<hvxclient::Holder>> dialWaitingForRoom(const base::Context& setup,
                                                                    const std::string& ws_url,
                                                                    const DialHolder& dial);

}  // namespace encoder

#endif  // ENCODER_COMMAND_POOL_DIAL_H_
