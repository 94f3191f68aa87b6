/*
 * Accepts client connections on the loopback address, with or without TLS, reads each HTTP request
 * head and then refuses the request, holds it or relays it to a browser, passing bytes on unread
 * in both directions. Accept makes one Relay per connection, and the relay's pending handlers keep
 * it alive through shared pointers. Handlers run on a single I/O thread, so the session count and
 * the queue need no lock, while atomics carry counters and switches between that thread and the
 * callers. A forwarded session that ends goes through CloseBoth, which offers its place to the
 * queue.
 */
#include "tests/pool_proxy.h"

#include <array>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>
#include <deque>
#include <functional>
#include <future>
#include <openssl/ssl.h>
#include <optional>
#include <thread>
#include <type_traits>

namespace qeltest {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// The canned answers are string literals, so their bytes outlive the asynchronous writes that
// refer to them.
constexpr std::string_view kNotFound =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kTooMany =
    "HTTP/1.1 429 Too Many Requests\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kUnauthorized =
    "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

}  // namespace

// Relays hold this by plain reference, so it must outlive every handler that runs. Start fills in
// the plain fields before the I/O thread exists; after that only atomics may be touched directly
// from other threads.
struct PoolProxy::State {
  // Declared first and so destroyed last: the acceptor, and the sockets of relays still held in
  // the queue, depend on it.
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::optional<asio::ssl::context> ssl;
  // I/O thread only once started: the browser the next session goes to.
  std::string upstream_host;
  std::string upstream_port;
  std::string upstream_path;
  // The path clients ask for. It stays as set in Start, while upstream_path changes with the
  // browser.
  std::string path;
  bool silent_pages = false;
  // Zero sets no time limit.
  std::chrono::milliseconds session_limit{0};
  // Zero sets no cap, and queue_limit is then never looked at.
  int max_sessions = 0;
  int queue_limit = 0;
  std::atomic<int> forwarded{0};
  std::atomic<int> page_requests{0};
  std::atomic<int> sessions_ended{0};
  std::atomic<int> too_many{0};
  std::atomic<int> abandoned{0};
  std::atomic<int> refused{0};
  std::atomic<bool> refuse_next{false};
  std::atomic<int> silence_epoch{0};  // sessions begun before it are silent
  // I/O thread only: sessions open now, and the queued requests' starts, oldest first.
  int open_sessions = 0;
  // A start returns false when its client has gone, and true when it takes the free place.
  std::deque<std::function<bool()>> queued;
  std::thread thread;

  // A session ended: the oldest queued request whose client is still there takes its place.
  void SessionClosed() {
    --open_sessions;
    while (!queued.empty()) {
      auto start = std::move(queued.front());
      queued.pop_front();
      // One ended session frees one place, so the loop stops at the first taker. If the oldest
      // client has gone and the next still waits, the first start is dropped and the second gets
      // the session.
      if (start()) return;
    }
  }
};

namespace {

// One client connection: the request head, then either the 404 or two relays.
template <bool kTls>
class Relay : public std::enable_shared_from_this<Relay<kTls>> {
 public:
  using ClientStream = std::conditional_t<kTls, asio::ssl::stream<tcp::socket>, tcp::socket>;

  Relay(PoolProxy::State& state, tcp::socket socket)
      : state_(state),
        client_(MakeClient(state, std::move(socket))),
        upstream_(state.ioc),
        limit_(state.ioc) {}

  // Separate from the constructor because shared_from_this works only once a shared_ptr owns the
  // relay. A failed handshake starts nothing further, so the last reference goes and the socket
  // closes with it.
  void Start() {
    auto self = this->shared_from_this();
    if constexpr (kTls) {
      client_.async_handshake(asio::ssl::stream_base::server, [self](const error_code& ec) {
        if (!ec) self->ReadHead();
      });
    } else {
      ReadHead();
    }
  }

 private:
  static ClientStream MakeClient(PoolProxy::State& state, tcp::socket socket) {
    if constexpr (kTls) {
      return ClientStream(std::move(socket), *state.ssl);
    } else {
      return socket;
    }
  }

  tcp::socket& ClientSocket() {
    if constexpr (kTls) {
      return client_.next_layer();
    } else {
      return client_;
    }
  }

  // The read may take in bytes beyond the blank line. They stay in head_, which Forward writes out
  // whole, so they are not lost.
  void ReadHead() {
    auto self = this->shared_from_this();
    asio::async_read_until(client_, asio::dynamic_buffer(head_), "\r\n\r\n",
                           [self](const error_code& ec, std::size_t) {
                             if (!ec) self->Route();
                           });
  }

  void Route() {
    // "GET <target> HTTP/1.1"
    const auto first_space = head_.find(' ');
    const auto second_space = head_.find(' ', first_space + 1);
    // For "GET /a?t=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters from
    // 4, "/a?t=1", and the route compared is "/a". A line without two spaces gives an empty
    // target.
    const std::string target = first_space == std::string::npos || second_space == std::string::npos
                                   ? std::string()
                                   : head_.substr(first_space + 1, second_space - first_space - 1);
    auto self = this->shared_from_this();
    // A pool's token comes in the query; the path alone picks the route.
    if (target.substr(0, target.find('?')) != state_.path) {
      state_.page_requests += target.starts_with("/devtools/page/") ? 1 : 0;
      if (state_.silent_pages) return HoldSilently();
      asio::async_write(client_, asio::buffer(kNotFound),
                        [self](const error_code&, std::size_t) { self->CloseBoth(); });
      return;
    }
    // The exchange clears the flag as it reads it, so one RefuseNextDial refuses one request. It
    // comes before the session cap, so a refused request takes neither a session nor a place in
    // the queue.
    if (state_.refuse_next.exchange(false)) {
      ++state_.refused;
      return Answer(kUnauthorized);
    }
    // With max_sessions 1 and queue_limit 1, a first request is forwarded, a second waits and a
    // third gets 429. With queue_limit 0 the second already gets 429.
    if (state_.max_sessions > 0 && state_.open_sessions >= state_.max_sessions) {
      if (static_cast<int>(state_.queued.size()) >= state_.queue_limit) {
        ++state_.too_many;
        return Answer(kTooMany);
      }
      return Queue();
    }
    Forward();
  }

  void Answer(std::string_view response) {
    auto self = this->shared_from_this();
    asio::async_write(client_, asio::buffer(response),
                      [self](const error_code&, std::size_t) { self->CloseBoth(); });
  }

  // Waits for a free session, watching the client: one that goes first is never forwarded.
  void Queue() {
    auto self = this->shared_from_this();
    state_.queued.push_back([self] {
      if (self->gone_) return false;
      self->dequeued_ = true;
      error_code ignored;
      self->ClientSocket().cancel(ignored);  // ends the watch below; its handler forwards
      return true;
    });
    // This read is how a client's departure is noticed while it waits. It is also what the queued
    // start cancels, so that forwarding begins only when no read on the client is pending.
    client_.async_read_some(asio::buffer(up_), [self](const error_code& ec, std::size_t) {
      // Must be tested before the error: the cancel itself arrives here as an error, and would
      // otherwise count as a client that left.
      if (self->dequeued_) return self->Forward();
      if (ec) {
        self->gone_ = true;
        ++self->state_.abandoned;
        return self->CloseBoth();
      }
      // A client says nothing before the upgrade's answer; anything else ends it.
      self->gone_ = true;
      self->CloseBoth();
    });
  }

  void Forward() {
    auto self = this->shared_from_this();
    ++state_.forwarded;
    ++state_.open_sessions;
    // Set together with the count and before anything can fail, so that a failed resolve or
    // connect still gives the place back through CloseBoth.
    session_ = true;
    // SilenceSessions raises the shared epoch, so a session begun at 0 is silent once it is 1,
    // while one begun afterwards stores 1 and relays normally.
    epoch_ = state_.silence_epoch.load();
    if (state_.session_limit.count() > 0) {
      limit_.expires_after(state_.session_limit);
      limit_.async_wait([self](const error_code& ec) {
        // CloseBoth cancels the timer, which lands here with an error: a session that ended
        // earlier is not counted as cut off by the limit.
        if (ec) return;
        ++self->state_.sessions_ended;
        self->CloseBoth();
      });
    }
    // The request goes to whichever browser is the pool's now, at that browser's path.
    const auto at = head_.find(state_.path);
    // Only the first match is replaced, which is the one in the request line; a query after it
    // stays. With path "/a" and upstream path "/b", "GET /a?t=1" becomes "GET /b?t=1".
    if (at != std::string::npos) head_.replace(at, state_.path.size(), state_.upstream_path);
    tcp::resolver resolver(state_.ioc);
    error_code ec;
    auto results = resolver.resolve(state_.upstream_host, state_.upstream_port, ec);
    if (ec) return CloseBoth();
    asio::async_connect(upstream_, results, [self](const error_code& ec, const tcp::endpoint&) {
      if (ec) return self->CloseBoth();
      asio::async_write(self->upstream_, asio::buffer(self->head_),
                        [self](const error_code& ec, std::size_t) {
                          if (ec) return self->CloseBoth();
                          self->ClientToUpstream();
                          self->UpstreamToClient();
                        });
    });
  }

  // Reads and drops whatever the client sends until it goes; answers nothing.
  void HoldSilently() {
    auto self = this->shared_from_this();
    client_.async_read_some(asio::buffer(up_), [self](const error_code& ec, std::size_t) {
      if (ec) return self->CloseBoth();
      self->HoldSilently();
    });
  }

  // The next read starts only after the write has finished, because both use up_. This also slows
  // a fast sender to the pace of the receiver.
  void ClientToUpstream() {
    auto self = this->shared_from_this();
    client_.async_read_some(asio::buffer(up_), [self](const error_code& ec, std::size_t n) {
      if (ec) return self->CloseBoth();
      // Silenced bytes are read and dropped while both connections stay open, so each side sees a
      // peer that says nothing rather than one that closed.
      if (self->Silenced()) return self->ClientToUpstream();
      asio::async_write(self->upstream_, asio::buffer(self->up_, n),
                        [self](const error_code& ec, std::size_t) {
                          if (ec) return self->CloseBoth();
                          self->ClientToUpstream();
                        });
    });
  }

  void UpstreamToClient() {
    auto self = this->shared_from_this();
    upstream_.async_read_some(asio::buffer(down_), [self](const error_code& ec, std::size_t n) {
      if (ec) return self->CloseBoth();
      if (self->Silenced()) return self->UpstreamToClient();
      asio::async_write(self->client_, asio::buffer(self->down_, n),
                        [self](const error_code& ec, std::size_t) {
                          if (ec) return self->CloseBoth();
                          self->UpstreamToClient();
                        });
    });
  }

  bool Silenced() const { return epoch_ < state_.silence_epoch.load(); }

  // Runs more than once per session, since closing the sockets makes the other direction's pending
  // operation fail and call it again. The session_ flag lets only the first call give the place
  // back; a second would make open_sessions too low.
  void CloseBoth() {
    error_code ignored;
    ClientSocket().close(ignored);
    upstream_.close(ignored);
    limit_.cancel();
    if (session_) {
      session_ = false;
      state_.SessionClosed();
    }
  }

  PoolProxy::State& state_;
  ClientStream client_;
  tcp::socket upstream_;
  asio::steady_timer limit_;
  bool session_ = false;   // counted in open_sessions
  int epoch_ = 0;          // the silence epoch it began in
  bool gone_ = false;      // a queued request whose client went
  bool dequeued_ = false;  // a queued request that now has a session
  std::string head_;
  std::array<char, 16384> up_;
  std::array<char, 16384> down_;
};

// Each accept arms the next, so one is pending at a time. Relay::Start only begins asynchronous
// work and does not hold up the next client.
template <bool kTls>
void Accept(PoolProxy::State& state) {
  state.acceptor.async_accept([&state](const error_code& ec, tcp::socket socket) {
    if (ec) return;  // closed: the proxy is going
    std::make_shared<Relay<kTls>>(state, std::move(socket))->Start();
    Accept<kTls>(state);
  });
}

}  // namespace

base::Result<std::unique_ptr<PoolProxy>> PoolProxy::Start(const std::string& browser_ws_url,
                                                          Options options) {
  auto parsed = boost::urls::parse_uri(browser_ws_url);
  if (!parsed) return base::Fail("parse \"" + browser_ws_url + "\"");
  auto state = std::make_shared<State>();
  state->upstream_host = parsed->host();
  state->upstream_port = parsed->port();
  state->upstream_path = parsed->encoded_path();
  state->path = parsed->encoded_path();
  state->silent_pages = options.silent_pages;
  state->session_limit = options.session_limit;
  state->max_sessions = options.max_sessions;
  state->queue_limit = options.queue;
  try {
    if (!options.cert_chain_file.empty()) {
      // As in the client: no exit-time clean-up of OpenSSL under a thread that still runs (the
      // thread sanitizer sees it free locks that a detached I/O thread used).
      OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_LOAD_SSL_STRINGS, nullptr);
      state->ssl.emplace(asio::ssl::context::tls_server);
      state->ssl->use_certificate_chain_file(options.cert_chain_file);
      state->ssl->use_private_key_file(options.key_file, asio::ssl::context::pem);
    }
    // Port 0 lets the system pick a free port, which URL reads back from the acceptor.
    const tcp::endpoint where(asio::ip::make_address("127.0.0.1"), 0);
    state->acceptor.open(where.protocol());
    state->acceptor.bind(where);
    state->acceptor.listen();
  } catch (const boost::system::system_error& e) {
    return base::Fail(std::string("start pool proxy: ") + e.what());
  }
  // The accept has to be pending before the thread starts, as run returns at once when the context
  // has no work.
  if (state->ssl) {
    Accept<true>(*state);
  } else {
    Accept<false>(*state);
  }
  state->thread = std::thread([s = state.get()] { s->ioc.run(); });
  return std::unique_ptr<PoolProxy>(new PoolProxy(std::move(state)));
}

// Stop abandons pending handlers instead of waiting for open sessions. The join must come before
// the state is released, since the thread uses it through a raw pointer.
PoolProxy::~PoolProxy() {
  state_->ioc.stop();
  state_->thread.join();
}

// Carries the first browser's path, so a URL handed out earlier still works after SetBrowser.
std::string PoolProxy::URL() const {
  return std::string(state_->ssl ? "wss" : "ws") +
         "://127.0.0.1:" + std::to_string(state_->acceptor.local_endpoint().port()) + state_->path;
}

// Counted before the browser is dialled, so sessions that fail to connect are included.
int PoolProxy::Forwarded() const { return state_->forwarded.load(); }
int PoolProxy::PageRequests() const { return state_->page_requests.load(); }
int PoolProxy::SessionsEnded() const { return state_->sessions_ended.load(); }
int PoolProxy::TooMany() const { return state_->too_many.load(); }
int PoolProxy::Abandoned() const { return state_->abandoned.load(); }
int PoolProxy::Refused() const { return state_->refused.load(); }
void PoolProxy::RefuseNextDial() { state_->refuse_next.store(true); }
void PoolProxy::SilenceSessions() { ++state_->silence_epoch; }

base::Status PoolProxy::SetBrowser(const std::string& browser_ws_url) {
  auto parsed = boost::urls::parse_uri(browser_ws_url);
  if (!parsed) return base::Fail("parse \"" + browser_ws_url + "\"");
  std::promise<void> done;
  // Posted so that the three fields change on the thread that reads them, never halfway through a
  // Forward. The strings are copies, as the parsed result only views the URL.
  asio::post(state_->ioc, [s = state_.get(), host = std::string(parsed->host()),
                           port = std::string(parsed->port()),
                           path = std::string(parsed->encoded_path()), &done] {
    s->upstream_host = host;
    s->upstream_port = port;
    s->upstream_path = path;
    done.set_value();
  });
  // Once this returns, new sessions go to the new browser; open ones stay with the old. Calling it
  // from the I/O thread would wait forever for a handler that same thread has to run.
  done.get_future().wait();
  return base::Ok();
}

}  // namespace qeltest
