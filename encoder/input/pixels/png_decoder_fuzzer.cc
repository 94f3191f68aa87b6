// Fuzzes a frame's decode: any bytes as a PNG, then the conversion to I420 and the alpha scan of
// whatever decodes. It must fail with a reason or give an image of the size its header names,
// whose I420 frame has the planes of that size; never crash, read out of bounds or leak.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "encoder/input/pixels/alpha.h"
#include "encoder/input/pixels/frame_decoder.h"
#include "encoder/input/pixels/i420_converter.h"
#include "encoder/input/pixels/png_decoder.h"

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "png_decoder_fuzzer: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace encoder::pixels;
  const std::string_view png(reinterpret_cast<const char*>(data), size);
  // Small images only: a header may name any size, and the fuzzer should spend its time on
  // parsing, not on clearing gigabytes.
  const PNGLimits limits{.max_pixels = 1 << 20};
  auto decoded = DecodePNG(png, limits);
  if (!decoded) {
    check(!decoded.error().message().empty(), "an error without a reason");
    return 0;
  }
  const RgbaImage& image = decoded->image;
  check(std::uint64_t{image.width} * image.height <= limits.max_pixels, "over the limit");
  check(image.pixels.size() == std::size_t{image.width} * image.height * 4, "image size");
  const bool not_opaque = AnyNotOpaque(image);
  check(decoded->may_have_alpha || !not_opaque, "alpha in an image that cannot have any");

  static I420Converter converter;
  auto frame = DecodeFrame(png, converter, {.keep_alpha = true, .limits = limits});
  check(frame.has_value(), "a decoded image failed as a frame");
  check(frame->picture.width == image.width && frame->picture.height == image.height, "frame size");
  check(frame->opaque == !not_opaque, "opacity");
  check(frame->alpha.has_value() == not_opaque, "alpha plane");
  return 0;
}
