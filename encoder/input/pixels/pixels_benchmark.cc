// The pixel path per frame at 1280x720 and 1920x1080, each step beside the library not taken, in
// one run. The frames are the first 30 of `make bench`'s page screencast streams when they are
// there ($QEL_BENCH_CORPUS or the build tree, then bench-corpus/page-WxH.png), else one made
// here like them (text lines, a title bar and a photo-like panel, an 8-bit RGB PNG written by
// libpng at its default settings); the counter `real` says which.
//   Decode/spng, Decode/libpng   PNG to RGBA (libpng through its simplified reader)
//   Convert/swscale              RGBA to I420 at BT.709 video range, our converter
//   Convert/libyuv               libyuv's RGBA to I420, which has only BT.601 from RGB: not a
//                                choice, but the speed a converter can reach
//   Opacity, AlphaPlane          the alpha scan of an opaque frame, the alpha as an I420 frame
//   Frame                        all of it, as a pool worker does it
//   Pool/<workers>               the ordered pool, frames/s through it with 1, 4 and 8 workers
// items_per_second is frames per second (per core, except Pool).
#include <benchmark/benchmark.h>
#include <libyuv/convert.h>
#include <png.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "encoder/input/pixels/alpha.h"
#include "encoder/input/pixels/frame_decoder.h"
#include "encoder/input/pixels/i420_converter.h"
#include "encoder/input/pixels/png_decoder.h"
#include "encoder/input/pixels/testing/png_writer.h"
#include "encoder/input/png_signature.h"

namespace encoder::pixels {
namespace {

// A light page: a dark title bar, lines of "words" (short runs of dark strokes with soft edges),
// and a photo-like panel of gradients and noise on the right third.
std::string screencastPNG(std::uint32_t width, std::uint32_t height) {
  static auto* cache = new std::map<std::uint32_t, std::string>;
  auto& png = (*cache)[width];
  if (!png.empty()) return png;
  std::mt19937 random(width);
  testutil::PNGSpec spec;
  spec.width = width;
  spec.height = height;
  spec.colour_type = PNG_COLOR_TYPE_RGB;
  spec.samples.assign(std::size_t{width} * height * 3, 250);
  auto put = [&](std::uint32_t x, std::uint32_t y, int r, int g, int b) {
    auto* p = &spec.samples[(std::size_t{y} * width + x) * 3];
    p[0] = static_cast<std::uint16_t>(r), p[1] = static_cast<std::uint16_t>(g),
    p[2] = static_cast<std::uint16_t>(b);
  };
  const std::uint32_t bar = height / 12, panel = width * 2 / 3;
  for (std::uint32_t y = 0; y < bar; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) put(x, y, 40, 44, 52);
  }
  // 48 glyphs of 6x12 with soft edges, drawn again and again as text is.
  std::vector<std::array<std::uint8_t, 72>> glyphs(48);
  for (auto& glyph : glyphs) {
    for (auto& ink : glyph)
      ink = random() % 3 == 0 ? static_cast<std::uint8_t>(60 + random() % 4 * 60) : 250;
  }
  for (std::uint32_t line = bar + 20; line + 14 < height; line += 24) {
    for (std::uint32_t x = 30; x + 8 < panel - 20;) {
      const std::uint32_t word = 3 + random() % 8;
      for (std::uint32_t c = 0; c < word && x + 8 < panel - 20; ++c, x += 7) {
        const auto& glyph = glyphs[random() % glyphs.size()];
        for (std::uint32_t gy = 0; gy < 12; ++gy) {
          for (std::uint32_t gx = 0; gx < 6; ++gx) {
            const int ink = glyph[gy * 6 + gx];
            put(x + gx, line + gy, ink, ink, ink);
          }
        }
      }
      x += 7;
    }
  }
  // The photo: smooth gradients with a little noise.
  for (std::uint32_t y = bar; y < height; ++y) {
    for (std::uint32_t x = panel; x < width; ++x) {
      const double fx = double(x - panel) / (width - panel), fy = double(y) / height;
      const int noise = static_cast<int>(random() % 3);
      put(x, y, static_cast<int>(200 * fx) + noise, static_cast<int>(120 + 100 * fy) + noise,
          static_cast<int>(180 * (1 - fx * fy)) + noise);
    }
  }
  png = testutil::WritePNG(spec);
  return png;
}

std::uint32_t heightOf(std::int64_t width) { return width == 1280 ? 720 : 1080; }

// The frames of one size: the bench's captured ones, or the one made here.
const std::vector<std::string>& frames(std::int64_t width) {
  static auto* cache = new std::map<std::int64_t, std::vector<std::string>>;
  auto& list = (*cache)[width];
  if (!list.empty()) return list;
  const char* dir = std::getenv("QEL_BENCH_CORPUS");
  const std::string path = std::string(dir && *dir ? dir : QEL_BUILD_DIR) + "/bench-corpus/page-" +
                           std::to_string(width) + "x" + std::to_string(heightOf(width)) + ".png";
  std::ifstream in(path, std::ios::binary);
  const std::string stream{std::istreambuf_iterator<char>(in), {}};
  for (std::size_t at = stream.find(kPNGSignature); at != std::string::npos && list.size() < 30;) {
    const std::size_t next = stream.find(kPNGSignature, at + 1);
    list.push_back(stream.substr(at, next == std::string::npos ? next : next - at));
    at = next;
  }
  if (list.empty()) list.push_back(screencastPNG(width, heightOf(width)));
  return list;
}

const std::string& frame(std::int64_t width, std::size_t i) {
  const auto& list = frames(width);
  return list[i % list.size()];
}

void setUp(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations());
  const auto& list = frames(state.range(0));
  double bytes = 0;
  for (const auto& png : list) bytes += static_cast<double>(png.size());
  state.counters["png_KiB"] = bytes / list.size() / 1024;
  state.counters["real"] = list.size() > 1;
}

void Decode_spng(benchmark::State& state) {
  std::size_t i = 0;
  for (auto _ : state) {
    auto decoded = DecodePNG(frame(state.range(0), i++));
    if (!decoded) state.SkipWithError(decoded.error().message().c_str());
    benchmark::DoNotOptimize(decoded->image.pixels.data());
  }
  setUp(state);
}

void Decode_libpng(benchmark::State& state) {
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string& png = frame(state.range(0), i++);
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) {
      state.SkipWithError("libpng: begin");
    }
    image.format = PNG_FORMAT_RGBA;
    RgbaImage out = MakeRgbaImage(image.width, image.height);
    if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
      state.SkipWithError("libpng: finish");
    }
    benchmark::DoNotOptimize(out.pixels.data());
  }
  setUp(state);
}

RgbaImage decodedScreencast(std::int64_t width) {
  return std::move(DecodePNG(frame(width, 0))->image);
}

void Convert_swscale(benchmark::State& state) {
  const RgbaImage image = decodedScreencast(state.range(0));
  I420Converter converter;
  for (auto _ : state) {
    auto frame = converter.Convert(image);
    benchmark::DoNotOptimize(frame->planes.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void Convert_libyuv(benchmark::State& state) {
  const RgbaImage image = decodedScreencast(state.range(0));
  for (auto _ : state) {
    I420Frame frame = MakeI420Frame(image.width, image.height);
    // libyuv's "ABGR" is R, G, B, A in memory.
    libyuv::ABGRToI420(image.pixels.data(), static_cast<int>(image.stride()), frame.y(),
                       static_cast<int>(frame.width), frame.u(),
                       static_cast<int>(frame.chroma_width()), frame.v(),
                       static_cast<int>(frame.chroma_width()), static_cast<int>(image.width),
                       static_cast<int>(image.height));
    benchmark::DoNotOptimize(frame.planes.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void Opacity(benchmark::State& state) {
  const RgbaImage image = decodedScreencast(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(AnyNotOpaque(image));
  state.SetItemsProcessed(state.iterations());
}

void AlphaPlane(benchmark::State& state) {
  const RgbaImage image = decodedScreencast(state.range(0));
  for (auto _ : state) {
    I420Frame alpha = AlphaAsI420(image);
    benchmark::DoNotOptimize(alpha.planes.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void Frame(benchmark::State& state) {
  I420Converter converter;
  std::size_t i = 0;
  for (auto _ : state) {
    auto decoded = DecodeFrame(frame(state.range(0), i++), converter, {});
    benchmark::DoNotOptimize(decoded->picture.planes.data());
  }
  setUp(state);
}

// Frames/s through the pool on the 1280x720 frames: a producer thread hands in copies, this thread
// takes the frames in order.
void Pool(benchmark::State& state) {
  constexpr int kFrames = 64;
  for (auto _ : state) {
    DecodePool pool({.workers = static_cast<std::size_t>(state.range(0)), .max_frames = 16},
                    FrameDecoderFactory({}));
    std::thread producer([&] {
      for (int i = 0; i < kFrames; ++i) pool.Submit(frame(1280, i));
      pool.Finish();
    });
    while (auto frame = pool.Next()) benchmark::DoNotOptimize(frame->result->picture.planes.data());
    producer.join();
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}

BENCHMARK(Decode_spng)->Arg(1280)->Arg(1920)->Unit(benchmark::kMillisecond);
BENCHMARK(Decode_libpng)->Arg(1280)->Arg(1920)->Unit(benchmark::kMillisecond);
BENCHMARK(Convert_swscale)->Arg(1280)->Arg(1920)->Unit(benchmark::kMillisecond);
BENCHMARK(Convert_libyuv)->Arg(1280)->Arg(1920)->Unit(benchmark::kMillisecond);
BENCHMARK(Opacity)->Arg(1280)->Arg(1920)->Unit(benchmark::kMillisecond);
BENCHMARK(AlphaPlane)->Arg(1280)->Arg(1920)->Unit(benchmark::kMillisecond);
BENCHMARK(Frame)->Arg(1280)->Arg(1920)->Unit(benchmark::kMillisecond);
BENCHMARK(Pool)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace encoder::pixels

BENCHMARK_MAIN();
