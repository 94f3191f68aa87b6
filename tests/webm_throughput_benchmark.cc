// How many frames come out of the real binary and the real browser when indexed frames go in as
// fast as the encoder takes them, at three sizes. Counters: frames in, frames out (distinct indices
// decoded), frames missing, and frames per second over the whole run (browser start included).
// QEL_ENCODER_UNDER_TEST names another binary to measure (for instance one built without the
// page's hold-back).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "tests/indexed_frames.h"
#include "tests/process.h"

namespace qeltest {
namespace {

constexpr int kFrames = 300;

void BM_FullSpeed(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  const bool noise = state.range(2) != 0;
  std::vector<std::string> frames;
  for (int i = 0; i < kFrames; ++i) frames.push_back(IndexedPNG(width, height, i, noise));
  for (auto _ : state) {
    RunSpec spec = EncoderSpec(frames);
    if (const char* other = std::getenv("QEL_ENCODER_UNDER_TEST")) spec.argv[0] = other;
    spec.timeout = std::chrono::seconds(120);
    RunResult r = Run(spec);
    state.SetIterationTime(static_cast<double>(r.elapsed.count()) / 1000);
    RunSpec decode;
    decode.argv = {"/usr/bin/ffmpeg", "-v",       "error", "-i",        "-",           "-f",
                   "rawvideo",        "-pix_fmt", "gray",  "-fps_mode", "passthrough", "-"};
    decode.input = {r.out};
    RunResult d = Run(decode);
    std::set<int> seen;
    for (int index : ReadIndices(d.out, width, height)) {
      if (index >= 0 && index < kFrames) seen.insert(index);
    }
    state.counters["in"] = kFrames;
    state.counters["out"] = static_cast<double>(seen.size());
    state.counters["missing"] = kFrames - static_cast<double>(seen.size());
    state.counters["fps"] = kFrames * 1000.0 / static_cast<double>(r.elapsed.count());
    if (r.exit_code != 0)
      state.SkipWithError(("exit status " + std::to_string(r.exit_code)).c_str());
  }
}

BENCHMARK(BM_FullSpeed)
    ->ArgNames({"w", "h", "noise"})
    ->Args({640, 480, 0})
    ->Args({1280, 720, 0})
    ->Args({1920, 1080, 0})
    ->Args({640, 480, 1})
    ->Args({1280, 720, 1})
    ->Args({1920, 1080, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace qeltest

BENCHMARK_MAIN();
