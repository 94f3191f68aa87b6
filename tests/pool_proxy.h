// Test support: a stand-in for a browser pool in front of a real browser. It listens on 127.0.0.1
// (optionally with TLS), forwards connections whose WebSocket request is for the browser-level
// endpoint path to the browser, byte for byte, and answers every /devtools/page/… request with
// 404 (or not at all), as a pool that routes only the endpoint it handed out does. Like a real
// pool it may end each session (forwarded connection) after a time limit, take only so many at
// once (then hold a few requests in a queue until a session ends, and answer the rest 429), and
// refuse the next dial (401). It counts what it saw.
//
//   auto proxy = qeltest::PoolProxy::Start(browser->ws_url());
//   spec.env = {"QEL_BROWSER_WS_URL=" + (*proxy)->URL()};
//   EXPECT_EQ((*proxy)->PageRequests(), 1);
#ifndef TESTS_POOL_PROXY_H_
#define TESTS_POOL_PROXY_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"

namespace qeltest {

class PoolProxy {
 public:
  struct Options {
    // TLS with this certificate chain and key (PEM files) towards the client; plain when empty.
    std::string cert_chain_file{};
    std::string key_file{};
    // Never answer a page endpoint request at all (a pool that loses it), instead of the 404.
    bool silent_pages = false;
    // Each forwarded session is cut (both sockets closed) this long after it began; 0: never.
    std::chrono::milliseconds session_limit{0};
    // Sessions open at once; beyond them requests wait in the queue, and beyond that are
    // answered 429. 0: no bound.
    int max_sessions = 0;
    int queue = 0;
  };

  // `browser_ws_url`: "ws://127.0.0.1:<port>/devtools/browser/<id>" of the real browser.
  static base::Result<std::unique_ptr<PoolProxy>> Start(const std::string& browser_ws_url,
                                                        Options options);
  static base::Result<std::unique_ptr<PoolProxy>> Start(const std::string& browser_ws_url) {
    return Start(browser_ws_url, Options());
  }
  // Drops every connection and joins the proxy's thread.
  ~PoolProxy();

  // "ws://127.0.0.1:<port>/devtools/browser/<id>" ("wss" with TLS): the browser's path.
  std::string URL() const;

  // Any thread. Requests forwarded to the browser, and requests answered 404, so far.
  int Forwarded() const;
  int PageRequests() const;
  // Sessions cut by the time limit, requests answered 429, queued requests whose client went
  // before a session was free (never forwarded), and dials refused with 401.
  int SessionsEnded() const;
  int TooMany() const;
  int Abandoned() const;
  int Refused() const;

  // Any thread. The next request for the browser's path is answered 401.
  void RefuseNextDial();
  // Any thread. The sessions open now go silent: their bytes are dropped both ways, and their
  // sockets stay open (a host gone without a word). Later sessions work.
  void SilenceSessions();
  // Any thread. Sessions from now on go to this browser instead (a pool that starts a new
  // browser for each session); the pool's own URL stays.
  base::Status SetBrowser(const std::string& browser_ws_url);

  struct State;

 private:
  explicit PoolProxy(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace qeltest

#endif  // TESTS_POOL_PROXY_H_
