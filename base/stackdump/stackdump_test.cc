#include "base/stackdump/stackdump.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "gtest/gtest.h"

// Frames are named from the dynamic symbol table, so the callers under test have external linkage
// (the test bodies themselves sit in an anonymous namespace and show only as addresses).
namespace base::stackdump::testing {

[[gnu::noinline]] ArgStack NamedCaller() { return CallerWithArgs(0); }
[[gnu::noinline]] ArgStack HelperThatSkipsItself() { return CallerWithArgs(1); }
[[gnu::noinline]] ArgStack CallerOfHelper() {
  ArgStack stack = HelperThatSkipsItself();
  asm volatile("");  // keeps the call from becoming a tail call
  return stack;
}
[[gnu::noinline]] void NamedWriter(int fd) {
  WriteStack(fd);
  asm volatile("");
}

}  // namespace base::stackdump::testing

namespace base::stackdump {
namespace {

std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

TEST(CallerWithArgs, StartsAtItsCaller) {
  const ArgStack stack = testing::NamedCaller();
  ASSERT_FALSE(stack.pc.empty());
  EXPECT_NE(FirstLine(stack.text).find("testing::NamedCaller()"), std::string::npos) << stack.text;
  // Two lines per frame.
  std::size_t lines = 0;
  for (const char c : stack.text) lines += c == '\n';
  EXPECT_EQ(lines, 2 * stack.pc.size());
}

TEST(CallerWithArgs, SkipLeavesOutTheHelpersFrame) {
  const ArgStack stack = testing::CallerOfHelper();
  EXPECT_NE(FirstLine(stack.text).find("testing::CallerOfHelper()"), std::string::npos)
      << stack.text;
  EXPECT_EQ(stack.text.find("HelperThatSkipsItself"), std::string::npos) << stack.text;
}

TEST(WriteStack, WritesTheFramesToTheDescriptor) {
  Prepare();
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  testing::NamedWriter(fds[1]);
  close(fds[1]);
  std::string out;
  char chunk[4096];
  for (ssize_t n; (n = read(fds[0], chunk, sizeof chunk)) > 0;) out.append(chunk, n);
  close(fds[0]);
  EXPECT_NE(out.find("NamedWriter"), std::string::npos) << out;
}

}  // namespace
}  // namespace base::stackdump
