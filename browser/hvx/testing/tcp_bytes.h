// How many bytes a TCP socket has received, from the kernel's counters: lets a test see what a
// message took on the wire, compressed or not.
#ifndef BROWSER_HVX_TESTING_TCP_BYTES_H_
#define BROWSER_HVX_TESTING_TCP_BYTES_H_

#include <cstdint>

namespace hvx::testing {

// Any thread. Bytes received on the connected socket `fd` so far (0 when unknown).
std::uint64_t TcpBytesReceived(int fd);

}  // namespace hvx::testing

#endif  // BROWSER_HVX_TESTING_TCP_BYTES_H_
