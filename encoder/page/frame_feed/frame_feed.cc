#include "encoder/page/frame_feed/frame_feed.h"

#include <sys/random.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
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
#include <vector>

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
constexpr std::string_view kEndBody = "end";
constexpr std::string_view kPNGSignature = "\x89PNG\r\n\x1a\n";
// How long a page's GET of a frame not yet offered waits before it is answered 204, to be asked
// again: well inside any deadline a browser or proxy may put on a request.
constexpr auto kPullWait = 15s;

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

struct OfferedFrame {
  std::shared_ptr<const std::string> image;
  std::optional<std::int64_t> timestamp_us;
  std::optional<RawPicture> raw;
};

// What a frame request finds.
enum class Lookup { kServe, kWait, kEnd, kGone };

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

  // Requests for frames not yet offered, by id; the feed's thread only. After the context, so
  // that the sessions go before it.
  std::multimap<std::uint64_t, std::shared_ptr<Session>> parked;

  std::map<std::uint64_t, OfferedFrame> frames;  // guarded by mu
  std::uint64_t offered_end = 0;                 // guarded by mu: one past the highest id offered
  std::optional<std::uint64_t> count;            // guarded by mu: set by End
  std::uint64_t settled = 0;                     // guarded by mu
  base::Queue<char> progress{1};

  std::thread thread;

  // Takes frame `id` into `out` when it is there; else says whether to wait for it.
  Lookup Take(std::uint64_t id, OfferedFrame& out) {
    std::lock_guard lock(mu);
    auto it = frames.find(id);
    if (it != frames.end()) {
      out = std::move(it->second);
      frames.erase(it);
      return Lookup::kServe;
    }
    if (count && id >= *count) return Lookup::kEnd;
    if (!count && id >= offered_end) return Lookup::kWait;
    return Lookup::kGone;
  }

  void Settle(std::uint64_t done) {
    {
      std::lock_guard lock(mu);
      if (done <= settled) return;
      settled = done;
    }
    char tick = 0;
    (void)progress.TryPush(tick);
  }

  // The feed's thread. Answers the parked requests that `pred` picks.
  template <typename Pred>
  void Wake(Pred pred);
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

  // The feed's thread. Answers a request that waited for its frame.
  void Resume() {
    park_timer_.cancel();
    Respond();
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
    Respond();
  }

  void Respond() {
    const auto& request = parser_->get();
    const bool get = request.method() == http::verb::get;
    response_.emplace();
    response_->version(11);
    response_->keep_alive(get && request.keep_alive());
    image_ = nullptr;
    if (!Answer(request)) return Park();
    response_->set(http::field::access_control_allow_origin, "*");
    response_->set(http::field::cache_control, "no-store");
    response_->prepare_payload();
    stream_.expires_after(kWriteTimeout);
    http::async_write(
        stream_, *response_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnWrite(ec); });
  }

  // Waits for the frame asked for, until it is offered, the end is known or kPullWait passed.
  void Park() {
    state_.parked.emplace(parked_id_, shared_from_this());
    park_timer_.expires_after(kPullWait);
    park_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      for (auto [it, end] = self->state_.parked.equal_range(self->parked_id_); it != end; ++it) {
        if (it->second == self) {
          self->state_.parked.erase(it);
          self->waited_ = true;
          return self->Respond();
        }
      }
    });
  }

  // Fills in the response to `request`: the refusals first, so that a wrong host or path learns
  // nothing, not even whether the method would have been allowed. False: the frame is not there
  // yet, to be waited for.
  bool Answer(const http::request<http::empty_body>& request) {
    const auto refuse = [&](http::status status) {
      response_->result(status);
      response_->body() = {};
      return true;
    };
    if (request[http::field::host] != state_.host) return refuse(http::status::not_found);
    std::string_view target = request.target();
    const std::string prefix = "/" + state_.token + "/";
    if (!target.starts_with(prefix)) return refuse(http::status::not_found);
    target.remove_prefix(prefix.size());
    std::optional<std::uint64_t> frame;
    std::optional<std::uint64_t> done;
    if (target.starts_with("frame/")) {
      target.remove_prefix(6);
      if (const auto query = target.find('?'); query != std::string_view::npos) {
        done = ParseNumber(target.substr(query + 1), "done=");
        if (!done) return refuse(http::status::not_found);
        target = target.substr(0, query);
      }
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
      return true;
    }
    response_->result(http::status::ok);
    if (!frame && target == "page") {
      response_->set(http::field::content_type, "text/html; charset=utf-8");
      response_->body() = {kPageHTML, sizeof kPageHTML - 1};
      return true;
    }
    if (!frame) {
      response_->set(http::field::content_type, "text/plain");
      response_->body() = {kProbeBody.data(), kProbeBody.size()};
      return true;
    }
    if (done) state_.Settle(*done);
    OfferedFrame offered;
    Lookup found = state_.Take(*frame, offered);
    // Only a page that pulls (its requests say "done") waits for frames or learns the end.
    if (!done && found != Lookup::kServe) found = Lookup::kGone;
    switch (found) {
      case Lookup::kServe:
        break;
      case Lookup::kWait:
        if (waited_) {
          waited_ = false;
          return refuse(http::status::no_content);
        }
        parked_id_ = *frame;
        return false;
      case Lookup::kEnd:
        refuse(http::status::gone);
        response_->set(http::field::content_type, "text/plain");
        response_->body() = {kEndBody.data(), kEndBody.size()};
        return true;
      case Lookup::kGone:
        return refuse(http::status::not_found);
    }
    image_ = std::move(offered.image);
    if (offered.timestamp_us) {
      response_->set("X-Frame-Timestamp", std::to_string(*offered.timestamp_us));
      response_->set(
          http::field::access_control_expose_headers,
          offered.raw ? "X-Frame-Timestamp, X-Frame-Format, X-Frame-Size" : "X-Frame-Timestamp");
    }
    if (offered.raw) {
      response_->set("X-Frame-Format", offered.raw->format);
      response_->set("X-Frame-Size", std::to_string(offered.raw->width) + "x" +
                                         std::to_string(offered.raw->height));
      response_->set(http::field::content_type, "application/octet-stream");
      response_->body() = {image_->data(), image_->size()};
      return true;
    }
    const bool png = image_->size() > kPNGSignature.size() && image_->starts_with(kPNGSignature);
    response_->set(http::field::content_type, png ? "image/png" : "image/jpeg");
    response_->body() = {image_->data(), image_->size()};
    return true;
  }

  // "<name><decimal>" as its number, no leading zeros; nullopt for anything else.
  static std::optional<std::uint64_t> ParseNumber(std::string_view text, std::string_view name) {
    if (!text.starts_with(name)) return std::nullopt;
    text.remove_prefix(name.size());
    std::uint64_t n = 0;
    const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (err != std::errc() || end != text.data() + text.size() || text.empty() ||
        (text.size() > 1 && text[0] == '0')) {
      return std::nullopt;
    }
    return n;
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
  net::steady_timer park_timer_{stream_.get_executor()};
  std::uint64_t parked_id_ = 0;  // the frame a parked request waits for
  bool waited_ = false;          // the request waited kPullWait: answer 204 rather than park
};

template <typename Pred>
void FrameFeed::State::Wake(Pred pred) {
  std::vector<std::shared_ptr<Session>> woken;
  for (auto it = parked.begin(); it != parked.end();) {
    if (pred(it->first)) {
      woken.push_back(std::move(it->second));
      it = parked.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& session : woken) session->Resume();
}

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

void FrameFeed::Offer(std::uint64_t id, std::shared_ptr<const std::string> image,
                      std::optional<std::int64_t> timestamp_us, std::optional<RawPicture> raw) {
  {
    std::lock_guard lock(state_->mu);
    state_->frames[id] = {std::move(image), timestamp_us, std::move(raw)};
    state_->offered_end = std::max(state_->offered_end, id + 1);
  }
  net::post(state_->ioc, [&state = *state_, id] {
    state.Wake([id](std::uint64_t parked) { return parked == id; });
  });
}

void FrameFeed::End(std::uint64_t count) {
  {
    std::lock_guard lock(state_->mu);
    state_->count = count;
  }
  net::post(state_->ioc, [&state = *state_, count] {
    state.Wake([count](std::uint64_t parked) { return parked >= count; });
  });
}

std::uint64_t FrameFeed::Settled() const {
  std::lock_guard lock(state_->mu);
  return state_->settled;
}

base::Queue<char>& FrameFeed::Progress() const { return state_->progress; }

std::string FrameFeed::FrameURLPrefix() const {
  return "http://" + state_->host + "/" + state_->token + "/frame/";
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
