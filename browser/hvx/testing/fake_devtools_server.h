// A scripted DevTools server for tests: a Beast WebSocket server in the test process, on
// 127.0.0.1 with a port of its own, that accepts connections on any path, records every
// handshake and message, answers requests as each test scripts them per method, and pushes
// events, late replies and raw texts on demand. It can speak TLS, decline or mis-answer the
// compression offer, drop connections and refuse new ones.
//
//   auto server = hvx::testing::FakeDevToolsServer::Start();
//   (*server)->Handle("Target.createTarget", [](auto&, const auto&) {
//     return hvx::testing::FakeReply::Result(boost::json::parse(R"({"targetId":"T1"})"));
//   });
//   auto conn = hvx::Conn::Dial(ctx, (*server)->URL(), {});
#ifndef BROWSER_HVX_TESTING_FAKE_DEVTOOLS_SERVER_H_
#define BROWSER_HVX_TESTING_FAKE_DEVTOOLS_SERVER_H_

#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace hvx::testing {

// One request as the server read it. Messages over kKeptBytes are not parsed in full: only id
// and method are read from their start (where this client writes them); params stay null.
struct FakeRequest {
  std::uint64_t id = 0;
  std::string method{};
  boost::json::value params{};  // null when the request has none
  std::string session_id{};     // the top-level sessionId, empty when there is none
};

// What a handler answers to one request. A reply to a request with a sessionId carries it too, as
// Chromium's do.
struct FakeReply {
  enum class Kind { kResult, kError, kRaw, kNone };
  Kind kind = Kind::kResult;
  boost::json::value result = boost::json::object();
  std::int64_t code = 0;
  std::string message;
  std::string data;
  std::string raw;

  // {"id":N,"result":result}
  static FakeReply Result(boost::json::value result);
  // {"id":N,"error":{"code":code,"message":message[,"data":data]}}
  static FakeReply Error(std::int64_t code, std::string message, std::string data = {});
  // `text` sent as it is, instead of a reply.
  static FakeReply Raw(std::string text);
  // No answer now (the test may reply later through the session).
  static FakeReply None();
};

// One accepted connection. Every operation may be called from any thread.
class FakeSession {
 public:
  virtual ~FakeSession() = default;
  virtual int index() const = 0;  // 0 for the first connection, 1 for the next, …
  // Sends one text message as it is. What a handler sends goes out in the order it was sent,
  // before the handler's reply.
  virtual void Send(std::string text) = 0;
  // Sends {"method":method,"params":params}, with "sessionId":session_id when it is not empty.
  void SendEvent(std::string_view method, const boost::json::value& params,
                 std::string_view session_id = {});
  // Sends {"id":id,"result":result}.
  void Reply(std::uint64_t id, const boost::json::value& result);
  // Sends a ping (see FakeDevToolsServer::WaitForPongs).
  virtual void Ping() = 0;
  // Closes the TCP connection at once, without a close frame.
  virtual void Drop() = 0;
  // Sends a WebSocket close frame (the client is expected to answer and end).
  virtual void SendClose() = 0;
};

struct FakeHandshake {
  int session = 0;
  std::string target;                     // path and query of the GET
  std::string host;                       // the Host header
  std::optional<std::string> extensions;  // Sec-WebSocket-Extensions, when offered
  std::vector<std::pair<std::string, std::string>> headers;  // all of them, in order
};

struct FakeMessage {
  int session = 0;
  std::string text;              // the message, or its first kKeptBytes bytes
  std::size_t size = 0;          // the message's full size
  std::uint64_t wire_bytes = 0;  // bytes the session's socket had received once it was read
};

class FakeDevToolsServer {
 public:
  static constexpr std::size_t kKeptBytes = 1 << 20;

  struct Options {
    // The Sec-WebSocket-Extensions answer: unset lets Beast negotiate (it answers the client's
    // no-context-takeover offer with the same text); set, it replaces the answer as it is.
    std::optional<std::string> extension_answer{};
    // Do not negotiate compression at all.
    bool decline_compression = false;
    // TLS with this certificate chain and key (PEM files); plain WebSocket when empty.
    std::string cert_chain_file{};
    std::string key_file{};
  };

  using Handler = std::function<FakeReply(FakeSession& session, const FakeRequest& request)>;

  // Listens on 127.0.0.1 with a free port and starts the server's thread.
  static base::Result<std::unique_ptr<FakeDevToolsServer>> Start(Options options);
  static base::Result<std::unique_ptr<FakeDevToolsServer>> Start() { return Start(Options()); }

  // Stops the server: every connection is dropped and the server's thread joined.
  ~FakeDevToolsServer();

  std::uint16_t port() const;
  // "ws://<host>:<port><path>" ("wss" with TLS).
  std::string URL(std::string_view path = "/devtools/browser/fake",
                  std::string_view host = "127.0.0.1") const;

  // Any thread. Scripts the answer to `method`; without one a request gets {"result":{}}. The
  // handler runs on the server's thread and must not block.
  void Handle(std::string method, Handler handler);
  // Any thread. Closes the listening socket: later connection attempts are refused.
  void Refuse();

  // Any thread. What has arrived so far.
  int Connections() const;  // TCP connections accepted
  std::vector<FakeHandshake> Handshakes() const;
  std::vector<FakeMessage> Messages() const;
  // Any thread. Waits until `n` messages have arrived in all; false when `timeout` passes first.
  bool WaitForMessages(std::size_t n,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // Any thread. The session with this index once its handshake is done, or null on timeout.
  std::shared_ptr<FakeSession> WaitForSession(
      int index, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // Any thread. Waits until session `index` has had `n` pongs in all.
  bool WaitForPongs(int index, int n,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // Any thread. Waits until session `index` has ended (dropped, closed, or the client went).
  bool WaitForSessionEnd(int index,
                         std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  struct State;

 private:
  explicit FakeDevToolsServer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace hvx::testing

#endif  // BROWSER_HVX_TESTING_FAKE_DEVTOOLS_SERVER_H_
