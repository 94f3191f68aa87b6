// The cost of one warning line, formatted and written to a null sink. "allocs/line" counts operator
// new calls per line in steady state (expected: 0).
#include "base/error.h"
#include "base/log/alloc_count.h"
#include "base/log/log.h"
#include "base/log/stderr_sink.h"
#include "benchmark/benchmark.h"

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
  const long before = Allocations();
  CountAllocations(true);
  for (auto _ : state) Warningf("webm recorder: failed to send frame: %v", err);
  CountAllocations(false);
  state.counters["allocs/line"] = benchmark::Counter(static_cast<double>(Allocations() - before),
                                                     benchmark::Counter::kAvgIterations);
  stderrSink().SetWriter(previous);
}
BENCHMARK(BM_WarningLine)->ThreadRange(1, 4);

}  // namespace
}  // namespace base::log

BENCHMARK_MAIN();
