// Coded frames into the WebM writer two ways: as blocks (the writer task's route) and as the
// muxer's bytes read back by the writer's reader (the route it took before), to show what the
// second costs. `frame_copies` counts the bytes allocated per byte of frame: every buffer a frame
// goes through is allocated for it and filled by one copy, when each run has a fresh writer.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "encoder/output/webm_muxer/webm_muxer.h"
#include "encoder/output/webm_writer/webm_writer.h"

namespace {

std::atomic<uint64_t> allocated{0};

}  // namespace

void* operator new(std::size_t size) {
  allocated.fetch_add(size, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using encoder::EncodedChunk;

class NullOutput : public encoder::WebMOutput {
 public:
  base::Status Append(std::string_view bytes) override {
    size += bytes.size();
    return base::Ok();
  }
  base::Status Patch(uint64_t, std::string_view) override { return base::Ok(); }
  std::size_t size = 0;
};

encoder::VideoTrack track() {
  encoder::VideoTrack t;
  t.codec = encoder::Codec::kVP9;
  t.width = 1920;
  t.height = 1080;
  return t;
}

// `count` frames of `size` bytes, 1/30 s apart, a key frame every tenth.
std::vector<EncodedChunk> frames(std::size_t count, std::size_t size) {
  std::vector<EncodedChunk> out;
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(EncodedChunk{.data = std::string(size, static_cast<char>('a' + i % 26)),
                               .timestamp_us = static_cast<int64_t>(i) * 33'333,
                               .key = i % 10 == 0});
  }
  return out;
}

template <bool kAsBlocks>
void BM_CodedFrames(benchmark::State& state) {
  const auto chunks =
      frames(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  uint64_t frame_bytes = 0;
  const uint64_t before = allocated.load();
  for (auto _ : state) {
    NullOutput out;
    encoder::WebMWriter writer({.frame_rate = 30.0, .finish = true}, out);
    encoder::WebMMuxer muxer(track());
    (void)writer.Push(muxer.Header());
    for (const EncodedChunk& chunk : chunks) {
      if constexpr (kAsBlocks) {
        (void)writer.PushBlock(*muxer.AddBlock(chunk));
      } else {
        std::string bytes;  // as the task gathered them for one Push
        bytes += *muxer.Add(chunk);
        (void)writer.Push(bytes);
      }
      frame_bytes += chunk.data.size();
    }
    (void)writer.Finish();
    benchmark::DoNotOptimize(out.size);
  }
  state.counters["frame_copies"] =
      static_cast<double>(allocated.load() - before) / static_cast<double>(frame_bytes);
  state.SetBytesProcessed(static_cast<int64_t>(frame_bytes));
}

// One frame of 1 and 32 MiB per writer (the copy count), and 30 frames of 1 MiB (the steady
// state, where the writer's buffers are reused).
void Args(benchmark::internal::Benchmark* b) {
  b->Args({1, 1 << 20})->Args({1, 32 << 20})->Args({30, 1 << 20});
}
BENCHMARK(BM_CodedFrames<true>)->Name("BM_CodedFramesAsBlocks")->Apply(Args);
BENCHMARK(BM_CodedFrames<false>)->Name("BM_CodedFramesAsBytesReadBack")->Apply(Args);

}  // namespace

int main(int argc, char** argv) {
  // Frames from the heap, kept there: otherwise whichever run comes first pays for mapping fresh
  // pages for each one, until malloc raises its threshold, and the order decides the times.
  mallopt(M_MMAP_THRESHOLD, 256 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
