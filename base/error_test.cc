/*
 * Follows errors through wrapping and the propagation macros, using small halving functions that
 * fail on odd numbers, and checks the order in which deferred actions run.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/scope_exit.h"

namespace base {
namespace {

TEST(ErrorTest, WrapKeepsCauseTextAndCode) {
  const Error cause("connection closed", ErrorCode::kClosed);
  const Error wrapped = Wrap("create hidden tab", Wrap("dial", cause));
  EXPECT_EQ(wrapped.message(), "create hidden tab: dial: connection closed");
  EXPECT_TRUE(wrapped.Is(ErrorCode::kClosed));
}

Result<int> Half(int x) {
  if (x % 2) return Fail("odd");
  return x / 2;
}

Status HalveTwice(int x, int& out) {
  auto a = Half(x);
  if (!a) return Fail("first half", a.error());
  // Passes the error up without a phrase: 6 halves to 3, and 3 fails with plain "odd", whereas 3
  // as input fails above with "first half: odd".
  QEL_RETURN_IF_ERROR(Half(*a));
  out = *a / 2;
  return Ok();
}

Result<int> Quarter(int x) {
  QEL_ASSIGN_OR_RETURN(const int half, Half(x));
  // The macro names its temporary after the source line, so two uses can share a scope if they
  // stand on separate lines.
  QEL_ASSIGN_OR_RETURN(int quarter, Half(half));
  return quarter;
}

TEST(ErrorTest, PropagationHelpers) {
  int out = 0;
  EXPECT_TRUE(HalveTwice(8, out));
  EXPECT_EQ(out, 2);
  EXPECT_EQ(HalveTwice(3, out).error().message(), "first half: odd");
  EXPECT_EQ(HalveTwice(6, out).error().message(), "odd");
  EXPECT_EQ(Quarter(12), 3);
  EXPECT_EQ(Quarter(6).error().message(), "odd");
  EXPECT_EQ(Quarter(5).error().message(), "odd");
}

TEST(ScopeExitTest, RunsLastRegisteredFirstOnceEach) {
  std::string order;
  {
    ScopeExit exit;
    exit.Defer([&] { order += "A"; });
    exit.Defer([&] { order += "B"; });
    // Runs B then A and forgets them, so the end of the scope runs only C, giving "BAC".
    exit.Run();
    exit.Defer([&] { order += "C"; });
  }
  EXPECT_EQ(order, "BAC");
}

}  // namespace
}  // namespace base
