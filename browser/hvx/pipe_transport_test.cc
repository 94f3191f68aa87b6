// The connection over a DevTools pipe, against a peer in the test that plays the browser on the
// other ends of the two pipes.
#include "browser/hvx/internal/pipe_transport.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/select.h"
#include "base/signal.h"
#include "browser/hvx/conn.h"

namespace hvx {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

boost::json::value J(std::string_view text) { return boost::json::parse(text); }

// The browser's side: reads what the connection sends on `requests`, writes to `answers`.
class PipePeer {
 public:
  // In each pair index 0 is the read end and 1 the write end. The peer keeps one of each, and the
  // other two wait for Open.
  PipePeer() {
    int to_browser[2];
    int from_browser[2];
    EXPECT_EQ(::pipe2(to_browser, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(from_browser, O_CLOEXEC), 0);
    requests_ = to_browser[0];
    answers_ = from_browser[1];
    conn_to_browser_ = to_browser[1];
    conn_from_browser_ = from_browser[0];
  }
  ~PipePeer() {
    CloseRequests();
    CloseAnswers();
  }

  // The connection on the other ends; the descriptors are its own from then on.
  std::shared_ptr<Conn> Open(PipeOptions options = {.max_outgoing_message = 1 << 20,
                                                    .max_incoming_message = 1 << 20}) {
    // Hands over the stored numbers, so a peer is opened once. A failure is recorded and comes
    // back as null, where the test's ASSERT_TRUE(conn) stops.
    auto conn = Conn::OpenPipe(conn_to_browser_, conn_from_browser_, options);
    EXPECT_TRUE(conn) << conn.error().message();
    return conn ? *conn : nullptr;
  }

  // The next message the connection wrote, its NUL taken off; "EOF" once its end is closed.
  std::string ReadMessage() {
    // The buffer is searched before reading, since one read may bring several messages or only
    // part of one. With "a\0b" buffered, this call returns "a" and keeps "b" until its NUL
    // arrives.
    for (;;) {
      if (const std::size_t nul = buffer_.find('\0'); nul != std::string::npos) {
        std::string message = buffer_.substr(0, nul);
        buffer_.erase(0, nul + 1);
        return message;
      }
      char chunk[64 * 1024];
      const ssize_t n = ::read(requests_, chunk, sizeof chunk);
      // A read of 0 means that no write end is open any more. Bytes left without a NUL come back
      // marked, so a message cut short cannot pass for a clean "EOF".
      if (n <= 0) return buffer_.empty() ? "EOF" : buffer_ + "<EOF>";
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  void Write(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(answers_, bytes.data(), bytes.size());
      ASSERT_GT(n, 0);
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  void CloseRequests() {
    // The -1 makes a second call, such as the destructor's, do nothing. Once this end is closed
    // the pipe has no reader, and the connection's writes fail.
    if (requests_ >= 0) ::close(requests_);
    requests_ = -1;
  }
  void CloseAnswers() {
    if (answers_ >= 0) ::close(answers_);
    answers_ = -1;
  }

 private:
  std::string buffer_;  // read but not yet taken
  int requests_ = -1;
  int answers_ = -1;
  int conn_to_browser_ = -1;
  int conn_from_browser_ = -1;
};

base::Context Bg() { return base::Context::Background(); }

TEST(PipeConnTest, RequestGoesOutNulEndedAndItsReplyComesBack) {
  PipePeer peer;
  auto conn = peer.Open();
  ASSERT_TRUE(conn);
  // Request blocks until its reply arrives, so the browser's part needs its own thread. It is
  // joined before the peer is used here again, because the peer's buffer has no lock.
  std::thread browser([&] {
    EXPECT_EQ(peer.ReadMessage(), R"({"id":1,"method":"Browser.getVersion"})");
    // The s suffix keeps the NUL: a plain literal would become a view that stops before it, and
    // the message would never end.
    peer.Write("{\"id\":1,\"result\":{\"product\":\"Chrome/156\"}}\0"s);
  });
  boost::json::value result;
  ASSERT_TRUE(conn->Request(Bg(), "Browser.getVersion", nullptr, &result));
  browser.join();
  EXPECT_EQ(result, J(R"({"product":"Chrome/156"})"));
  EXPECT_TRUE(conn->Close());
  EXPECT_EQ(peer.ReadMessage(), "EOF") << "the connection's end stays open after Close";
}

// How the browser's bytes are cut into writes: a message in many pieces (the NUL alone at the
// end), several messages in one write, and a session's event beside the connection's own.
struct SplitCase {
  const char* name;
  std::vector<std::string> writes;
};

class PipeSplitTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(PipeSplitTest, EventsAndRepliesArriveWhole) {
  PipePeer peer;
  auto conn = peer.Open();
  ASSERT_TRUE(conn);
  auto events = conn->Subscribe(Bg(), "E");
  auto session_events = conn->SessionSubscribe(Bg(), "S1", "E");
  ASSERT_TRUE(events && session_events);
  std::thread browser([&] {
    // Waiting for the request first means that the reply with id 1 cannot arrive before anything
    // waits for it.
    peer.ReadMessage();
    for (const std::string& bytes : GetParam().writes) peer.Write(bytes);
  });
  boost::json::value result;
  ASSERT_TRUE(conn->Request(Bg(), "Do.it", nullptr, &result));
  browser.join();
  EXPECT_EQ(result, J(R"({"ok":true})"));
  EXPECT_EQ(*(*events)->Recv(), J(R"({"n":1})"));
  EXPECT_EQ(*(*session_events)->Recv(), J(R"({"n":2})"));
}

std::vector<std::string> ByteByByte(const std::string& text) {
  std::vector<std::string> bytes;
  for (char c : text) bytes.emplace_back(1, c);
  return bytes;
}

// With their NULs the three messages take 32, 49 and 30 bytes. The reply comes last, so both
// events have gone out ahead of it when Request returns.
const std::string kAnswers =
    "{\"method\":\"E\",\"params\":{\"n\":1}}\0"
    "{\"method\":\"E\",\"sessionId\":\"S1\",\"params\":{\"n\":2}}\0"
    "{\"id\":1,\"result\":{\"ok\":true}}\0"s;

// The cuts of the last case follow from those lengths: 10 falls right after {"method":, 32 just
// past the first NUL, and 82 one byte into the reply, after its opening brace.
INSTANTIATE_TEST_SUITE_P(Writes, PipeSplitTest,
                         ::testing::Values(SplitCase{"AllInOneWrite", {kAnswers}},
                                           SplitCase{"ByteByByte", ByteByByte(kAnswers)},
                                           SplitCase{
                                               "CutInsideValuesAndBeforeNuls",
                                               {kAnswers.substr(0, 10), kAnswers.substr(10, 22),
                                                kAnswers.substr(32, 50), kAnswers.substr(82)}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PipeConnTest, IncomingMessageOverTheBoundEndsTheConnection) {
  PipePeer peer;
  auto conn = peer.Open({.max_outgoing_message = 1 << 20, .max_incoming_message = 64});
  ASSERT_TRUE(conn);
  auto events = conn->Subscribe(Bg(), "E");
  ASSERT_TRUE(events);
  std::thread browser([&] {
    peer.ReadMessage();
    peer.Write("{\"method\":\"E\",\"params\":{\"n\":1}}\0"s);  // within the bound: delivered
    // These are 128 bytes without a NUL, so the bound has to be noticed while the message is still
    // open, not at its end.
    peer.Write("{\"id\":1,\"result\":{\"big\":\"" + std::string(100, 'x') + "\"}}");
  });
  auto status = conn->Request(Bg(), "Do.it", nullptr, nullptr);
  browser.join();
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().Is(base::ErrorCode::kClosed));
  EXPECT_EQ(status.error().message(), "connection closed: read: message of more than 64 bytes");
  // What arrived before the failure is still handed out; the error comes with the next Recv.
  EXPECT_EQ(*(*events)->Recv(), J(R"({"n":1})"));
  EXPECT_THAT((*events)->Recv().error().message(), HasSubstr("message of more than 64 bytes"));
  EXPECT_EQ(peer.ReadMessage(), "EOF") << "the connection did not close its end";
}

TEST(PipeConnTest, OutgoingMessageOverTheBoundIsNotSentAndNothingAfterIt) {
  PipePeer peer;
  auto conn = peer.Open({.max_outgoing_message = 64, .max_incoming_message = 1 << 20});
  ASSERT_TRUE(conn);
  // The parameter alone is 66 bytes, 64 letters and two quotes, so the message exceeds the bound
  // whatever surrounds it.
  const JSONWriter big = [](std::string& out) { out.append("\"" + std::string(64, 'x') + "\""); };
  auto status = conn->Request(Bg(), "Do.it", &big, nullptr);
  ASSERT_FALSE(status);
  EXPECT_THAT(status.error().message(), StartsWith("message too large: "));
  // This request would fit by itself. It must fail with the very same text, which shows that the
  // first failure sticks.
  auto later = conn->Request(Bg(), "Small", nullptr, nullptr);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message(), status.error().message());
  ASSERT_TRUE(conn->Close());
  // ReadMessage would return stray bytes with "<EOF>" behind them, so a bare "EOF" proves that not
  // even part of a message went out.
  EXPECT_EQ(peer.ReadMessage(), "EOF") << "something was sent";
}

// The browser goes away mid-run: whatever waits ends at once with the cause, a subscriber is woken.
TEST(PipeConnTest, BrowserClosingItsEndEndsTheConnection) {
  PipePeer peer;
  auto conn = peer.Open();
  ASSERT_TRUE(conn);
  auto events = conn->Subscribe(Bg(), "E");
  ASSERT_TRUE(events);
  std::thread browser([&] {
    peer.ReadMessage();
    peer.Write("{\"method\":\"E\",\"params\":{}}\0{\"id\":1,\"res"s);
    // The request has been read whole, so no write is under way, and the cause reported is the
    // read that broke off.
    peer.CloseAnswers();
    peer.CloseRequests();
  });
  auto status = conn->Request(Bg(), "Do.it", nullptr, nullptr);
  browser.join();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(),
            "connection closed: read: the browser closed the pipe in the middle of a message");
  (*events)->Ready().Wait();
  EXPECT_TRUE((*events)->Recv());
  EXPECT_TRUE((*events)->Recv().error().Is(base::ErrorCode::kClosed));
  // Writing to the pipe whose reader is gone fails the request; the process lives on (SIGPIPE).
  auto after = conn->Request(Bg(), "After", nullptr, nullptr);
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Is(base::ErrorCode::kClosed));
}

TEST(PipeConnTest, BrowserThatStopsReadingFailsTheWriteWithoutSignal) {
  PipePeer peer;
  auto conn = peer.Open();
  ASSERT_TRUE(conn);
  // Closed before the request, so the write itself finds no reader. The answers pipe stays open,
  // so the error cannot come from reading.
  peer.CloseRequests();
  auto status = conn->Request(Bg(), "Do.it", nullptr, nullptr);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "connection closed: write: Broken pipe");
}

// A large request on its way out while the browser writes more than a pipe holds before it reads:
// the reader takes the browser's messages meanwhile, or the two would wait for each other.
TEST(PipeConnTest, ReaderKeepsReadingWhileALargeRequestIsWritten) {
  PipePeer peer;
  auto conn = peer.Open({.max_outgoing_message = 8 << 20, .max_incoming_message = 1 << 20});
  ASSERT_TRUE(conn);
  auto events = conn->Subscribe(Bg(), "E");
  ASSERT_TRUE(events);
  // 64 events with 64 KiB of padding each make over 4 MiB, far more than a Linux pipe holds by
  // default, so the browser blocks in Write unless the connection keeps reading.
  constexpr int kEvents = 64;
  const std::string padding(64 * 1024, 'p');
  std::thread browser([&] {
    for (int i = 0; i < kEvents; ++i) {
      peer.Write("{\"method\":\"E\",\"params\":{\"p\":\"" + padding + "\"}}\0"s);
    }
    const std::string request = peer.ReadMessage();
    // The 45 bytes are the 42 of {"id":1,"method":"Take.it","params":{"d":" and the closing "}}
    // around the 4 MiB.
    EXPECT_EQ(request.size(), 4u * 1024 * 1024 + 45) << request.substr(0, 60);
    peer.Write("{\"id\":1,\"result\":{}}\0"s);
  });
  const JSONWriter big = [](std::string& out) {
    out.append("{\"d\":\"" + std::string(4 * 1024 * 1024, 'd') + "\"}");
  };
  auto [ctx, cancel] = base::WithTimeout(Bg(), 30s);
  auto status = conn->Request(ctx, "Take.it", &big, nullptr);
  cancel();
  browser.join();
  EXPECT_TRUE(status) << status.error().message();
  // Nothing was received until now, so the connection has had to hold all 64 events for the
  // subscriber.
  for (int i = 0; i < kEvents; ++i) ASSERT_TRUE((*events)->Recv()) << i;
}

TEST(PipeConnTest, CloseEndsARequestInFlight) {
  PipePeer peer;
  auto conn = peer.Open();
  ASSERT_TRUE(conn);
  std::thread closer([&] {
    // The request is read before Close is called, so it has been sent and is still unanswered when
    // the connection closes.
    EXPECT_EQ(peer.ReadMessage(), R"({"id":1,"method":"Never.answered"})");
    EXPECT_TRUE(conn->Close());
  });
  auto status = conn->Request(Bg(), "Never.answered", nullptr, nullptr);
  closer.join();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "connection closed");
  EXPECT_EQ(peer.ReadMessage(), "EOF");
  EXPECT_FALSE(conn->Close());
}

// The reader's own thread may shut its transport down without waiting for itself; any other
// thread waits until the reader has let go of its pipe, even another transport's reader.
class ShutsDownOnData : public internal::Receiver {
 public:
  explicit ShutsDownOnData(std::function<void()> on_data) : on_data_(std::move(on_data)) {}
  void OnData(std::string_view, bool) override {
    if (!called_.Fired()) on_data_();
    called_.Close();
  }
  void OnEnd(const base::Error&) override {}
  base::Signal called_;

 private:
  std::function<void()> on_data_;
};

// Holds its reader in OnData until released, and says when it has let go.
class HoldsItsReader : public internal::Receiver {
 public:
  void OnData(std::string_view, bool) override {
    entered_.Close();
    release_.Wait();
    returned_.store(true);
  }
  void OnEnd(const base::Error&) override {}
  base::Signal entered_;
  base::Signal release_;
  std::atomic<bool> returned_{false};
};

// A pipe's two ends; the transport takes the ones it is given.
struct Pipe {
  Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
  int fds[2] = {-1, -1};
};

TEST(PipeTransportTest, ShutDownFromAnotherTransportsReaderWaitsForItsReader) {
  const PipeOptions options{.max_outgoing_message = 1 << 20, .max_incoming_message = 1 << 20};
  Pipe a_out, a_in, b_out, b_in;
  auto a = internal::NewPipeTransport(a_out.fds[1], a_in.fds[0], options);
  auto b = internal::NewPipeTransport(b_out.fds[1], b_in.fds[0], options);
  ASSERT_TRUE(a && b);
  auto on_b = std::make_shared<HoldsItsReader>();
  (*b)->Start(on_b);
  ASSERT_EQ(::write(b_in.fds[1], "{}\0", 3), 3);
  on_b->entered_.Wait();
  bool b_reader_done = false;
  auto on_a = std::make_shared<ShutsDownOnData>([&] {
    // The release comes late enough that a Shutdown that does not wait returns before it.
    std::thread release([&] {
      std::this_thread::sleep_for(50ms);
      on_b->release_.Close();
    });
    EXPECT_TRUE((*b)->Shutdown());
    b_reader_done = on_b->returned_.load();
    release.join();
  });
  (*a)->Start(on_a);
  ASSERT_EQ(::write(a_in.fds[1], "{}\0", 3), 3);
  on_a->called_.Wait();
  EXPECT_TRUE(b_reader_done) << "b's Shutdown returned while its reader was still at work";
  EXPECT_TRUE((*a)->Shutdown());
  for (int fd : {a_out.fds[0], a_in.fds[1], b_out.fds[0], b_in.fds[1]}) ::close(fd);
}

}  // namespace
}  // namespace hvx
