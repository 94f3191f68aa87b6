/*
 * Relays HTTP requests from loopback clients to their origins, but ends the client's connection
 * without an answer once a request for a frame at or past a set index arrives. One thread accepts,
 * and each client connection gets a thread that makes blocking calls. They share the threshold,
 * the drop count and the set of open sockets. Destruction raises the closing flag, shuts those
 * sockets down to wake blocked calls, then joins the acceptor's thread before the serving ones.
 */
#include "tests/breaking_http_proxy.h"

#include <sys/socket.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <charconv>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qeltest {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

struct BreakingHttpProxy::State {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::uint64_t break_at = 0;
  std::atomic<int> dropped{0};
  std::atomic<bool> closing{false};
  std::mutex mu;
  std::set<int> fds;  // every open socket, to be shut down at the end
  std::thread accepting;
  std::vector<std::thread> serving;  // under mu

  void Track(int fd) {
    std::lock_guard lock(mu);
    fds.insert(fd);
  }
  void Untrack(int fd) {
    std::lock_guard lock(mu);
    fds.erase(fd);
  }
};

namespace {

// The frame index of a pulled frame's request target, or -1.
std::int64_t PulledFrame(std::string_view path, std::string_view query) {
  // For example, "/a/frame/12" with query "done=11" gives 12, while "/a/frame/12x", a missing
  // number or one too big for 64 bits gives -1.
  const auto at = path.rfind("/frame/");
  if (at == std::string_view::npos || !query.starts_with("done=")) return -1;
  const auto digits = path.substr(at + 7);
  std::uint64_t index = 0;
  const auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
  if (err != std::errc() || end != digits.data() + digits.size()) return -1;
  return static_cast<std::int64_t>(index);
}

// Serves one client connection: request by request, each through a connection of its own to the
// origin, until the client goes, a request is dropped, or the proxy closes.
void Serve(BreakingHttpProxy::State& state, tcp::socket client) {
  const int client_fd = client.native_handle();
  // Kept across requests, since a read may already have taken in bytes of the next one.
  boost::beast::flat_buffer from_client;
  for (;;) {
    http::request<http::string_body> request;
    boost::system::error_code ec;
    http::read(client, from_client, request, ec);
    if (ec || state.closing) break;
    // The target must be a full URI, as clients send to a proxy; a bare path fails to parse and
    // ends the connection.
    auto url = boost::urls::parse_uri(request.target());
    if (!url) break;
    const std::int64_t frame = PulledFrame(url->encoded_path(), url->encoded_query());
    // With break_at 3, frames 0 to 2 pass and 3 onwards are dropped; -1 must be ruled out before
    // the unsigned cast, which would make it huge.
    if (frame >= 0 && static_cast<std::uint64_t>(frame) >= state.break_at) {
      ++state.dropped;
      break;
    }
    tcp::socket origin(state.ioc);
    tcp::resolver resolver(state.ioc);
    // A failed lookup yields an empty list, for which connect sets its own error.
    asio::connect(origin, resolver.resolve(url->host(), url->port(), ec), ec);
    if (ec) break;
    state.Track(origin.native_handle());
    std::string target(url->encoded_path());
    if (url->has_query()) target += "?" + std::string(url->encoded_query());
    request.target(target);
    request.keep_alive(false);
    http::write(origin, request, ec);
    boost::beast::flat_buffer from_origin;
    http::response_parser<http::string_body> answer;
    // Without this, an answer over the parser's default limit would fail the read.
    answer.body_limit(boost::none);
    if (!ec) http::read(origin, from_origin, answer, ec);
    // Untracked while still open, because a closed descriptor's number can be reused by another
    // socket.
    state.Untrack(origin.native_handle());
    if (ec) break;
    auto response = answer.release();
    response.keep_alive(true);
    http::write(client, response, ec);
    if (ec) break;
  }
  state.Untrack(client_fd);
  boost::system::error_code ignored;
  client.shutdown(tcp::socket::shutdown_both, ignored);
}

}  // namespace

base::Result<std::unique_ptr<BreakingHttpProxy>> BreakingHttpProxy::Start(std::uint64_t break_at) {
  auto state = std::make_shared<State>();
  state->break_at = break_at;
  boost::system::error_code ec;
  // Port 0 lets the system pick a free port, which Port() reads back.
  const tcp::endpoint loopback(asio::ip::make_address_v4("127.0.0.1"), 0);
  state->acceptor.open(loopback.protocol(), ec);
  if (!ec) state->acceptor.bind(loopback, ec);
  if (!ec) state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Fail("breaking proxy: listen: " + ec.message());
  state->accepting = std::thread([s = state.get()] {
    for (;;) {
      boost::system::error_code error;
      tcp::socket client(s->ioc);
      s->acceptor.accept(client, error);
      if (error || s->closing) return;
      std::lock_guard lock(s->mu);
      // Registered before its thread starts, so that Serve's Untrack cannot run first.
      s->fds.insert(client.native_handle());
      s->serving.emplace_back(Serve, std::ref(*s), std::move(client));
    }
  });
  return std::unique_ptr<BreakingHttpProxy>(new BreakingHttpProxy(std::move(state)));
}

BreakingHttpProxy::~BreakingHttpProxy() {
  state_->closing = true;
  {
    std::lock_guard lock(state_->mu);
    ::shutdown(state_->acceptor.native_handle(), SHUT_RDWR);
    // Shutdown wakes the blocked threads but leaves closing to the sockets that own the
    // descriptors.
    for (const int fd : state_->fds) ::shutdown(fd, SHUT_RDWR);
  }
  // Once the acceptor's thread has returned, no connection is added.
  state_->accepting.join();
  // Joined outside the lock, since Serve takes it in Untrack on its way out and would deadlock.
  std::vector<std::thread> serving;
  {
    std::lock_guard lock(state_->mu);
    serving.swap(state_->serving);
  }
  for (auto& thread : serving) thread.join();
}

std::uint16_t BreakingHttpProxy::Port() const { return state_->acceptor.local_endpoint().port(); }

int BreakingHttpProxy::Dropped() const { return state_->dropped; }

}  // namespace qeltest
