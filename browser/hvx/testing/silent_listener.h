// A peer that takes TCP connections and never says a word: a socket listening on 127.0.0.1 that
// nobody accepts from, so the kernel completes each TCP handshake and the client then waits for
// a WebSocket (or TLS) answer that never comes.
//
//   auto peer = hvx::testing::SilentListener::Start();
//   auto conn = hvx::Conn::Dial(short_ctx, (*peer)->URL(), {});   // the context's error
#ifndef BROWSER_HVX_TESTING_SILENT_LISTENER_H_
#define BROWSER_HVX_TESTING_SILENT_LISTENER_H_

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"

namespace hvx::testing {

class SilentListener {
 public:
  static base::Result<std::unique_ptr<SilentListener>> Start();
  ~SilentListener();

  std::uint16_t port() const { return port_; }
  // "<scheme>://127.0.0.1:<port>/devtools/browser/silent"
  std::string URL(const std::string& scheme = "ws") const;

 private:
  SilentListener(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
  int fd_;
  std::uint16_t port_;
};

}  // namespace hvx::testing

#endif  // BROWSER_HVX_TESTING_SILENT_LISTENER_H_
