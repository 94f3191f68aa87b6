#include "browser/hvx/internal/websocket_transport.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/system/system_error.hpp>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>

#include "base/select.h"
#include "browser/hvx/internal/frame_plan.h"
#include "browser/hvx/internal/str.h"

namespace hvx::internal {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Beast does not compare the answer with the offer, so the answer is checked here: either no
// extension at all (declined), or exactly permessage-deflate with both no-context-takeover
// parameters. Returns whether compression is on.
base::Result<bool> CheckExtensionAnswer(std::string_view answer, bool offered) {
  if (answer.find_first_not_of(" \t") == std::string_view::npos) return false;
  const auto reject = [&] {
    return base::Fail(internal::Cat("WebSocket handshake: extension answer \"", answer,
                                    "\" does not match the offer \"",
                                    offered ? kDeflateOffer : std::string_view(), "\""));
  };
  if (!offered) return reject();
  int extensions = 0;
  bool server_nct = false;
  bool client_nct = false;
  for (const auto& ext : http::ext_list{answer}) {
    if (++extensions > 1 || !beast::iequals(ext.first, "permessage-deflate")) return reject();
    for (const auto& param : ext.second) {
      if (!param.second.empty()) return reject();
      bool* seen = beast::iequals(param.first, "server_no_context_takeover")   ? &server_nct
                   : beast::iequals(param.first, "client_no_context_takeover") ? &client_nct
                                                                               : nullptr;
      if (!seen || *seen) return reject();
      *seen = true;
    }
  }
  if (extensions != 1 || !server_nct || !client_nct) return reject();
  return true;
}

// OpenSSL's exit-time clean-up would pull state from under an I/O thread that is still running
// when the process ends; opt out before anything else initialises the library.
void InitOpenSSL() {
  static const bool done = [] {
    OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_LOAD_SSL_STRINGS, nullptr);
    return true;
  }();
  (void)done;
}

// One WebSocket connection and the I/O thread that runs every operation on it. The thread keeps
// the object alive until its io_context runs out of work, which happens only once the socket is
// closed. Handlers capture `this` only: nothing queued in the io_context owns the object, so it
// is destroyed with no handler pending. Nothing is posted once `ended_` is set, so every posted
// handler runs.
template <bool kTls>
class WsTransport final : public Transport, public std::enable_shared_from_this<WsTransport<kTls>> {
 public:
  using Next = std::conditional_t<kTls, asio::ssl::stream<tcp::socket>, tcp::socket>;

  WsTransport(const Endpoint& endpoint, const DialOptions& options,
              std::unique_ptr<asio::ssl::context> ssl_ctx)
      : endpoint_(endpoint),
        compression_(options.compression),
        compress_threshold_(options.compress_threshold),
        frame_limit_(options.write_buffer_size),
        ssl_ctx_(std::move(ssl_ctx)),
        ws_(MakeStream(ioc_, ssl_ctx_.get())),
        resolver_(ioc_),
        work_(asio::make_work_guard(ioc_)) {}

  // Caller's thread: starts the I/O thread and waits for the connection and the handshake.
  base::Status Dial(const base::Context& ctx) {
    try {
      std::thread([self = this->shared_from_this()] { self->Run(); }).detach();
    } catch (const std::system_error& e) {
      return base::Fail(internal::Cat("start WebSocket I/O thread: ", e.what()));
    }
    PostLocked([this, ctx] { BeginDial(ctx); });
    if (base::Select(base::Fired(dial_done_), base::Done(ctx)) == 1) {
      // The context bounds the whole dial: a peer that accepts and then stays silent in the TLS
      // or WebSocket handshake is cut off too.
      PostLocked([this, err = *ctx.Err()] { AbortConnect(err); });
      dial_done_.Wait();
    }
    std::lock_guard lock(mu_);
    return *dial_result_;
  }

  void Start(std::shared_ptr<Receiver> receiver) override {
    PostLocked([this, receiver = std::move(receiver)]() mutable {
      if (ended_) return;
      receiver_ = std::move(receiver);
      ReadSome();
    });
  }

  base::Status Send(std::string message) override {
    QEL_ASSIGN_OR_RETURN(const bool compress,
                         PlanFrame(message.size(), deflate_, compress_threshold_, frame_limit_));
    auto out = std::make_unique<Outgoing>(std::move(message), compress);
    if (!PostLocked([this, out = std::move(out)]() mutable { Enqueue(std::move(out)); })) {
      return base::Fail(ConnectionClosedError());
    }
    return base::Ok();
  }

  base::Status Shutdown() override {
    if (ioc_.get_executor().running_in_this_thread()) return CloseSocket();
    struct Outcome {
      base::Signal done;
      base::Status status;
    };
    auto outcome = std::make_shared<Outcome>();
    if (!PostLocked([this, outcome] {
          outcome->status = CloseSocket();
          outcome->done.Close();
        })) {
      return base::Ok();  // already closed by itself
    }
    outcome->done.Wait();
    return outcome->status;
  }

 private:
  struct Outgoing {
    Outgoing(std::string t, bool c) : text(std::move(t)), compress(c) {}
    std::string text;
    bool compress;
  };

  static websocket::stream<Next> MakeStream(asio::io_context& ioc, asio::ssl::context* ssl_ctx) {
    if constexpr (kTls) {
      return websocket::stream<Next>(ioc, *ssl_ctx);
    } else {
      return websocket::stream<Next>(ioc);
    }
  }

  // What can leave run(): std::bad_alloc (every handler allocates: strings, the write queue, the
  // receiver's JSON values), std::system_error from a mutex, and boost::system::system_error from
  // Asio itself (the resolver's thread cannot start, the reactor fails); Beast reports everything
  // else as error codes. Each ends the connection with the exception as its cause; the aborted
  // operations then drain and the io_context runs out of work.
  void Run() {
    for (;;) {
      try {
        ioc_.run();
        return;
      } catch (const std::bad_alloc& e) {
        EndByException(e);
      } catch (const std::system_error& e) {
        EndByException(e);
      } catch (const boost::system::system_error& e) {
        EndByException(e);
      }
    }
  }

  void EndByException(const std::exception& e) {
    base::Error cause(internal::Cat("I/O thread: ", e.what()));
    if (!dial_finished_) return FinishDial(base::Fail(std::move(cause)));
    End(cause);
  }

  // Any thread. Queues `handler` on the I/O thread unless the connection has ended.
  template <typename Handler>
  bool PostLocked(Handler&& handler) {
    std::lock_guard lock(mu_);
    if (ended_) return false;
    asio::post(ioc_, std::forward<Handler>(handler));
    return true;
  }

  // ---- I/O thread from here on ----

  void BeginDial(const base::Context& ctx) {
    const auto flags = endpoint_.host_is_ip ? tcp::resolver::numeric_host : tcp::resolver::flags();
    resolver_.async_resolve(
        endpoint_.host, std::to_string(endpoint_.port), flags,
        [this, ctx](const error_code& ec, const tcp::resolver::results_type& results) {
          if (abort_error_) return FinishDial(base::Fail(*abort_error_));
          if (ec) {
            return FinishDial(
                base::Fail(internal::Cat("resolve \"", endpoint_.host, "\": ", ec.message())));
          }
          asio::async_connect(beast::get_lowest_layer(ws_), results,
                              [this, ctx](const error_code& ec, const tcp::endpoint&) {
                                if (abort_error_) return FinishDial(base::Fail(*abort_error_));
                                if (ec) {
                                  return FinishDial(base::Fail(internal::Cat(
                                      "connect to ", endpoint_.host_header, ": ", ec.message())));
                                }
                                if constexpr (kTls) {
                                  TlsHandshake(ctx);
                                } else {
                                  WsHandshake(ctx);
                                }
                              });
        });
  }

  void AbortConnect(const base::Error& err) {
    if (dial_finished_) return;
    abort_error_ = err;
    resolver_.cancel();
    error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
  }

  void TlsHandshake(const base::Context& ctx) {
    SSL* ssl = ws_.next_layer().native_handle();
    const std::string& host = endpoint_.host;
    const bool ok = endpoint_.host_is_ip
                        ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1
                        : SSL_set1_host(ssl, host.c_str()) == 1 &&
                              SSL_set_tlsext_host_name(ssl, host.c_str()) == 1;
    if (!ok) return FinishDial(base::Fail(internal::Cat("TLS: cannot verify host \"", host, "\"")));
    ws_.next_layer().async_handshake(
        asio::ssl::stream_base::client, [this, ctx, ssl](const error_code& ec) {
          if (abort_error_) return FinishDial(base::Fail(*abort_error_));
          if (!ec) return WsHandshake(ctx);
          const long verify = SSL_get_verify_result(ssl);
          if (verify != X509_V_OK) {
            return FinishDial(base::Fail(internal::Cat("TLS handshake: certificate verify failed: ",
                                                       X509_verify_cert_error_string(verify))));
          }
          FinishDial(base::Fail(internal::Cat("TLS handshake: ", ec.message())));
        });
  }

  void WsHandshake(const base::Context& ctx) {
    websocket::permessage_deflate pmd;
    pmd.client_enable = compression_;
    pmd.server_no_context_takeover = true;
    pmd.client_no_context_takeover = true;
    pmd.compLevel = 1;
    ws_.set_option(pmd);
    // Beast's own offer carries window-bits parameters; replace it with the exact one.
    ws_.set_option(websocket::stream_base::decorator([this](websocket::request_type& req) {
      if (compression_) {
        req.set(http::field::sec_websocket_extensions, kDeflateOffer);
      } else {
        req.erase(http::field::sec_websocket_extensions);
      }
    }));
    ws_.read_message_max(0);  // no limit on incoming messages
    ws_.auto_fragment(false);
    ws_.write_buffer_bytes(frame_limit_ + 14);
    ws_.text(true);
    ws_.async_handshake(
        response_, endpoint_.host_header, endpoint_.target, [this, ctx](const error_code& ec) {
          if (abort_error_) return FinishDial(base::Fail(*abort_error_));
          if (ec) {
            std::string text = internal::Cat("WebSocket handshake: ", ec.message());
            if (ec == websocket::error::upgrade_declined) {
              text += internal::Cat(" (HTTP status ", response_.result_int(), ")");
            }
            return FinishDial(base::Fail(std::move(text)));
          }
          auto deflate =
              CheckExtensionAnswer(response_[http::field::sec_websocket_extensions], compression_);
          if (!deflate) return FinishDial(base::Fail(deflate.error()));
          if (auto err = ctx.Err()) return FinishDial(base::Fail(*err));
          deflate_ = *deflate;
          FinishDial(base::Ok());
        });
  }

  void FinishDial(base::Status status) {
    if (dial_finished_) return;
    dial_finished_ = true;
    if (!status) (void)CloseSocket();
    {
      std::lock_guard lock(mu_);
      dial_result_ = std::move(status);
    }
    dial_done_.Close();
  }

  void ReadSome() {
    ws_.async_read_some(asio::buffer(read_buf_), [this](const error_code& ec, std::size_t n) {
      if (ended_) return;
      if (ec) return End(base::Error(internal::Cat("read: ", ec.message())));
      receiver_->OnData(std::string_view(read_buf_.data(), n), ws_.is_message_done());
      if (!ended_) ReadSome();  // the receiver may have shut the connection down
    });
  }

  void Enqueue(std::unique_ptr<Outgoing> out) {
    if (ended_) return;
    outgoing_.push_back(std::move(out));
    if (outgoing_.size() == 1) WriteFront();
  }

  void WriteFront() {
    Outgoing& out = *outgoing_.front();
    ws_.compress(out.compress);
    ws_.async_write(asio::buffer(out.text), [this](const error_code& ec, std::size_t) {
      outgoing_.pop_front();
      if (ended_) return;
      if (ec) return End(base::Error(internal::Cat("write: ", ec.message())));
      if (!outgoing_.empty()) WriteFront();
    });
  }

  // The connection failed by itself: close it and tell the receiver.
  void End(const base::Error& cause) {
    auto receiver = std::move(receiver_);
    (void)CloseSocket();
    if (receiver) receiver->OnEnd(cause);
  }

  // Closes the socket without a close frame (and without TLS close_notify); pending operations
  // complete with operation_aborted and the io_context runs out of work.
  base::Status CloseSocket() {
    {
      std::lock_guard lock(mu_);
      if (ended_) return base::Ok();
      ended_ = true;
    }
    receiver_.reset();
    // Keep the message a write may still be reading from; drop the rest now.
    if (outgoing_.size() > 1) outgoing_.erase(outgoing_.begin() + 1, outgoing_.end());
    resolver_.cancel();
    error_code ec;
    beast::get_lowest_layer(ws_).close(ec);
    work_.reset();
    if (ec) return base::Fail(internal::Cat("close socket: ", ec.message()));
    return base::Ok();
  }

  const Endpoint endpoint_;
  const bool compression_;
  const std::size_t compress_threshold_;
  const std::size_t frame_limit_;
  // Set on the I/O thread before the dial completes; read-only afterwards.
  bool deflate_ = false;

  asio::io_context ioc_{1};
  std::unique_ptr<asio::ssl::context> ssl_ctx_;  // outlives the stream that uses it
  websocket::stream<Next> ws_;
  tcp::resolver resolver_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;

  std::mutex mu_;
  bool ended_ = false;                       // guarded by mu_; written on the I/O thread only
  std::optional<base::Status> dial_result_;  // guarded by mu_
  base::Signal dial_done_;

  // I/O thread only.
  bool dial_finished_ = false;
  std::optional<base::Error> abort_error_;
  websocket::response_type response_;
  std::shared_ptr<Receiver> receiver_;
  std::array<char, kReadBufferSize> read_buf_;
  std::deque<std::unique_ptr<Outgoing>> outgoing_;
};

base::Result<std::unique_ptr<asio::ssl::context>> MakeTlsContext() {
  InitOpenSSL();
  try {
    auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    ctx->set_default_verify_paths();  // the system's roots; SSL_CERT_FILE / SSL_CERT_DIR apply
    ctx->set_verify_mode(asio::ssl::verify_peer);
    return ctx;
  } catch (const boost::system::system_error& e) {
    return base::Fail(internal::Cat("TLS setup: ", e.what()));
  }
}

template <bool kTls>
base::Result<std::shared_ptr<Transport>> DialWith(const base::Context& ctx,
                                                  const Endpoint& endpoint,
                                                  const DialOptions& options) {
  std::unique_ptr<asio::ssl::context> ssl_ctx;
  if constexpr (kTls) {
    QEL_ASSIGN_OR_RETURN(ssl_ctx, MakeTlsContext());
  }
  auto transport = std::make_shared<WsTransport<kTls>>(endpoint, options, std::move(ssl_ctx));
  QEL_RETURN_IF_ERROR(transport->Dial(ctx));
  return transport;
}

}  // namespace

base::Result<std::shared_ptr<Transport>> DialWebSocket(const base::Context& ctx,
                                                       const Endpoint& endpoint,
                                                       const DialOptions& options) {
  if (auto err = ctx.Err()) return base::Fail(*err);
  if (endpoint.tls) return DialWith<true>(ctx, endpoint, options);
  return DialWith<false>(ctx, endpoint, options);
}

}  // namespace hvx::internal
