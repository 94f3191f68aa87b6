// Test and bench support: a far link on this host. A TCP proxy on 127.0.0.1 that forwards every
// connection to one target, byte for byte, delaying each direction by the same time (a 10 ms
// delay is a 20 ms round trip). The link's bandwidth is the loopback's: only the delay is added.
//
//   auto proxy = qeltest::DelayProxy::Start("127.0.0.1", browser_port,
//   std::chrono::milliseconds(10)); spec.env = {"QEL_BROWSER_WS_URL=ws://127.0.0.1:" +
//   std::to_string((*proxy)->Port()) + path};
#ifndef TESTS_DELAY_PROXY_H_
#define TESTS_DELAY_PROXY_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"

namespace qeltest {

class DelayProxy {
 public:
  // Listens on an ephemeral loopback port; each accepted connection dials `host`:`port`.
  static base::Result<std::unique_ptr<DelayProxy>> Start(const std::string& host,
                                                         std::uint16_t port,
                                                         std::chrono::microseconds delay);
  // Drops every connection and joins the proxy's thread.
  ~DelayProxy();

  std::uint16_t Port() const;
  // Any thread. Connections accepted so far.
  int Connections() const;
  // Any thread. Bytes the clients sent so far (towards the target), e.g. DevTools requests.
  std::uint64_t ClientBytes() const;

  struct State;

 private:
  explicit DelayProxy(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace qeltest

#endif  // TESTS_DELAY_PROXY_H_
