// The transport over a custom dialer's byte stream: JSON texts written as they are, a reader
// thread of its own that blocks in the stream's Read.
#ifndef BROWSER_HVX_INTERNAL_STREAM_TRANSPORT_H_
#define BROWSER_HVX_INTERNAL_STREAM_TRANSPORT_H_

#include <memory>

#include "browser/hvx/dialer.h"
#include "browser/hvx/internal/transport.h"

namespace hvx::internal {

// Any thread. Wraps an open stream; the reader thread starts with Transport::Start.
std::shared_ptr<Transport> NewStreamTransport(std::unique_ptr<ByteStream> stream);

}  // namespace hvx::internal

#endif  // BROWSER_HVX_INTERNAL_STREAM_TRANSPORT_H_
