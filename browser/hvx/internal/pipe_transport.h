// The transport over a browser's DevTools pipe (--remote-debugging-pipe): the browser reads
// requests from one pipe and writes replies and events to another, each message a JSON text ended
// by a NUL byte. A reader thread and a writer thread of its own, so that a large request on its
// way out never holds up what the browser sends meanwhile, and neither waits for the other.
#ifndef BROWSER_HVX_INTERNAL_PIPE_TRANSPORT_H_
#define BROWSER_HVX_INTERNAL_PIPE_TRANSPORT_H_

#include <memory>

#include "base/error.h"
#include "browser/hvx/conn.h"
#include "browser/hvx/internal/transport.h"

namespace hvx::internal {

// Bytes read from the pipe at a time.
inline constexpr std::size_t kPipeReadSize = 64 * 1024;

// Any thread. Takes both descriptors over (they are closed when the transport ends, each by the
// thread that uses it) and makes them non-blocking; the threads start with Transport::Start.
// Error: the wake-up descriptor cannot be made (both descriptors are closed then).
base::Result<std::shared_ptr<Transport>> NewPipeTransport(int to_browser, int from_browser,
                                                          const PipeOptions& options);

}  // namespace hvx::internal

#endif  // BROWSER_HVX_INTERNAL_PIPE_TRANSPORT_H_
