#include "browser/hvx/testing/tcp_bytes.h"

// The kernel's struct tcp_info: glibc's copy lacks tcpi_bytes_received, and the kernel header
// clashes with glibc's netinet/tcp.h, so this file includes only the kernel's.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace hvx::testing {

std::uint64_t TcpBytesReceived(int fd) {
  struct tcp_info info = {};
  socklen_t size = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return 0;
  return info.tcpi_bytes_received;
}

}  // namespace hvx::testing
