// The frame feed out of memory. It replaces operator new, so it is a binary of its own: while
// `failing` is on, every allocation fails on every thread but the test's, which leaves the feed's.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

#include "encoder/page/frame_feed/frame_feed.h"

namespace {

std::atomic<bool> failing{false};
thread_local bool exempt = false;

}  // namespace

// The replacements pair malloc with free; the compiler cannot see that they belong together.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  if (failing.load(std::memory_order_relaxed) && !exempt) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace frame_feed {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// Out of memory in a handler, the feed ends with the cause, closing its listener and its
// connections, and the process goes on.
TEST(FrameFeedOutOfMemory, EndsTheFeedWithACauseNotTheProcess) {
  exempt = true;
  auto feed = FrameFeed::Start();
  ASSERT_TRUE(feed.has_value()) << feed.error().message();
  const tcp::endpoint at(net::ip::make_address_v4("127.0.0.1"), (*feed)->port());
  net::io_context ioc;
  // A connection served before memory runs out, and kept alive.
  tcp::socket kept(ioc);
  kept.connect(at);
  const std::string url = (*feed)->ProbeURL();
  http::request<http::empty_body> probe(http::verb::get, url.substr(url.find('/', 7)), 11);
  probe.set(http::field::host, "127.0.0.1:" + std::to_string((*feed)->port()));
  probe.keep_alive(true);
  http::write(kept, probe);
  beast::flat_buffer buffer;
  http::response<http::string_body> answer;
  http::read(kept, buffer, answer);
  ASSERT_EQ(answer.result_int(), 200u);
  ASSERT_FALSE((*feed)->EndCause().has_value());

  failing = true;
  tcp::socket next(ioc);
  next.connect(at);  // its accept handler cannot allocate a session
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!(*feed)->EndCause() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::yield();
  }
  failing = false;

  const auto cause = (*feed)->EndCause();
  ASSERT_TRUE(cause.has_value()) << "the feed did not end";
  EXPECT_EQ(cause->message(), "frame feed thread: std::bad_alloc");
  // The kept connection is closed, and the listener too.
  boost::system::error_code ec;
  http::read(kept, buffer, answer, ec);
  EXPECT_TRUE(ec);
  tcp::socket late(ioc);
  late.connect(at, ec);
  EXPECT_TRUE(ec) << "the port still accepts connections";
}

}  // namespace
}  // namespace frame_feed
