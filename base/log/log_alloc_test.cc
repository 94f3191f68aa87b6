// Logging a warning in steady state allocates nothing: the Meta record and the line buffer come
// from pools and the arguments are passed by reference. This binary replaces operator new to count.
#include <atomic>
#include <cstdlib>
#include <new>

#include "base/error.h"
#include "base/log/log.h"
#include "base/log/stderr_sink.h"
#include "gtest/gtest.h"

namespace {

// Counts only the calls of threads that asked for it, so that the log's own background tasks
// (which allocate when they set their timers) do not show up.
thread_local bool counting = false;
std::atomic<long> allocations{0};

}  // namespace

// The replacements pair malloc with free; the compiler cannot see that they belong together.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  if (counting) allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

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
  for (int i = 0; i < 10; ++i) log_once();  // fills the pools
  const long before = allocations.load();
  counting = true;
  for (int i = 0; i < 1000; ++i) log_once();
  counting = false;
  const long after = allocations.load();
  stderrSink().SetWriter(previous);
  EXPECT_EQ(after - before, 0);
}

}  // namespace
}  // namespace base::log
