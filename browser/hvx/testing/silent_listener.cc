/*
 * Opens a listening TCP socket on loopback and holds it without ever calling accept, so a client's
 * connect succeeds and nothing answers after it. Start does the socket work and hands the
 * descriptor to the object, whose destructor closes it.
 */
#include "browser/hvx/testing/silent_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace hvx::testing {

base::Result<std::unique_ptr<SilentListener>> SilentListener::Start() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(std::string("socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname below writes the chosen one back into
  // addr.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Read errno before close, which may overwrite it.
    const std::string why = std::strerror(errno);
    ::close(fd);
    return base::Fail("listen on 127.0.0.1: " + why);
  }
  return std::unique_ptr<SilentListener>(new SilentListener(fd, ntohs(addr.sin_port)));
}

SilentListener::~SilentListener() { ::close(fd_); }

std::string SilentListener::URL(const std::string& scheme) const {
  return scheme + "://127.0.0.1:" + std::to_string(port_) + "/devtools/browser/silent";
}

}  // namespace hvx::testing
