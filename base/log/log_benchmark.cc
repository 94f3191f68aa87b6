// The cost of one warning line, formatted and written to a null sink, and of the exit flush.
// "allocs/line" counts operator new calls per line in steady state (expected: 0).
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>

#include "base/error.h"
#include "base/log/exit_flush.h"
#include "base/log/log.h"
#include "base/log/stderr_sink.h"
#include "base/vantle/vantle.h"
#include "benchmark/benchmark.h"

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

void BM_WarningLine(benchmark::State& state) {
  NullWriter null;
  Writer* previous = stderrSink().SetWriter(&null);
  const Error err("connect: connection refused");
  for (int i = 0; i < 10; ++i) Warningf("webm recorder: failed to send frame: %v", err);
  const long before = allocations.load();
  counting = true;
  for (auto _ : state) Warningf("webm recorder: failed to send frame: %v", err);
  counting = false;
  state.counters["allocs/line"] = benchmark::Counter(
      static_cast<double>(allocations.load() - before), benchmark::Counter::kAvgIterations);
  stderrSink().SetWriter(previous);
}
BENCHMARK(BM_WarningLine)->ThreadRange(1, 4);

// What the exit function costs at a normal exit: one FlushWithTimeout over the registered no-op
// actions, on its worker task.
void BM_ExitFlush(benchmark::State& state) {
  vantle::FlushRegistry registry;
  registry.OnFlush([] {});
  registry.OnFlush([] {});
  for (auto _ : state) {
    benchmark::DoNotOptimize(registry.FlushWithTimeout(std::chrono::seconds(10)));
  }
}
BENCHMARK(BM_ExitFlush)->UseRealTime();

}  // namespace
}  // namespace base::log

BENCHMARK_MAIN();
