// How one outgoing message goes on the wire. Every message must go out as a single WebSocket
// frame: Beast starts a new frame whenever deflate output fills its write buffer, so the choice
// is made before sending, from the message size alone.
#ifndef BROWSER_HVX_INTERNAL_FRAME_PLAN_H_
#define BROWSER_HVX_INTERNAL_FRAME_PLAN_H_

#include <cstddef>

#include "base/error.h"

namespace hvx::internal {

// Bytes of a masked client frame header for a payload of `payload` bytes.
std::size_t ClientFrameHeaderSize(std::size_t payload);

// Most bytes level-1 raw deflate (with Beast's closing flush) can make of `size` input bytes.
std::size_t DeflateBound(std::size_t size);

// Any thread. Whether a message of `size` bytes is sent compressed (true) or plain (false) as one
// frame of at most `frame_limit` bytes, header included. Messages above `compress_threshold` go
// plain; so does one whose compressed size might not fit while the plain one does. Error:
// "message too large: …" when even the plain frame does not fit.
base::Result<bool> PlanFrame(std::size_t size, bool deflate, std::size_t compress_threshold,
                             std::size_t frame_limit);

}  // namespace hvx::internal

#endif  // BROWSER_HVX_INTERNAL_FRAME_PLAN_H_
