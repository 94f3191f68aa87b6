// Splitter throughput on streams of images of one size, read in 64 KiB pieces from memory and
// taken by a consumer on another task. The
// rate should stay at memory speed however large the images are: the search for an image's end
// resumes where it stopped, and a large image leaves the splitter without being copied.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "encoder/input/png_frame_stream.h"
#include "encoder/input/testing/fake_png.h"

namespace encoder {
namespace {

constexpr std::size_t kStreamSize = std::size_t{256} << 20;
constexpr std::size_t kMinImages = 16;

// Hands out pieces of a stream that stays in place, copying each into the read buffer as read(2)
// would.
class ViewSource : public ByteSource {
 public:
  explicit ViewSource(std::string_view data) : data_(data) {}
  Piece Read(char* buffer, std::size_t size) override {
    const std::size_t n = std::min(size, data_.size());
    std::memcpy(buffer, data_.data(), n);
    data_.remove_prefix(n);
    return {n, data_.empty() ? State::kEnd : State::kMore};
  }

 private:
  std::string_view data_;
};

// About kStreamSize bytes of images of `image_size` bytes each, built from one block of filler
// so that making a stream takes little time.
const std::string& stream(std::size_t image_size) {
  static auto* streams = new std::map<std::size_t, std::string>;
  auto& s = (*streams)[image_size];
  if (!s.empty()) return s;
  static const std::string* filler = [] {
    auto* f = new std::string(testutil::FakePNG(1, 1, (std::size_t{4} << 20) + 24, 7).substr(24));
    if ((*f)[0] == 'P') (*f)[0] = 'Q';  // no signature across the seam of two blocks
    return f;
  }();
  const std::string header = testutil::FakePNG(1280, 720, 24);
  const std::size_t count = std::max(kMinImages, kStreamSize / image_size);
  s.reserve(count * image_size);
  for (std::size_t i = 0; i < count; ++i) {
    s += header;
    for (std::size_t left = image_size - header.size(); left > 0;) {
      const std::size_t n = std::min(left, filler->size());
      s.append(*filler, 0, n);
      left -= n;
    }
  }
  return s;
}

// Splits `input` once per iteration, each image taken by this task.
void splitEach(benchmark::State& state, const std::string& input) {
  std::size_t images = 0;
  for (auto _ : state) {
    auto queue = splitPNGFrames(std::make_unique<ViewSource>(input));
    while (auto image = queue->Pop()) {
      benchmark::DoNotOptimize(image->data());
      ++images;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
  state.counters["images"] =
      benchmark::Counter(static_cast<double>(images), benchmark::Counter::kIsRate);
}

void BM_SplitStream(benchmark::State& state) {
  splitEach(state, stream(static_cast<std::size_t>(state.range(0))));
}

BENCHMARK(BM_SplitStream)
    ->Arg(16 << 10)
    ->Arg(256 << 10)
    ->Arg(1 << 20)
    ->Arg(4 << 20)
    ->Arg(16 << 20)
    ->Arg(32 << 20)
    ->Arg(64 << 20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The same on images made of whole chunks (IDAT chunks of 64 KiB, as encoders write them), which
// end at their IEND chunk: the walk over the chunks must cost next to nothing. One image repeated.
const std::string& chunkedStream(std::size_t image_size) {
  static auto* streams = new std::map<std::size_t, std::string>;
  auto& s = (*streams)[image_size];
  if (!s.empty()) return s;
  std::vector<std::size_t> idats(std::max<std::size_t>(1, image_size / kPNGReadSize),
                                 std::min(image_size, kPNGReadSize));
  const std::string image = testutil::ChunkedPNG(1280, 720, idats, 9);
  const std::size_t count = std::max(kMinImages, kStreamSize / image.size());
  s.reserve(count * image.size());
  for (std::size_t i = 0; i < count; ++i) s += image;
  return s;
}

void BM_SplitChunkedStream(benchmark::State& state) {
  splitEach(state, chunkedStream(static_cast<std::size_t>(state.range(0))));
}

BENCHMARK(BM_SplitChunkedStream)
    ->Arg(16 << 10)
    ->Arg(1 << 20)
    ->Arg(16 << 20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace encoder

BENCHMARK_MAIN();
