// An HTTP proxy on loopback for a test browser's page requests (--proxy-server): each request is
// passed to its origin and its answer back, until a request for a frame of the feed at or past a
// given index, which is dropped unanswered with its connection, as a feed that went away mid-run.
// Only frames the page pulls ("/frame/<index>?done=...") are counted; the probe and the rest pass.
//
//   auto proxy = qeltest::BreakingHttpProxy::Start(20);
//   ... --proxy-server=http://127.0.0.1:<proxy->Port()> '--proxy-bypass-list=<-loopback>'
#ifndef TESTS_BREAKING_HTTP_PROXY_H_
#define TESTS_BREAKING_HTTP_PROXY_H_

#include <cstdint>
#include <memory>

#include "base/error.h"

namespace qeltest {

class BreakingHttpProxy {
 public:
  static base::Result<std::unique_ptr<BreakingHttpProxy>> Start(std::uint64_t break_at);
  // Drops every connection and joins the proxy's threads.
  ~BreakingHttpProxy();

  std::uint16_t Port() const;
  // Any thread. Frame requests dropped so far.
  int Dropped() const;

  struct State;

 private:
  explicit BreakingHttpProxy(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace qeltest

#endif  // TESTS_BREAKING_HTTP_PROXY_H_
