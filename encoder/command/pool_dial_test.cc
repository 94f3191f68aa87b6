#include "encoder/command/pool_dial.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/timer.h"

namespace encoder {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kFull429[] =
    "dial HVX WebSocket endpoint: WebSocket handshake: declined (HTTP status 429)";
constexpr char kFull503[] =
    "dial HVX WebSocket endpoint: WebSocket handshake: declined (HTTP status 503)";
constexpr char kUnauthorized[] =
    "dial HVX WebSocket endpoint: WebSocket handshake: declined (HTTP status 401)";

// A dial that gives the listed errors in turn, then a connection ("" is a connection too).
struct ScriptedDial {
  std::vector<std::string> answers;
  int dials = 0;
  DialHolder Get() {
    return [this](const base::Context&,
                  const std::string&) -> base::Result<std::shared_ptr<hvxclient::Holder>> {
      const std::size_t at = static_cast<std::size_t>(dials++);
      if (at < answers.size() && !answers[at].empty()) return base::Fail(answers[at]);
      return std::shared_ptr<hvxclient::Holder>();
    };
  }
};

struct DialCase {
  const char* name;
  std::vector<std::string> answers;
  int want_dials;
  bool want_connected;
  const char* want_error;  // a prefix of the error
};

class DialWaitingForRoomTest : public ::testing::TestWithParam<DialCase> {};

TEST_P(DialWaitingForRoomTest, WaitsOnlyWhenThePoolSaysWait) {
  const DialCase& c = GetParam();
  ScriptedDial dial{.answers = c.answers};
  auto [setup, cancel] = base::WithTimeout(base::Context::Background(), 20s);
  auto holder = dialWaitingForRoom(setup, "ws://pool/", dial.Get());
  cancel();
  EXPECT_EQ(dial.dials, c.want_dials);
  EXPECT_EQ(holder.has_value(), c.want_connected);
  if (!holder) {
    EXPECT_THAT(holder.error().message(), StartsWith(c.want_error));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, DialWaitingForRoomTest,
    ::testing::Values(DialCase{"FirstDialConnects", {""}, 1, true, ""},
                      DialCase{"FullThenRoom", {kFull429, kFull503, ""}, 3, true, ""},
                      // A refusal is final: waiting would not change a wrong token.
                      DialCase{"UnauthorizedAtOnce", {kUnauthorized}, 1, false, kUnauthorized},
                      DialCase{"FullThenRefused",
                               {kFull429, "connect to pool: Connection refused"},
                               2,
                               false,
                               "connect to pool: Connection refused"}),
    [](const auto& info) { return std::string(info.param.name); });

// A pool that stays full: the dial ends with the set-up time, and the error says the pool was
// full, not only that time ran out.
TEST(DialWaitingForRoomDeadlineTest, APoolFullUntilTheDeadlineSaysSo) {
  ScriptedDial dial{.answers = std::vector<std::string>(100, kFull429)};
  auto [setup, cancel] = base::WithTimeout(base::Context::Background(), 1200ms);
  const auto started = base::Clock::now();
  auto holder = dialWaitingForRoom(setup, "ws://pool/", dial.Get());
  const auto took = base::Clock::now() - started;
  cancel();
  ASSERT_FALSE(holder);
  EXPECT_THAT(holder.error().message(),
              StartsWith("the pool was full (HTTP status 429) at each of "));
  EXPECT_THAT(holder.error().message(), HasSubstr("context deadline exceeded"));
  EXPECT_TRUE(holder.error().Is(base::ErrorCode::kDeadlineExceeded));
  // 250 + 500 ms of pauses fit before 1.2 s, the next (1 s) does not: 3 dials, then the end.
  EXPECT_EQ(dial.dials, 3);
  EXPECT_LT(took, 10s);  // it ends with the deadline, not after a further pause
}

// The deadline passing inside a dial that the pool queued (the dial fails with the context's
// error) is still reported as a full pool once the pool had said so.
TEST(DialWaitingForRoomDeadlineTest, ADialCutOffAfterFullAnswersSaysThePoolWasFull) {
  auto [setup, cancel] = base::WithTimeout(base::Context::Background(), 300ms);
  int dials = 0;
  auto holder = dialWaitingForRoom(
      setup, "ws://pool/",
      [&](const base::Context& ctx,
          const std::string&) -> base::Result<std::shared_ptr<hvxclient::Holder>> {
        if (dials++ == 0) return base::Fail(kFull503);
        ctx.Done().Wait();  // queued by the pool: no answer before the deadline
        return base::Fail("dial HVX WebSocket endpoint", *ctx.Err());
      });
  cancel();
  ASSERT_FALSE(holder);
  EXPECT_EQ(dials, 2);
  EXPECT_THAT(holder.error().message(), StartsWith("the pool was full (HTTP status 503) at each "
                                                   "of 1 dials"));
}

}  // namespace
}  // namespace encoder
