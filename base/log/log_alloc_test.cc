// Logging a warning in steady state allocates nothing: the line buffer is on the caller's stack
// and the arguments are passed by reference. This binary replaces operator new to count.
#include "base/error.h"
#include "base/log/alloc_count.h"
#include "base/log/log.h"
#include "base/log/stderr_sink.h"
#include "gtest/gtest.h"

namespace base::log {
namespace {

class NullWriter final : public Writer {
 public:
  logsink::WriteResult Write(std::string_view bytes) override {
    return {static_cast<std::int64_t>(bytes.size()), std::nullopt};
  }
};

TEST(SteadyState, AWarningAllocatesNothing) {
  NullWriter null;
  Writer* previous = stderrSink().SetWriter(&null);
  const Error err("connect: connection refused");
  const std::string target = "tab-1";
  const auto log_once = [&] {
    Warningf("webm recorder: failed to send frame %d to %q after %v: %v", 7, target,
             std::chrono::milliseconds(1500), err);
  };
  for (int i = 0; i < 10; ++i) log_once();  // the first calls may set up the time zone
  const long before = Allocations();
  CountAllocations(true);
  for (int i = 0; i < 1000; ++i) log_once();
  CountAllocations(false);
  const long after = Allocations();
  stderrSink().SetWriter(previous);
  EXPECT_EQ(after - before, 0);
}

}  // namespace
}  // namespace base::log
