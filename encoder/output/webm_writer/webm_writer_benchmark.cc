// The reader and the writer against libwebm's parser on the recorded fixture, to show what the
// pass-through costs per megabyte of video.
#include <benchmark/benchmark.h>
#include <webm/buffer_reader.h>
#include <webm/callback.h>
#include <webm/webm_parser.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "encoder/output/webm_writer/ebml_reader.h"
#include "encoder/output/webm_writer/webm_writer.h"

namespace {

// A fixture that cannot be opened gives an empty string here, not an error, and the benchmarks
// would then time an empty stream.
std::string recorded() {
  std::ifstream in(QEL_WEBM_TESTDATA "/recorded_alpha.webm", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class NullOutput : public encoder::WebMOutput {
 public:
  // Adding up sizes is the output's only work, so the timing holds the writer's own cost and no
  // disk or pipe.
  base::Status Append(std::string_view bytes) override {
    size_ += bytes.size();
    return base::Ok();
  }
  base::Status Patch(uint64_t, std::string_view) override { return base::Ok(); }
  std::size_t size_ = 0;
};

void BM_EbmlReader(benchmark::State& state) {
  const std::string stream = recorded();
  for (auto _ : state) {
    encoder::ebml::Reader reader;
    reader.Append(stream);
    while (true) {
      // The whole stream has been appended, so true tells the reader that no more bytes will come.
      // An error and a missing item both end the loop.
      auto item = reader.Next(true);
      if (!item || !*item) break;
      benchmark::DoNotOptimize((*item)->bytes.data());
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(stream.size()));
}
BENCHMARK(BM_EbmlReader);

void BM_WebMWriterFileAt30(benchmark::State& state) {
  const std::string stream = recorded();
  for (auto _ : state) {
    NullOutput out;
    // A frame rate together with finish runs the longest path: re-timed blocks, reserved header
    // space, Cues and patches.
    encoder::WebMWriter writer({30.0, true}, out);
    // Pieces of 4096 bytes leave elements split between Pushes. substr shortens the last piece:
    // 10000 bytes go in as 4096, 4096 and 1808.
    for (std::size_t at = 0; at < stream.size(); at += 4096) {
      (void)writer.Push(std::string_view(stream).substr(at, 4096));
    }
    (void)writer.Finish();
    benchmark::DoNotOptimize(out.size_);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(stream.size()));
}
BENCHMARK(BM_WebMWriterFileAt30);

// libwebm's parser alone, reading every frame's bytes: the floor of a libwebm-based writer, which
// would still have to write every element again.
struct FrameReader : webm::Callback {
  webm::Status OnFrame(const webm::FrameMetadata&, webm::Reader* reader,
                       std::uint64_t* remaining) override {
    // The buffer takes the whole frame in one Read, which works because BufferReader already holds
    // the entire stream in memory.
    std::vector<std::uint8_t> buffer(*remaining);
    std::uint64_t got = 0;
    webm::Status s = reader->Read(buffer.size(), buffer.data(), &got);
    *remaining -= got;
    benchmark::DoNotOptimize(buffer.data());
    return s;
  }
};

void BM_LibwebmParser(benchmark::State& state) {
  const std::string stream = recorded();
  const std::vector<std::uint8_t> bytes(stream.begin(), stream.end());
  for (auto _ : state) {
    // The reader gets its own copy of the bytes in each iteration, so that copy is part of the
    // time measured.
    webm::BufferReader reader(bytes);
    webm::WebmParser parser;
    FrameReader callback;
    benchmark::DoNotOptimize(parser.Feed(&callback, &reader));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(stream.size()));
}
BENCHMARK(BM_LibwebmParser);

}  // namespace

BENCHMARK_MAIN();
