/*
 * Drives a WebSocket transport against a fake server with a receiver that throws, and checks that
 * the exception ends the connection and reaches OnEnd as the cause.
 */
#include "browser/hvx/internal/websocket_transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <new>
#include <optional>

#include "base/context.h"
#include "base/select.h"
#include "base/signal.h"
#include "base/timer.h"
#include "browser/hvx/endpoint.h"
#include "browser/hvx/testing/fake_devtools_server.h"

namespace hvx::internal {
namespace {

// A receiver that fails to take the first bytes for want of memory, as any handler on the I/O
// thread can.
class ThrowingReceiver final : public Receiver {
 public:
  // Throws whatever the bytes are, so any message from the server will do.
  void OnData(std::string_view, bool) override { throw std::bad_alloc(); }
  void OnEnd(const base::Error& cause) override {
    end = cause;
    ended.Close();
  }
  std::optional<base::Error> end;  // set before `ended` fires
  base::Signal ended;
};

TEST(WebSocketTransportTest, AnExceptionOnTheIOThreadEndsTheConnectionWithItAsTheCause) {
  auto server = testing::FakeDevToolsServer::Start();
  ASSERT_TRUE(server) << server.error().message();
  auto endpoint = ParseEndpoint((*server)->URL());
  ASSERT_TRUE(endpoint) << endpoint.error().message();
  auto transport = DialWebSocket(base::Context::Background(), *endpoint, {});
  ASSERT_TRUE(transport) << transport.error().message();
  auto receiver = std::make_shared<ThrowingReceiver>();
  (*transport)->Start(receiver);
  (*server)->WaitForSession(0)->Send("{}");

  using namespace std::chrono_literals;
  // Select returns the index of the case that fired: 0 is the receiver's end, 1 the time limit
  // that keeps a surviving connection from hanging the test. It must be an ASSERT, because `end`
  // is dereferenced next and is empty until OnEnd has run.
  ASSERT_EQ(base::Select(base::Fired(receiver->ended), base::Fired(base::After(20s))), 0u)
      << "the connection went on after the exception";
  // The part after the prefix is the exception's what(), whose wording depends on the standard
  // library.
  EXPECT_EQ(receiver->end->message(), "I/O thread: std::bad_alloc");
  EXPECT_TRUE((*server)->WaitForSessionEnd(0));
  auto send = (*transport)->Send("{}");
  ASSERT_FALSE(send);
  EXPECT_TRUE(send.error().Is(base::ErrorCode::kClosed));
}

}  // namespace
}  // namespace hvx::internal
