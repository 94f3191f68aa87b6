#include "encoder/page/frame_feed/frame_feed.h"

#include <sys/random.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

namespace frame_feed {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kTokenBytes = 16;  // 128 bits
// A page fetches at most a handful of frames at once; more connections than this are not it.
constexpr int kMaxConnections = 32;
// Every read and write has a deadline. The read one also ends an idle keep-alive connection, so it
// is long enough for a slow input between two frames; the browser opens a new one as needed.
constexpr auto kReadTimeout = 60s;
constexpr auto kWriteTimeout = 20s;
// After a failed accept (out of file descriptors, most likely) the connection is still waiting,
// so accepting again at once would fail again at once, for as long as the shortage lasts.
constexpr auto kAcceptRetryDelay = 50ms;
constexpr std::size_t kHeaderLimit = 8 * 1024;
// What a refused request may still send after its answer, and for how long, read in pieces of
// kDrainPiece.
constexpr std::size_t kDrainLimit = 16 << 20;
constexpr auto kDrainTimeout = 2s;
constexpr std::size_t kDrainPiece = 16 * 1024;
constexpr std::string_view kProbeBody = "ok";
constexpr std::string_view kPNGSignature = "\x89PNG\r\n\x1a\n";

base::Result<std::string> drawToken() {
  unsigned char bytes[kTokenBytes];
  std::size_t have = 0;
  while (have < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + have, sizeof bytes - have, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(std::string("getrandom: ") + std::strerror(errno));
    }
    have += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token.push_back(kHex[b >> 4]);
    token.push_back(kHex[b & 0xF]);
  }
  return token;
}

}  // namespace

class Session;

// Owned by the feed alone. Its io_context owns every pending operation and, through them, every
// session, so a session never outlives it; what they touch of it they touch on the feed's thread.
struct FrameFeed::State {
  // Declared first so that they outlive the context, whose destruction ends the sessions.
  std::set<Session*> sessions;  // the feed's thread only
  mutable std::mutex mu;
  std::exception_ptr end_cause;  // guarded by mu; kept as it was thrown, since memory may be short

  net::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  net::steady_timer accept_retry{ioc};
  std::string token;
  std::uint16_t port = 0;
  std::string host;  // the only Host header served: "127.0.0.1:<port>"

  std::map<std::uint64_t, std::shared_ptr<const std::string>> frames;  // guarded by mu

  std::thread thread;

  std::shared_ptr<const std::string> Take(std::uint64_t id) {
    std::lock_guard lock(mu);
    auto it = frames.find(id);
    if (it == frames.end()) return nullptr;
    auto image = std::move(it->second);
    frames.erase(it);
    return image;
  }
};

using Response = http::response<http::span_body<const char>>;

// One connection: reads a request, answers it, and again while the browser keeps it alive. It
// holds a frame it serves until the write is done. Lives on the feed's thread only, kept alive by
// its pending operation; `state_` owns that operation, so it outlives the session.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, FrameFeed::State& state) : stream_(std::move(socket)), state_(state) {
    state_.sessions.insert(this);
  }
  ~Session() { state_.sessions.erase(this); }

  void Start() { Read(); }

  // Ends the connection; its pending operation then ends with an error and lets go of it.
  void Close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

 private:
  // The header alone: a request with a body is answered without reading it.
  void Read() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(boost::none);  // never read; a limit would refuse the header itself
    stream_.expires_after(kReadTimeout);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnRead(ec); });
  }

  void OnRead(beast::error_code ec) {
    if (ec) return Close();
    const auto& request = parser_->get();
    // Any method but GET gets its 405, its body (if any) unread; the connection then ends, after
    // the rest of what the client sends is taken in (up to a bound), so that a client still
    // sending its body is not reset before it reads the answer. A GET with a body is no request
    // of the page's: the connection just ends, as before.
    const bool get = request.method() == http::verb::get;
    if (get && !parser_->is_done()) return Close();
    drain_ = !get;
    response_.emplace();
    response_->version(11);
    response_->keep_alive(get && request.keep_alive());
    image_ = nullptr;
    Answer(request);
    response_->set(http::field::access_control_allow_origin, "*");
    response_->set(http::field::cache_control, "no-store");
    response_->prepare_payload();
    stream_.expires_after(kWriteTimeout);
    http::async_write(
        stream_, *response_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnWrite(ec); });
  }

  // Fills in the response to `request`: the refusals first, so that a wrong host or path learns
  // nothing, not even whether the method would have been allowed.
  void Answer(const http::request<http::empty_body>& request) {
    const auto refuse = [&](http::status status) {
      response_->result(status);
      response_->body() = {};
    };
    if (request[http::field::host] != state_.host) return refuse(http::status::not_found);
    std::string_view target = request.target();
    const std::string prefix = "/" + state_.token + "/";
    if (!target.starts_with(prefix)) return refuse(http::status::not_found);
    target.remove_prefix(prefix.size());
    std::optional<std::uint64_t> frame;
    if (target.starts_with("frame/")) {
      target.remove_prefix(6);
      std::uint64_t id = 0;
      const auto [end, err] = std::from_chars(target.data(), target.data() + target.size(), id);
      if (err != std::errc() || end != target.data() + target.size() || target.empty() ||
          (target.size() > 1 && target[0] == '0')) {
        return refuse(http::status::not_found);
      }
      frame = id;
    } else if (target != "probe" && target != "page") {
      return refuse(http::status::not_found);
    }
    if (request.method() != http::verb::get) {
      refuse(http::status::method_not_allowed);
      response_->set(http::field::allow, "GET");
      return;
    }
    response_->result(http::status::ok);
    if (!frame && target == "page") {
      response_->set(http::field::content_type, "text/html; charset=utf-8");
      response_->body() = {kPageHTML, sizeof kPageHTML - 1};
      return;
    }
    if (!frame) {
      response_->set(http::field::content_type, "text/plain");
      response_->body() = {kProbeBody.data(), kProbeBody.size()};
      return;
    }
    image_ = state_.Take(*frame);
    if (!image_) return refuse(http::status::not_found);
    const bool png = image_->size() > kPNGSignature.size() && image_->starts_with(kPNGSignature);
    response_->set(http::field::content_type, png ? "image/png" : "image/jpeg");
    response_->body() = {image_->data(), image_->size()};
  }

  void OnWrite(beast::error_code ec) {
    image_ = nullptr;
    if (!ec && drain_) {
      beast::error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      stream_.expires_after(kDrainTimeout);
      return Drain();
    }
    if (ec || !response_->keep_alive()) return Close();
    response_.reset();
    Read();
  }

  // Reads and drops what the client still sends, until it ends, kDrainLimit bytes or
  // kDrainTimeout, then closes.
  void Drain() {
    buffer_.consume(buffer_.size());
    stream_.async_read_some(buffer_.prepare(kDrainPiece),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->drained_ += n;
                              if (ec || self->drained_ > kDrainLimit) return self->Close();
                              self->Drain();
                            });
  }

  beast::tcp_stream stream_;
  FrameFeed::State& state_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  std::optional<Response> response_;
  std::shared_ptr<const std::string> image_;
  bool drain_ = false;       // the request is refused with its body unread: drain, then close
  std::size_t drained_ = 0;  // bytes dropped while draining
};

namespace {

// The listener owns nothing but the acceptor (inside the state): each accepted connection becomes
// a session that keeps itself alive through its pending operation.
void accept(FrameFeed::State& state) {
  state.acceptor.async_accept([&state](beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !state.acceptor.is_open()) return;
    if (ec) {
      // The connection that failed is still waiting: try again once the shortage may be over.
      state.accept_retry.expires_after(kAcceptRetryDelay);
      state.accept_retry.async_wait([&state](beast::error_code wait_ec) {
        if (!wait_ec && state.acceptor.is_open()) accept(state);
      });
      return;
    }
    if (state.sessions.size() < static_cast<std::size_t>(kMaxConnections)) {
      std::make_shared<Session>(std::move(socket), state)->Start();
    } else {
      beast::error_code ignored;
      socket.close(ignored);
    }
    accept(state);
  });
}

// An exception out of a handler ends the feed, not the process: the listener and every
// connection close, the exception is kept as the cause, and their aborted operations drain. The
// page's fetches then fail, and the recorder sends the frames as data URLs instead.
void endFeed(FrameFeed::State& state) {
  // Nothing here allocates: it may run because nothing could be.
  {
    std::lock_guard lock(state.mu);
    if (!state.end_cause) state.end_cause = std::current_exception();
  }
  beast::error_code ignored;
  state.acceptor.close(ignored);
  state.accept_retry.cancel();
  // Closing leaves each session in the set until its aborted operation lets go of it.
  for (Session* session : state.sessions) session->Close();
}

// What can leave run(): std::bad_alloc (the handlers allocate: parsers, buffers, sessions),
// std::system_error from a mutex and boost::system::system_error from Asio itself; Beast reports
// everything else as error codes.
void run(FrameFeed::State& state) {
  for (;;) {
    try {
      state.ioc.run();
      return;
    } catch (const std::bad_alloc&) {
      endFeed(state);
    } catch (const std::system_error&) {
      endFeed(state);
    } catch (const boost::system::system_error&) {
      endFeed(state);
    }
  }
}

}  // namespace

base::Result<std::unique_ptr<FrameFeed>> FrameFeed::Start() {
  auto state = std::make_unique<State>();
  auto token = drawToken();
  if (!token) return base::Fail("draw frame feed token", token.error());
  state->token = std::move(*token);
  beast::error_code ec;
  const tcp::endpoint loopback(net::ip::make_address_v4("127.0.0.1"), 0);
  if (state->acceptor.open(loopback.protocol(), ec); !ec) {
    if (state->acceptor.bind(loopback, ec); !ec) {
      state->acceptor.listen(net::socket_base::max_listen_connections, ec);
    }
  }
  if (ec) return base::Fail("listen on 127.0.0.1: " + ec.message());
  state->port = state->acceptor.local_endpoint(ec).port();
  if (ec) return base::Fail("listen on 127.0.0.1: " + ec.message());
  state->host = "127.0.0.1:" + std::to_string(state->port);
  accept(*state);
  try {
    state->thread = std::thread([&state = *state] { run(state); });
  } catch (const std::exception& e) {
    return base::Fail(std::string("start frame feed thread: ") + e.what());
  }
  return std::unique_ptr<FrameFeed>(new FrameFeed(std::move(state)));
}

FrameFeed::FrameFeed(std::unique_ptr<State> state) : state_(std::move(state)) {}

FrameFeed::~FrameFeed() {
  // Stopping the context ends every pending operation without running its handler; the sessions
  // and their sockets go when the context is destroyed with the state.
  state_->ioc.stop();
  if (state_->thread.joinable()) state_->thread.join();
  std::lock_guard lock(state_->mu);
  state_->frames.clear();
}

void FrameFeed::Offer(std::uint64_t id, std::shared_ptr<const std::string> image) {
  std::lock_guard lock(state_->mu);
  state_->frames[id] = std::move(image);
}

void FrameFeed::Withdraw(std::uint64_t id) {
  std::lock_guard lock(state_->mu);
  state_->frames.erase(id);
}

std::size_t FrameFeed::Offered() const {
  std::lock_guard lock(state_->mu);
  return state_->frames.size();
}

std::string FrameFeed::FrameURL(std::uint64_t id) const {
  return "http://" + state_->host + "/" + state_->token + "/frame/" + std::to_string(id);
}

std::string FrameFeed::PageURL() const {
  return "http://" + state_->host + "/" + state_->token + "/page";
}

std::string FrameFeed::ProbeURL() const {
  return "http://" + state_->host + "/" + state_->token + "/probe";
}

std::string FrameFeed::Redact(std::string text) const {
  const std::string& token = state_->token;
  for (auto at = text.find(token); at != std::string::npos; at = text.find(token, at)) {
    text.replace(at, token.size(), "<token>");
  }
  return text;
}

std::uint16_t FrameFeed::port() const { return state_->port; }

std::optional<base::Error> FrameFeed::EndCause() const {
  std::exception_ptr cause;
  {
    std::lock_guard lock(state_->mu);
    cause = state_->end_cause;
  }
  if (!cause) return std::nullopt;
  try {
    std::rethrow_exception(cause);
  } catch (const std::exception& e) {
    return base::Error(std::string("frame feed thread: ") + e.what());
  }
}

}  // namespace frame_feed
