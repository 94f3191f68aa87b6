#include "encoder/page/frame_feed/frame_feed.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace frame_feed {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// Begins with the eight-byte PNG signature. Offer is given no media type, so the image/png
// expected later has to come from these leading bytes, as image/jpeg does from FF D8 FF.
const std::string kPNG = std::string("\x89PNG\r\n\x1a\n", 8) + "frame bytes";

struct Answer {
  int status = 0;
  std::string body;
  std::string allow_origin;
  std::string content_type;
  std::string allow;
  std::string timestamp;  // X-Frame-Timestamp
  std::string format;     // X-Frame-Format
  std::string size;       // X-Frame-Size
  std::string exposed;    // Access-Control-Expose-Headers
};

// One request on a fresh connection to 127.0.0.1:`port`.
Answer Request(std::uint16_t port, http::verb method, const std::string& target,
               const std::string& host) {
  net::io_context ioc;
  tcp::socket socket(ioc);
  socket.connect({net::ip::make_address_v4("127.0.0.1"), port});
  http::request<http::empty_body> request(method, target, 11);
  request.set(http::field::host, host);
  http::write(socket, request);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.skip(method == http::verb::head);
  http::read(socket, buffer, parser);
  const auto& response = parser.get();
  return {static_cast<int>(response.result_int()),
          response.body(),
          std::string(response[http::field::access_control_allow_origin]),
          std::string(response[http::field::content_type]),
          std::string(response[http::field::allow]),
          std::string(response["X-Frame-Timestamp"]),
          std::string(response["X-Frame-Format"]),
          std::string(response["X-Frame-Size"]),
          std::string(response[http::field::access_control_expose_headers])};
}

// The path and host parts of a feed URL: "http://127.0.0.1:port/<path>".
std::string PathOf(const std::string& url) { return url.substr(url.find('/', 7)); }
// For "/ab12/frame/0" the second slash is at 5, so 4 characters are taken from index 1: "ab12".
std::string TokenOf(const std::string& url) {
  const std::string path = PathOf(url);
  return path.substr(1, path.find('/', 1) - 1);
}

class FrameFeedTest : public testing::Test {
 protected:
  // A failed ASSERT here is fatal, so the test body does not run with a null feed_. The host keeps
  // its port because the feed answers 404 to a Host header without it.
  void SetUp() override {
    auto feed = FrameFeed::Start();
    ASSERT_TRUE(feed.has_value()) << feed.error().message();
    feed_ = std::move(*feed);
    host_ = "127.0.0.1:" + std::to_string(feed_->port());
  }
  // An empty `host` stands for the feed's own, so an empty Host header cannot be sent through this
  // helper.
  Answer Get(const std::string& path, const std::string& host = "") {
    return Request(feed_->port(), http::verb::get, path, host.empty() ? host_ : host);
  }

  std::unique_ptr<FrameFeed> feed_;
  std::string host_;
};

TEST_F(FrameFeedTest, URLsHoldA128BitTokenOfTheirOwn) {
  const std::string token = TokenOf(feed_->FrameURL(0));
  // 32 hexadecimal digits of 4 bits each make the 128 bits.
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(feed_->FrameURL(12), "http://" + host_ + "/" + token + "/frame/12");
  EXPECT_EQ(feed_->ProbeURL(), "http://" + host_ + "/" + token + "/probe");
  auto other = FrameFeed::Start();
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(TokenOf((*other)->FrameURL(0)), token);
  // Both feeds are listening at this point, so they cannot share a port.
  EXPECT_NE((*other)->port(), feed_->port());
}

TEST_F(FrameFeedTest, RedactTakesTheTokenOut) {
  // The URL is put into the text twice below, so replacing just the first token would fail the
  // test.
  const std::string url = feed_->FrameURL(3);
  EXPECT_EQ(
      feed_->Redact("GET " + url + " failed, " + url),
      "GET http://" + host_ + "/<token>/frame/3 failed, http://" + host_ + "/<token>/frame/3");
  EXPECT_EQ(feed_->Redact("Failed to fetch"), "Failed to fetch");
}

TEST_F(FrameFeedTest, ProbeAnswersOk) {
  const Answer a = Get(PathOf(feed_->ProbeURL()));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "ok");
  EXPECT_EQ(a.allow_origin, "*");
}

TEST_F(FrameFeedTest, PageIsServedUnderTheTokenAsOftenAsAsked) {
  const std::string token = TokenOf(feed_->FrameURL(0));
  EXPECT_EQ(feed_->PageURL(), "http://" + host_ + "/" + token + "/page");
  // The second pass shows that serving the page does not use it up, unlike a frame.
  for (int i = 0; i < 2; ++i) {
    const Answer a = Get(PathOf(feed_->PageURL()));
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, kPageHTML);
    EXPECT_EQ(a.content_type, "text/html; charset=utf-8");
  }
  EXPECT_EQ(Get("/" + token + "/page/").status, 404);
  EXPECT_EQ(Get("/page").status, 404);
}

TEST_F(FrameFeedTest, AFrameIsServedOnceWithTheCORSHeader) {
  feed_->Offer(3, std::make_shared<const std::string>(kPNG));
  feed_->Offer(4, std::make_shared<const std::string>("\xFF\xD8\xFF jpeg"));
  // Counts frames waiting to be fetched: two now, one after frame 3 is served.
  EXPECT_EQ(feed_->Offered(), 2u);
  const Answer first = Get(PathOf(feed_->FrameURL(3)));
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, kPNG);
  EXPECT_EQ(first.allow_origin, "*");
  EXPECT_EQ(first.content_type, "image/png");
  EXPECT_EQ(feed_->Offered(), 1u);
  // Already taken.
  const Answer again = Get(PathOf(feed_->FrameURL(3)));
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, "");
  EXPECT_EQ(Get(PathOf(feed_->FrameURL(4))).content_type, "image/jpeg");
}

TEST_F(FrameFeedTest, AWithdrawnOrNeverOfferedFrameIsNotFound) {
  feed_->Offer(5, std::make_shared<const std::string>(kPNG));
  feed_->Withdraw(5);
  EXPECT_EQ(feed_->Offered(), 0u);
  EXPECT_EQ(Get(PathOf(feed_->FrameURL(5))).status, 404);
  EXPECT_EQ(Get(PathOf(feed_->FrameURL(6))).status, 404);
}

TEST_F(FrameFeedTest, KeepAliveConnectionServesSeveralRequests) {
  feed_->Offer(1, std::make_shared<const std::string>(kPNG));
  // One byte longer than frame 1, so an answer holding the wrong frame is noticed.
  feed_->Offer(2, std::make_shared<const std::string>(kPNG + "2"));
  net::io_context ioc;
  tcp::socket socket(ioc);
  socket.connect({net::ip::make_address_v4("127.0.0.1"), feed_->port()});
  // Shared by both reads, since a read may take in bytes past the end of one response, and those
  // belong to the next.
  beast::flat_buffer buffer;
  for (int id : {1, 2}) {
    // Version 11 is HTTP/1.1, where a connection stays open unless one side says otherwise. The
    // second pass relies on that, as it does not reconnect.
    http::request<http::empty_body> request(http::verb::get, PathOf(feed_->FrameURL(id)), 11);
    request.set(http::field::host, host_);
    http::write(socket, request);
    http::response<http::string_body> response;
    http::read(socket, buffer, response);
    EXPECT_EQ(response.result_int(), 200);
    EXPECT_EQ(response.body(), id == 1 ? kPNG : kPNG + "2");
  }
}

// A page that pulls: its GET of a frame not yet offered waits for the Offer, the answer carries
// the timestamp, "done" moves Settled() and ticks Progress(), and after End every GET at or past
// the count is "end" (410), the one waiting then too.
TEST_F(FrameFeedTest, APullingPageWaitsForEachFrameAndLearnsTheEnd) {
  const std::string prefix = PathOf(feed_->FrameURLPrefix());
  EXPECT_EQ(feed_->Settled(), 0u);
  Answer early;
  std::thread waiter([&] { early = Get(prefix + "0?done=0"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the GET is parked meanwhile
  feed_->Offer(0, std::make_shared<const std::string>(kPNG), 0);
  waiter.join();
  EXPECT_EQ(early.status, 200);
  EXPECT_EQ(early.body, kPNG);
  EXPECT_EQ(early.timestamp, "0");
  feed_->Offer(1, std::make_shared<const std::string>(kPNG + "1"), 33333);
  const Answer second = Get(prefix + "1?done=1");
  EXPECT_EQ(second.body, kPNG + "1");
  EXPECT_EQ(second.timestamp, "33333");
  EXPECT_EQ(feed_->Settled(), 1u);
  std::optional<char> tick;
  EXPECT_EQ(feed_->Progress().TryPop(tick), base::Queue<char>::TryStatus::kDone);
  // Served once; a lower "done" is no step back.
  EXPECT_EQ(Get(prefix + "1?done=0").status, 404);
  EXPECT_EQ(feed_->Settled(), 1u);
  Answer last;
  std::thread ender([&] { last = Get(prefix + "2?done=2"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  feed_->End(2);
  ender.join();
  EXPECT_EQ(last.status, 410);
  EXPECT_EQ(last.body, "end");
  EXPECT_EQ(Get(prefix + "7?done=2").status, 410);
  // Without "done" nothing waits and nothing says the end.
  EXPECT_EQ(Get(prefix + "7").status, 404);
}

// A decoded picture goes as its bytes, saying its layout and size, beside PNG frames that keep
// their image type and say neither.
TEST_F(FrameFeedTest, ADecodedPictureIsAnsweredAsBytesWithItsFormatAndSize) {
  const std::string prefix = PathOf(feed_->FrameURLPrefix());
  // 3x3 I420: 9 luma bytes, then 2x2 for U and for V.
  const std::string planes = std::string(9, '\x10') + std::string(4, '\x80') + std::string(4, 'x');
  feed_->Offer(0, std::make_shared<const std::string>(planes), 0,
               RawPicture{.format = "I420", .width = 3, .height = 3});
  feed_->Offer(1, std::make_shared<const std::string>(kPNG), 33333);
  feed_->Offer(2, std::make_shared<const std::string>(planes + std::string(9, '\xff')), 66667,
               RawPicture{.format = "I420A", .width = 3, .height = 3});
  const Answer raw = Get(prefix + "0?done=0");
  EXPECT_EQ(raw.status, 200);
  EXPECT_EQ(raw.body, planes);
  EXPECT_EQ(raw.content_type, "application/octet-stream");
  EXPECT_EQ(raw.format, "I420");
  EXPECT_EQ(raw.size, "3x3");
  EXPECT_EQ(raw.timestamp, "0");
  EXPECT_EQ(raw.exposed, "X-Frame-Timestamp, X-Frame-Format, X-Frame-Size");
  const Answer png = Get(prefix + "1?done=1");
  EXPECT_EQ(png.body, kPNG);
  EXPECT_EQ(png.content_type, "image/png");
  EXPECT_EQ(png.format, "");
  EXPECT_EQ(png.size, "");
  EXPECT_EQ(png.timestamp, "33333");
  const Answer alpha = Get(prefix + "2?done=2");
  EXPECT_EQ(alpha.body.size(), 26u);
  EXPECT_EQ(alpha.format, "I420A");
  EXPECT_EQ(alpha.timestamp, "66667");
}

// A refused request: what is asked, of which frame-feed-relative target, and the status.
struct Refusal {
  const char* name;
  http::verb method;
  // "{token}" and "{host}" are replaced by the feed's own.
  const char* target;
  const char* host;
  int status;
};

// FrameFeedTest already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class FrameFeedRefusalTest : public FrameFeedTest, public testing::WithParamInterface<Refusal> {};

// Replaces each occurrence, searching again from the start after every replacement. This ends only
// because no value contains its own key: a token is hexadecimal digits and a host is an address
// with a port.
std::string Fill(std::string text, const std::string& token, const std::string& host) {
  for (auto [key, value] :
       {std::pair<std::string, std::string>{"{token}", token}, {"{host}", host}}) {
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key)) {
      text.replace(at, key.size(), value);
    }
  }
  return text;
}

TEST_P(FrameFeedRefusalTest, RefusesWithNoData) {
  const Refusal& r = GetParam();
  // Frame 7 is on offer during the refused request, so a 404 cannot be put down to a missing
  // frame.
  feed_->Offer(7, std::make_shared<const std::string>(kPNG));
  const std::string token = TokenOf(feed_->FrameURL(7));
  const Answer a =
      Request(feed_->port(), r.method, Fill(r.target, token, host_), Fill(r.host, token, host_));
  EXPECT_EQ(a.status, r.status);
  EXPECT_EQ(a.body, "");
  // HTTP requires a 405 answer to list the permitted methods in Allow.
  if (r.status == 405) {
    EXPECT_EQ(a.allow, "GET");
  }
  // The frame is still there for the page.
  EXPECT_EQ(feed_->Offered(), 1u);
  EXPECT_EQ(Get("/" + token + "/frame/7").body, kPNG);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, FrameFeedRefusalTest,
    testing::Values(
        Refusal{"WrongToken", http::verb::get, "/0123456789abcdef0123456789abcdef/frame/7",
                "{host}", 404},
        Refusal{"TokenPrefix", http::verb::get, "/{token}x/frame/7", "{host}", 404},
        Refusal{"NoToken", http::verb::get, "/frame/7", "{host}", 404},
        Refusal{"Root", http::verb::get, "/", "{host}", 404},
        Refusal{"TokenOnly", http::verb::get, "/{token}/", "{host}", 404},
        Refusal{"OtherPath", http::verb::get, "/{token}/etc/passwd", "{host}", 404},
        Refusal{"DotDot", http::verb::get, "/{token}/frame/../probe", "{host}", 404},
        Refusal{"FrameWithoutId", http::verb::get, "/{token}/frame/", "{host}", 404},
        Refusal{"LeadingZero", http::verb::get, "/{token}/frame/07", "{host}", 404},
        Refusal{"TrailingText", http::verb::get, "/{token}/frame/7x", "{host}", 404},
        Refusal{"Query", http::verb::get, "/{token}/frame/7?x=1", "{host}", 404},
        Refusal{"DoneLeadingZero", http::verb::get, "/{token}/frame/7?done=01", "{host}", 404},
        Refusal{"DoneNotANumber", http::verb::get, "/{token}/frame/7?done=x", "{host}", 404},
        Refusal{"DoneEmpty", http::verb::get, "/{token}/frame/7?done=", "{host}", 404},
        Refusal{"DoneAndMore", http::verb::get, "/{token}/frame/7?done=1&x=2", "{host}", 404},
        Refusal{"OtherHost", http::verb::get, "/{token}/frame/7", "example.com", 404},
        Refusal{"LocalhostHost", http::verb::get, "/{token}/frame/7", "localhost", 404},
        Refusal{"HostWithoutPort", http::verb::get, "/{token}/frame/7", "127.0.0.1", 404},
        Refusal{"Post", http::verb::post, "/{token}/frame/7", "{host}", 405},
        Refusal{"Head", http::verb::head, "/{token}/frame/7", "{host}", 405},
        Refusal{"Put", http::verb::put, "/{token}/frame/7", "{host}", 405},
        Refusal{"Delete", http::verb::delete_, "/{token}/frame/7", "{host}", 405},
        Refusal{"Options", http::verb::options, "/{token}/frame/7", "{host}", 405},
        Refusal{"PostWrongToken", http::verb::post, "/x/frame/7", "{host}", 404},
        Refusal{"PostOtherHost", http::verb::post, "/{token}/frame/7", "example.com", 404}),
    [](const testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

// A request with a body, as raw text: "{token}" and "{host}" in the head are the feed's own, and
// the body follows the head (with its Content-Length, or chunked).
struct BodyCase {
  const char* name;
  const char* head;  // request line and fields, without the blank line
  std::string body;
  int status;  // 0: the connection ends without an answer
};

void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }

class FrameFeedBodyTest : public FrameFeedTest, public testing::WithParamInterface<BodyCase> {};

TEST_P(FrameFeedBodyTest, AnsweredWithoutReadingTheBody) {
  const BodyCase& c = GetParam();
  feed_->Offer(7, std::make_shared<const std::string>(kPNG));
  const std::string token = TokenOf(feed_->FrameURL(7));
  net::io_context ioc;
  tcp::socket socket(ioc);
  socket.connect({net::ip::make_address_v4("127.0.0.1"), feed_->port()});
  const std::string request = Fill(c.head, token, host_) + "\r\n\r\n" + c.body;
  net::write(socket, net::buffer(request));
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  beast::error_code ec;
  http::read(socket, buffer, parser, ec);
  if (c.status == 0) {
    EXPECT_TRUE(ec) << parser.get().result_int();
  } else {
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(parser.get().result_int(), c.status);
    EXPECT_EQ(parser.get().body(), "");
    EXPECT_FALSE(parser.get().keep_alive());
    if (c.status == 405) EXPECT_EQ(parser.get()[http::field::allow], "GET");
  }
  // The frame is still there for the page.
  EXPECT_EQ(feed_->Offered(), 1u);
  EXPECT_EQ(Get("/" + token + "/frame/7").body, kPNG);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, FrameFeedBodyTest,
    testing::Values(
        BodyCase{"PostWithABody",
                 "POST /{token}/frame/7 HTTP/1.1\r\nHost: {host}\r\nContent-Length: 5", "hello",
                 405},
        // Larger than any limit of a read, sent before the answer is read.
        BodyCase{"PostWithALargeBody",
                 "POST /{token}/probe HTTP/1.1\r\nHost: {host}\r\nContent-Length: 2097152",
                 std::string(2 << 20, 'x'), 405},
        BodyCase{"PutChunked",
                 "PUT /{token}/page HTTP/1.1\r\nHost: {host}\r\nTransfer-Encoding: chunked",
                 "5\r\nhello\r\n0\r\n\r\n", 405},
        BodyCase{"PostWithABodyWrongToken",
                 "POST /x/frame/7 HTTP/1.1\r\nHost: {host}\r\nContent-Length: 5", "hello", 404},
        BodyCase{"GetWithABody",
                 "GET /{token}/frame/7 HTTP/1.1\r\nHost: {host}\r\nContent-Length: 5", "hello", 0}),
    [](const testing::TestParamInfo<BodyCase>& info) { return std::string(info.param.name); });

TEST(FrameFeedLifetime, ListenerClosesWithTheFeed) {
  auto feed = FrameFeed::Start();
  ASSERT_TRUE(feed.has_value());
  // Read now, as the feed is gone by the time the port is tried again.
  const std::uint16_t port = (*feed)->port();
  // A connection left open does not hold the end up.
  net::io_context ioc;
  tcp::socket idle(ioc);
  idle.connect({net::ip::make_address_v4("127.0.0.1"), port});
  // The arrow reaches the unique_ptr inside the result, so this destroys the feed. The connect
  // below follows at once, so the listener has to be closed before the destructor returns.
  feed->reset();
  tcp::socket late(ioc);
  boost::system::error_code ec;
  // The error_code overload reports the expected refusal instead of throwing.
  late.connect({net::ip::make_address_v4("127.0.0.1"), port}, ec);
  EXPECT_TRUE(ec) << "the port still accepts connections";
}

// Out of file descriptors, a connection waiting to be accepted cannot be, and stays waiting: the
// feed tries again after a short wait instead of at once (which would spin its thread at full
// CPU for as long as the shortage lasts), and serves the connection once descriptors are free.
TEST(FrameFeedAccept, OutOfFileDescriptorsWaitsInsteadOfSpinning) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A sanitizer's runtime opens descriptors of its own to check memory (a pipe, /proc files);
  // with none left it reports false errors in the feed's thread. The plain build runs this test.
  GTEST_SKIP() << "out of descriptors, the sanitizer runtime cannot check memory";
#endif
  auto feed = FrameFeed::Start();
  ASSERT_TRUE(feed.has_value()) << feed.error().message();
  const std::uint16_t port = (*feed)->port();
  net::io_context ioc;
  tcp::socket client(ioc);
  // Opened before the descriptors run out, because connect would otherwise have to create the
  // socket itself.
  client.open(tcp::v4());

  // A low limit, filled up, so that the feed's accept fails with EMFILE.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  // Only the soft limit is lowered. The hard limit stays, so an unprivileged process can raise the
  // soft one again; 256 keeps the filling short, and a limit already below that is kept.
  low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  // Each dup takes one free descriptor, until none is left under the limit and it returns -1.
  for (int fd; (fd = ::dup(client.native_handle())) >= 0;) fillers.push_back(fd);
  ASSERT_EQ(errno, EMFILE);
  // Has to run on every way out from here on, or later tests in this process would inherit the
  // shortage.
  const auto restore = [&] {
    for (int fd : fillers) ::close(fd);
    fillers.clear();
    ::setrlimit(RLIMIT_NOFILE, &old);
  };

  boost::system::error_code ec;
  // The kernel completes the handshake from the listen queue, so this succeeds although the feed
  // cannot accept yet.
  client.connect({net::ip::make_address_v4("127.0.0.1"), port}, ec);  // needs no new descriptor
  // Comes before the ASSERT, which returns from the test when it fails.
  if (ec) restore();
  ASSERT_FALSE(ec) << ec.message();
  // Process CPU time adds up all threads, so the feed's work counts while this thread sleeps.
  const auto cpu = [] {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  const auto cpu_before = cpu();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the window watched
  // A thread spinning through the 500 ms window would use close to 500 ms, well above the 100 ms
  // allowed.
  const auto used = cpu() - cpu_before;
  restore();
  // A spinning thread takes most of a core; waiting between tries takes next to nothing.
  EXPECT_LT(used, std::chrono::milliseconds(100))
      << std::chrono::duration_cast<std::chrono::milliseconds>(used).count() << " ms of CPU";

  // Descriptors are free again: the waiting connection is served.
  const timeval bound{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  http::request<http::empty_body> request(http::verb::get, PathOf((*feed)->ProbeURL()), 11);
  request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  http::write(client, request);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(client, buffer, response, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(response.result_int(), 200u);
  EXPECT_EQ(response.body(), "ok");
  // Running short of descriptors is something the feed survives, so no end cause may be recorded.
  EXPECT_FALSE((*feed)->EndCause().has_value());
}

}  // namespace
}  // namespace frame_feed
