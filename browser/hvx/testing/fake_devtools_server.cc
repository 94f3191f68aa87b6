/*
 * Runs a scriptable WebSocket server on a loopback port, with or without TLS, on one thread of its
 * own. A connection goes from State::Accept to a Session, which reads the upgrade request,
 * completes the handshake and then loops over messages; each is recorded, passed to the handler
 * for its method and answered through the session's write queue. Session I/O happens on the
 * server's thread, and calls from a test's thread are posted to it. What tests read or wait for
 * lives in State under `mu`, and changes that a wait depends on signal `cv`.
 */
#include "browser/hvx/testing/fake_devtools_server.h"

#include <array>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <openssl/ssl.h>
#include <set>
#include <thread>
#include <type_traits>

#include "browser/hvx/testing/tcp_bytes.h"

namespace hvx::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Reads id and method from the start of a message too large to parse in full; this client
// writes them first.
FakeRequest ScanPrefix(std::string_view text) {
  // Only the first 512 bytes are searched, and params and session id are not filled in. If the
  // method's closing quote lies beyond them, the method stays empty and the message gets no reply.
  FakeRequest request;
  const std::string_view head = text.substr(0, 512);
  if (auto at = head.find("\"id\":"); at != std::string_view::npos) {
    // The offset 5 is the length of "id": with its quotes and colon. For id 42 the value becomes
    // 4, then 4 * 10 + 2 = 42.
    for (std::size_t i = at + 5; i < head.size() && head[i] >= '0' && head[i] <= '9'; ++i) {
      request.id = request.id * 10 + static_cast<std::uint64_t>(head[i] - '0');
    }
  }
  if (auto at = head.find("\"method\":\""); at != std::string_view::npos) {
    // The offset 10 skips "method":" up to and including the opening quote of the value.
    const auto start = at + 10;
    const auto end = head.find('"', start);
    if (end != std::string_view::npos) request.method = head.substr(start, end - start);
  }
  return request;
}

// Gives no request for text that is not JSON or not an object. Members that are absent or of the
// wrong type keep their defaults.
std::optional<FakeRequest> ParseRequest(std::string_view text) {
  if (text.size() > FakeDevToolsServer::kKeptBytes) return ScanPrefix(text);
  error_code ec;
  boost::json::value value = boost::json::parse(text, ec);
  if (ec || !value.is_object()) return std::nullopt;
  const auto& obj = value.get_object();
  FakeRequest request;
  if (const auto* id = obj.if_contains("id")) {
    // The parser stores a number as int64 when it fits and as uint64 only above that, so ordinary
    // ids arrive through the second test.
    if (id->is_uint64()) request.id = id->get_uint64();
    if (id->is_int64()) request.id = static_cast<std::uint64_t>(id->get_int64());
  }
  if (const auto* method = obj.if_contains("method"); method && method->is_string()) {
    request.method = method->get_string();
  }
  if (const auto* params = obj.if_contains("params")) request.params = *params;
  if (const auto* session = obj.if_contains("sessionId"); session && session->is_string()) {
    request.session_id = session->get_string();
  }
  return request;
}

// Handles result and error replies only; raw texts and withheld replies never get here. An empty
// session id or empty error data is left out of the message.
std::string ReplyText(std::uint64_t id, const FakeReply& reply, std::string_view session_id = {}) {
  boost::json::object msg;
  msg["id"] = id;
  if (!session_id.empty()) msg["sessionId"] = session_id;
  if (reply.kind == FakeReply::Kind::kError) {
    boost::json::object error;
    error["code"] = reply.code;
    error["message"] = reply.message;
    if (!reply.data.empty()) error["data"] = reply.data;
    msg["error"] = std::move(error);
  } else {
    msg["result"] = reply.result;
  }
  return boost::json::serialize(msg);
}

// Lets State keep TLS and plain sessions in the same containers, although their stream types
// differ.
class SessionBase : public FakeSession {
 public:
  virtual void Start() = 0;
  virtual void Stop() = 0;  // server's thread
};

}  // namespace

// `mu` guards the handlers, the counters and the recorded data. `options`, `ssl` and `port` are
// set before the thread starts and only read afterwards. The io_context is declared ahead of the
// acceptor and the sessions, so it is destroyed after them.
struct FakeDevToolsServer::State {
  explicit State(Options o) : options(std::move(o)), acceptor(ioc) {}

  Options options;
  asio::io_context ioc{1};
  tcp::acceptor acceptor;
  std::optional<asio::ssl::context> ssl;
  // Keeps run() from returning while nothing is pending, for instance after Refuse with no session
  // open.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
  std::uint16_t port = 0;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  // The transparent comparison allows lookup by string_view without building a string.
  std::map<std::string, Handler, std::less<>> handlers;
  int connections = 0;
  std::vector<FakeHandshake> handshakes;
  std::vector<FakeMessage> messages;
  std::map<int, std::shared_ptr<SessionBase>> sessions;  // after the handshake
  std::set<int> ended;
  std::map<int, int> pongs;
  // Also holds sessions that never finished their handshake, so that the destructor can stop those
  // too.
  std::vector<std::shared_ptr<SessionBase>> all;  // server's thread only

  void Accept();
  void Record(FakeMessage message) {
    std::lock_guard lock(mu);
    messages.push_back(std::move(message));
    cv.notify_all();
  }
  // Returns a copy, so the handler runs without the lock and may itself call the server's locking
  // methods. An empty Handler means none is registered.
  Handler HandlerFor(std::string_view method) {
    std::lock_guard lock(mu);
    auto it = handlers.find(method);
    return it == handlers.end() ? Handler() : it->second;
  }
};

namespace {

// Each pending operation holds a shared pointer to the session, which therefore lives until its
// last completion has run.
template <bool kTls>
class Session final : public SessionBase, public std::enable_shared_from_this<Session<kTls>> {
 public:
  using Next = std::conditional_t<kTls, asio::ssl::stream<tcp::socket>, tcp::socket>;

  Session(FakeDevToolsServer::State* state, int index, tcp::socket socket)
      : state_(state), index_(index), ws_(MakeStream(std::move(socket), state)) {}

  int index() const override { return index_; }

  void Send(std::string text) override {
    // From a handler, keep the order of everything the handler sends.
    if (state_->ioc.get_executor().running_in_this_thread()) return Enqueue(std::move(text));
    asio::post(state_->ioc, [self = this->shared_from_this(), text = std::move(text)]() mutable {
      self->Enqueue(std::move(text));
    });
  }
  void Ping() override {
    asio::post(state_->ioc, [self = this->shared_from_this()] {
      if (!self->ended_) self->ws_.async_ping({}, [self](const error_code&) {});
    });
  }
  // Closes the socket without a close frame, so the client sees the connection break off.
  void Drop() override {
    asio::post(state_->ioc, [self = this->shared_from_this()] { self->Stop(); });
  }
  void SendClose() override {
    asio::post(state_->ioc, [self = this->shared_from_this()] {
      if (!self->ended_) {
        // The completion comes after the closing handshake or its failure; either way the session
        // is then stopped and counted as ended.
        self->ws_.async_close(websocket::close_code::normal,
                              [self](const error_code&) { self->Stop(); });
      }
    });
  }

  void Start() override {
    if constexpr (kTls) {
      ws_.next_layer().async_handshake(asio::ssl::stream_base::server,
                                       [self = this->shared_from_this()](const error_code& ec) {
                                         if (ec) return self->Stop();
                                         self->ReadUpgrade();
                                       });
    } else {
      ReadUpgrade();
    }
  }

  // Runs on the server's thread and may be called repeatedly. Closing the socket aborts the
  // pending operations, whose completions call Stop again and return at the first line.
  void Stop() override {
    if (ended_) return;
    ended_ = true;
    error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
    std::lock_guard lock(state_->mu);
    state_->ended.insert(index_);
    state_->cv.notify_all();
  }

 private:
  // Static because it runs in the constructor's initializer list, before the members exist. The
  // TLS form needs `state->ssl` to be set already.
  static websocket::stream<Next> MakeStream(tcp::socket socket, FakeDevToolsServer::State* state) {
    if constexpr (kTls) {
      return websocket::stream<Next>(std::move(socket), *state->ssl);
    } else {
      return websocket::stream<Next>(std::move(socket));
    }
  }

  // The upgrade request is read here rather than by the WebSocket stream, so that its target and
  // headers can be recorded before it is accepted.
  void ReadUpgrade() {
    http::async_read(ws_.next_layer(), buffer_, upgrade_,
                     [self = this->shared_from_this()](const error_code& ec, std::size_t) {
                       if (ec) return self->Stop();
                       self->Accept();
                     });
  }

  void Accept() {
    FakeHandshake handshake;
    handshake.session = index_;
    handshake.target = upgrade_.target();
    handshake.host = upgrade_[http::field::host];
    if (auto it = upgrade_.find(http::field::sec_websocket_extensions); it != upgrade_.end()) {
      handshake.extensions = std::string(it->value());
    }
    for (const auto& field : upgrade_) {
      handshake.headers.emplace_back(field.name_string(), field.value());
    }
    {
      // Recorded before the answer is sent, so a client whose dial has succeeded can find its
      // handshake here.
      std::lock_guard lock(state_->mu);
      state_->handshakes.push_back(std::move(handshake));
    }

    const auto& options = state_->options;
    websocket::permessage_deflate pmd;
    pmd.server_enable = !options.decline_compression;
    pmd.compLevel = 1;  // tests push large events; the ratio does not matter
    ws_.set_option(pmd);
    if (options.extension_answer) {
      ws_.set_option(websocket::stream_base::decorator(
          [answer = *options.extension_answer](websocket::response_type& res) {
            // set replaces a header of the same name, so the client is shown the configured text
            // instead of a negotiated answer.
            res.set(http::field::sec_websocket_extensions, answer);
          }));
    }
    // Zero turns off the stream's own size limit, which would otherwise fail very large messages.
    ws_.read_message_max(0);
    ws_.text(true);
    // The callback is stored in `ws_`, a member of this session, so a plain `this` is valid, while
    // a shared pointer would make the session own itself.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::pong) return;
      std::lock_guard lock(state_->mu);
      ++state_->pongs[index_];
      state_->cv.notify_all();
    });
    ws_.async_accept(upgrade_, [self = this->shared_from_this()](const error_code& ec) {
      if (ec) return self->Stop();
      {
        std::lock_guard lock(self->state_->mu);
        // Published only once the handshake has succeeded, so a session returned by WaitForSession
        // can send straight away.
        self->state_->sessions[self->index_] = self;
        self->state_->cv.notify_all();
      }
      self->ReadSome();
    });
  }

  // Reads in pieces: a whole-message read into a growing buffer is quadratic on compressed input.
  void ReadSome() {
    ws_.async_read_some(asio::buffer(chunk_),
                        [self = this->shared_from_this()](const error_code& ec, std::size_t n) {
                          if (ec) return self->Stop();
                          self->message_.append(self->chunk_.data(), n);
                          // A message may take several reads; the pieces gather in `message_`
                          // until its last one is in.
                          if (self->ws_.is_message_done()) {
                            self->OnMessage(std::move(self->message_));
                            // A moved-from string has no specified content, so it is replaced
                            // before the next message is appended.
                            self->message_ = std::string();
                          }
                          if (!self->ended_) self->ReadSome();
                        });
  }

  void OnMessage(std::string text) {
    FakeMessage message;
    message.session = index_;
    message.size = text.size();
    message.wire_bytes = TcpBytesReceived(beast::get_lowest_layer(ws_).native_handle());
    message.text = text.size() > FakeDevToolsServer::kKeptBytes
                       ? text.substr(0, FakeDevToolsServer::kKeptBytes)
                       : text;
    // Parses the full text, not the shortened copy kept in the record.
    auto request = ParseRequest(text);
    // Frees a possibly very large text before the handler runs.
    text = std::string();
    // Recorded ahead of handler and reply, so a test whose request has returned finds it in
    // Messages. Unreadable messages are recorded too, but get no answer.
    state_->Record(std::move(message));
    if (!request || request->method.empty()) return;

    FakeReply reply;
    // Without a handler the reply keeps its default values and is sent as an ordinary result.
    if (auto handler = state_->HandlerFor(request->method)) reply = handler(*this, *request);
    switch (reply.kind) {
      case FakeReply::Kind::kNone:
        return;
      case FakeReply::Kind::kRaw:
        return Enqueue(std::move(reply.raw));
      default:
        return Enqueue(ReplyText(request->id, reply, request->session_id));
    }
  }

  // The stream allows one write at a time. A first text makes the size 1 and starts writing; a
  // second makes it 2 and waits until the running write has finished and WriteFront takes it up.
  void Enqueue(std::string text) {
    if (ended_) return;
    outgoing_.push_back(std::move(text));
    if (outgoing_.size() == 1) WriteFront();
  }

  void WriteFront() {
    // The buffer only refers to the front string, so that entry stays in the queue until the write
    // completes. Adding at the back of a deque does not move it.
    ws_.async_write(asio::buffer(outgoing_.front()),
                    [self = this->shared_from_this()](const error_code& ec, std::size_t) {
                      self->outgoing_.pop_front();
                      if (ec) return self->Stop();
                      if (!self->outgoing_.empty()) self->WriteFront();
                    });
  }

  // A plain pointer, because the state owns the sessions and a shared one back would form a cycle.
  FakeDevToolsServer::State* const state_;
  const int index_;
  websocket::stream<Next> ws_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> upgrade_;
  std::array<char, 64 * 1024> chunk_;
  std::string message_;
  std::deque<std::string> outgoing_;
  bool ended_ = false;
};

}  // namespace

// Each accepted connection starts the next accept; an error ends the chain, as when the acceptor
// is closed.
void FakeDevToolsServer::State::Accept() {
  acceptor.async_accept([this](const error_code& ec, tcp::socket socket) {
    if (ec) return;  // closed: refusing or stopping
    int index = 0;
    {
      std::lock_guard lock(mu);
      // Indexes count from 0 in the order of acceptance, and connections whose handshake later
      // fails are counted as well.
      index = connections++;
    }
    std::shared_ptr<SessionBase> session;
    if (ssl) {
      session = std::make_shared<Session<true>>(this, index, std::move(socket));
    } else {
      session = std::make_shared<Session<false>>(this, index, std::move(socket));
    }
    all.push_back(session);
    session->Start();
    Accept();
  });
}

FakeReply FakeReply::Result(boost::json::value result) {
  FakeReply reply;
  reply.result = std::move(result);
  return reply;
}

FakeReply FakeReply::Error(std::int64_t code, std::string message, std::string data) {
  FakeReply reply;
  reply.kind = Kind::kError;
  reply.code = code;
  reply.message = std::move(message);
  reply.data = std::move(data);
  return reply;
}

FakeReply FakeReply::Raw(std::string text) {
  FakeReply reply;
  reply.kind = Kind::kRaw;
  reply.raw = std::move(text);
  return reply;
}

FakeReply FakeReply::None() {
  FakeReply reply;
  reply.kind = Kind::kNone;
  return reply;
}

// A session id is written only when it is not empty; without one the event belongs to the browser
// level.
void FakeSession::SendEvent(std::string_view method, const boost::json::value& params,
                            std::string_view session_id) {
  boost::json::object msg;
  msg["method"] = method;
  if (!session_id.empty()) msg["sessionId"] = session_id;
  msg["params"] = params;
  Send(boost::json::serialize(msg));
}

// Lets a handler that returned None answer later. The message carries the id alone and no
// sessionId.
void FakeSession::Reply(std::uint64_t id, const boost::json::value& result) {
  Send(ReplyText(id, FakeReply::Result(result)));
}

// Failures in setting up TLS or the socket come back as an error before the thread exists, so
// there is nothing to join.
base::Result<std::unique_ptr<FakeDevToolsServer>> FakeDevToolsServer::Start(Options options) {
  auto state = std::make_shared<State>(std::move(options));
  try {
    if (!state->options.cert_chain_file.empty()) {
      // As in the client: no exit-time clean-up of OpenSSL under a thread that still runs (the
      // thread sanitizer sees it free locks that a detached I/O thread used).
      OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_LOAD_SSL_STRINGS, nullptr);
      state->ssl.emplace(asio::ssl::context::tls_server);
      state->ssl->use_certificate_chain_file(state->options.cert_chain_file);
      state->ssl->use_private_key_file(state->options.key_file, asio::ssl::context::pem);
    }
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    state->acceptor.open(endpoint.protocol());
    state->acceptor.bind(endpoint);
    state->acceptor.listen();
    // Binding to port 0 let the system choose, so the actual port is read back here.
    state->port = state->acceptor.local_endpoint().port();
  } catch (const std::exception& e) {
    return base::Fail(std::string("start fake DevTools server: ") + e.what());
  }
  state->work.emplace(asio::make_work_guard(state->ioc));
  // The first accept is set up before the thread runs, so nothing else touches the acceptor yet.
  state->Accept();
  state->thread = std::thread([raw = state.get()] { raw->ioc.run(); });
  return std::unique_ptr<FakeDevToolsServer>(new FakeDevToolsServer(std::move(state)));
}

// The closing work is posted because acceptor and sessions belong to the server's thread. Once the
// work guard is gone and the aborted operations have completed, run() returns and the join
// succeeds; only then are the sessions released.
FakeDevToolsServer::~FakeDevToolsServer() {
  asio::post(state_->ioc, [state = state_.get()] {
    error_code ignored;
    state->acceptor.close(ignored);
    for (auto& session : state->all) session->Stop();
    state->work.reset();
  });
  state_->thread.join();
  std::lock_guard lock(state_->mu);
  state_->sessions.clear();
  state_->all.clear();
}

std::uint16_t FakeDevToolsServer::port() const { return state_->port; }

std::string FakeDevToolsServer::URL(std::string_view path, std::string_view host) const {
  std::string url = state_->ssl ? "wss://" : "ws://";
  url.append(host).append(":").append(std::to_string(state_->port)).append(path);
  return url;
}

void FakeDevToolsServer::Handle(std::string method, Handler handler) {
  std::lock_guard lock(state_->mu);
  // Replaces an earlier handler for the same method; messages looked up from then on use the new
  // one.
  state_->handlers[std::move(method)] = std::move(handler);
}

// Returns once the acceptor is closed, while open sessions carry on. It must not be called from a
// handler, since it would wait for the very thread it blocks.
void FakeDevToolsServer::Refuse() {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  asio::post(state_->ioc, [&, state = state_.get()] {
    error_code ignored;
    state->acceptor.close(ignored);
    // Setting and signalling under the lock keeps the waiting caller from destroying these locals
    // while they are still in use here.
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return done; });
}

int FakeDevToolsServer::Connections() const {
  std::lock_guard lock(state_->mu);
  return state_->connections;
}

std::vector<FakeHandshake> FakeDevToolsServer::Handshakes() const {
  std::lock_guard lock(state_->mu);
  return state_->handshakes;
}

std::vector<FakeMessage> FakeDevToolsServer::Messages() const {
  std::lock_guard lock(state_->mu);
  return state_->messages;
}

// Counts all messages since the start over all sessions, so `n` is a total and not a number of new
// ones.
bool FakeDevToolsServer::WaitForMessages(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->messages.size() >= n; });
}

// Gives null on timeout. Ended sessions stay in the map, so a returned session is not necessarily
// still open.
std::shared_ptr<FakeSession> FakeDevToolsServer::WaitForSession(
    int index, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  if (!state_->cv.wait_for(lock, timeout, [&] { return state_->sessions.contains(index); })) {
    return nullptr;
  }
  return state_->sessions.at(index);
}

bool FakeDevToolsServer::WaitForPongs(int index, int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  // Looking up an index without pongs creates a count of 0, which is harmless under the lock.
  return state_->cv.wait_for(lock, timeout, [&] { return state_->pongs[index] >= n; });
}

// Connections that failed during the handshake count as ended too, because every failure goes
// through Stop.
bool FakeDevToolsServer::WaitForSessionEnd(int index, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->ended.contains(index); });
}

}  // namespace hvx::testing
