/*
 * Relays TCP connections through in-process queues that hold each chunk until a fixed time after
 * it was read. One background thread runs the io_context, and the handlers for accepting, reading,
 * waiting and writing run on it, so the queues need no lock. An accepted connection dials the
 * target and gets two Line objects over the same pair of sockets, one for each direction. Only the
 * counters are atomic, because callers read them while that thread adds to them.
 */
#include "tests/delay_proxy.h"

#include <array>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <thread>
#include <vector>

namespace qeltest {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// ioc comes first so that it is destroyed last, after the acceptor that refers to it. host, port
// and delay are set before the thread starts and do not change afterwards.
struct DelayProxy::State {
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::string host;
  std::string port;
  std::chrono::microseconds delay{};
  std::atomic<int> connections{0};
  std::atomic<std::uint64_t> client_bytes{0};
  std::thread thread;
};

namespace {

class Link;

// One direction of a link: what is read from `from` is written to `to` once `delay` has passed
// since it was read. Reading never waits for writing: the line holds what is on its way.
class Line : public std::enable_shared_from_this<Line> {
 public:
  struct Piece {
    std::chrono::steady_clock::time_point due;
    std::vector<char> bytes;  // empty: the end of the stream
  };

  // `counted`, if not null, adds up the bytes read.
  Line(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to,
       std::chrono::microseconds delay, std::atomic<std::uint64_t>* counted = nullptr)
      : from_(std::move(from)),
        to_(std::move(to)),
        delay_(delay),
        timer_(from_->get_executor()),
        counted_(counted) {}

  void Start() { Read(); }

 private:
  void Read() {
    auto self = shared_from_this();
    // The captured self keeps the Line alive: nothing else owns it once Start returns.
    from_->async_read_some(asio::buffer(buffer_), [self](const error_code& ec, std::size_t n) {
      // Stamped at the read, so time spent in the queue is not added again: with a 10 ms delay,
      // pieces read at 0 and 3 ms are due at 10 and 13 ms.
      Piece piece{std::chrono::steady_clock::now() + self->delay_, {}};
      // Copied out because the next read reuses buffer_. On an error the piece stays empty and
      // queues behind the data still to be written.
      if (!ec) piece.bytes.assign(self->buffer_.data(), self->buffer_.data() + n);
      if (!ec && self->counted_) self->counted_->fetch_add(n);
      self->pieces_.push_back(std::move(piece));
      // A piece stays in the queue until its write is done, so a size of 1 means no wait or write
      // is under way. With more, the running chain gets to this piece itself.
      if (self->pieces_.size() == 1) self->WriteNext();
      if (!ec) self->Read();
    });
  }

  void WriteNext() {
    if (pieces_.empty()) return;
    auto self = shared_from_this();
    timer_.expires_at(pieces_.front().due);
    timer_.async_wait([self](const error_code&) {
      Piece& piece = self->pieces_.front();
      if (piece.bytes.empty()) {
        // The end, or a broken side: the other side sees it a delay later.
        error_code ignored;
        // Closes only the sending half, so the opposite direction can still deliver.
        self->to_->shutdown(tcp::socket::shutdown_send, ignored);
        self->pieces_.clear();
        return;
      }
      // Reads may append meanwhile: push_back on a deque leaves references to its elements valid.
      asio::async_write(*self->to_, asio::buffer(piece.bytes),
                        [self](const error_code& ec, std::size_t) {
                          if (ec) {
                            error_code ignored;
                            // Ends the pending read too, and lets the sender see that its peer is
                            // gone.
                            self->from_->close(ignored);
                            self->pieces_.clear();
                            return;
                          }
                          self->pieces_.pop_front();
                          self->WriteNext();
                        });
    });
  }

  std::shared_ptr<tcp::socket> from_, to_;
  std::chrono::microseconds delay_;
  asio::steady_timer timer_;
  std::array<char, 64 * 1024> buffer_{};
  std::deque<Piece> pieces_;
  std::atomic<std::uint64_t>* counted_;
};

void Accept(DelayProxy::State& state) {
  state.acceptor.async_accept([&state](const error_code& ec, tcp::socket socket) {
    if (ec) return;
    // Counted before dialling, so a connection whose target cannot be reached counts as well.
    state.connections.fetch_add(1);
    auto client = std::make_shared<tcp::socket>(std::move(socket));
    auto upstream = std::make_shared<tcp::socket>(state.ioc);
    tcp::resolver resolver(state.ioc);
    error_code resolve_ec;
    auto endpoints = resolver.resolve(state.host, state.port, resolve_ec);
    error_code connect_ec;
    if (!resolve_ec) asio::connect(*upstream, endpoints, connect_ec);
    if (resolve_ec || connect_ec) {
      error_code ignored;
      client->close(ignored);
    } else {
      // Otherwise small writes could be held back for an acknowledgement, adding to the chosen
      // delay.
      client->set_option(tcp::no_delay(true));
      upstream->set_option(tcp::no_delay(true));
      std::make_shared<Line>(client, upstream, state.delay, &state.client_bytes)->Start();
      std::make_shared<Line>(upstream, client, state.delay)->Start();
    }
    Accept(state);
  });
}

}  // namespace

base::Result<std::unique_ptr<DelayProxy>> DelayProxy::Start(const std::string& host,
                                                            std::uint16_t port,
                                                            std::chrono::microseconds delay) {
  auto state = std::make_shared<State>();
  state->host = host;
  state->port = std::to_string(port);
  state->delay = delay;
  error_code ec;
  const tcp::endpoint local(asio::ip::make_address("127.0.0.1"), 0);
  state->acceptor.open(local.protocol(), ec);
  if (!ec) state->acceptor.bind(local, ec);
  if (!ec) state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Fail("delay proxy: listen: " + ec.message());
  // Must come before the thread starts: run() returns at once when no work is pending.
  Accept(*state);
  state->thread = std::thread([s = state.get()] { s->ioc.run(); });
  return std::unique_ptr<DelayProxy>(new DelayProxy(std::move(state)));
}

// Stopping leaves pending handlers unrun. They are destroyed with the io_context, which releases
// the lines and closes their sockets.
DelayProxy::~DelayProxy() {
  state_->ioc.stop();
  if (state_->thread.joinable()) state_->thread.join();
}

std::uint16_t DelayProxy::Port() const { return state_->acceptor.local_endpoint().port(); }

int DelayProxy::Connections() const { return state_->connections.load(); }

// Counted when read, so it can be ahead of what the target has received.
std::uint64_t DelayProxy::ClientBytes() const { return state_->client_bytes.load(); }

}  // namespace qeltest
