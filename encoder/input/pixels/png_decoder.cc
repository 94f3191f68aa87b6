#include "encoder/input/pixels/png_decoder.h"

#include <spng.h>

#include <cstddef>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

namespace encoder::pixels {
namespace {

struct ContextFree {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};
using Context = std::unique_ptr<spng_ctx, ContextFree>;

std::unexpected<base::Error> pngFailure(int err) {
  return base::Fail(std::string("png: ") + spng_strerror(err));
}

std::uint8_t colourChunksOf(spng_ctx* ctx) {
  std::uint8_t chunks = 0;
  spng_iccp iccp;
  if (spng_get_iccp(ctx, &iccp) == 0) chunks |= kICCP;
  std::uint32_t gamma;
  if (spng_get_gama_int(ctx, &gamma) == 0) chunks |= kGAMA;
  spng_chrm_int chrm;
  if (spng_get_chrm_int(ctx, &chrm) == 0) chunks |= kCHRM;
  std::uint8_t intent;
  if (spng_get_srgb(ctx, &intent) == 0) chunks |= kSRGB;
  return chunks;
}

constexpr std::uint64_t kMaxDeflateRatio = 1032;

// The image data's size once inflated, without interlacing (which only adds to it): a filter byte
// and the packed samples of every row.
std::uint64_t filteredSize(const spng_ihdr& ihdr) {
  int channels = 1;
  switch (ihdr.color_type) {
    case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA:
      channels = 2;
      break;
    case SPNG_COLOR_TYPE_TRUECOLOR:
      channels = 3;
      break;
    case SPNG_COLOR_TYPE_TRUECOLOR_ALPHA:
      channels = 4;
      break;
    default:
      break;
  }
  const std::uint64_t row_bits = std::uint64_t{ihdr.width} * channels * ihdr.bit_depth;
  return std::uint64_t{ihdr.height} * (1 + (row_bits + 7) / 8);
}

// Decodes into `out` of `size` bytes, which must be what the format takes.
int decodeAs(spng_ctx* ctx, void* out, std::size_t size, spng_format format) {
  std::size_t needed = 0;
  if (int err = spng_decoded_image_size(ctx, format, &needed)) return err;
  if (needed != size) return SPNG_EINTERNAL;
  return spng_decode_image(ctx, out, size, format, SPNG_DECODE_TRNS);
}

}  // namespace

std::string ColourChunkNames(std::uint8_t chunks) {
  std::string names;
  for (auto [bit, name] :
       {std::pair{kICCP, "iCCP"}, {kGAMA, "gAMA"}, {kCHRM, "cHRM"}, {kSRGB, "sRGB"}}) {
    if (!(chunks & bit)) continue;
    if (!names.empty()) names += ", ";
    names += name;
  }
  return names;
}

base::Result<DecodedPNG> DecodePNG(std::string_view png, const PNGLimits& limits) {
  // The image data's own Adler-32 is not checked: the chunks' CRC-32 already covers every byte of
  // it, and skipping the second sum saves a tenth of the decode.
  Context ctx(spng_ctx_new(SPNG_CTX_IGNORE_ADLER32));
  if (!ctx) return base::Fail("png: out of memory");
  // A broken ancillary chunk costs only that chunk, as in a browser; a broken critical one fails.
  spng_set_crc_action(ctx.get(), SPNG_CRC_ERROR, SPNG_CRC_DISCARD);
  // Text and profile chunks are read into memory: bound them so a hostile file cannot make us
  // hold more than a frame's worth.
  spng_set_chunk_limits(ctx.get(), std::size_t{64} << 20, std::size_t{64} << 20);
  if (int err = spng_set_png_buffer(ctx.get(), png.data(), png.size())) return pngFailure(err);

  spng_ihdr ihdr;
  if (int err = spng_get_ihdr(ctx.get(), &ihdr)) return pngFailure(err);
  if (std::uint64_t{ihdr.width} * ihdr.height > limits.max_pixels) {
    return base::Fail("png too large: " + std::to_string(ihdr.width) + "x" +
                      std::to_string(ihdr.height));
  }

  // Deflate expands at most 1032 times, so a file this small cannot hold this image: refusing it
  // here keeps a few hostile bytes from costing an allocation of the whole image.
  if (filteredSize(ihdr) > kMaxDeflateRatio * png.size()) {
    return base::Fail("png: image data too short for " + std::to_string(ihdr.width) + "x" +
                      std::to_string(ihdr.height));
  }

  DecodedPNG decoded;
  // Asked before the image data is read: these chunks come before it, and asking afterwards
  // would make the library read the chunks after the data, where damage would hide them.
  spng_trns trns;
  const bool alpha_channel = ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ||
                             ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  decoded.may_have_alpha = alpha_channel || spng_get_trns(ctx.get(), &trns) == 0;
  decoded.colour_chunks = colourChunksOf(ctx.get());
  decoded.image = MakeRgbaImage(ihdr.width, ihdr.height);
  // SPNG_DECODE_TRNS turns a tRNS colour key or palette alphas into alpha; no SPNG_DECODE_GAMMA:
  // the samples are taken as sRGB as they are.
  if (ihdr.bit_depth == 16) {
    // The library's own 8-bit output truncates 16-bit samples; they are rounded to the nearest
    // 8-bit level instead, v * 255 / 65535.
    std::vector<std::uint16_t> wide(decoded.image.pixels.size());
    if (int err = decodeAs(ctx.get(), wide.data(), wide.size() * 2, SPNG_FMT_RGBA16)) {
      return pngFailure(err);
    }
    std::uint8_t* to = decoded.image.pixels.data();
    for (std::size_t i = 0; i < wide.size(); ++i) {
      to[i] = static_cast<std::uint8_t>((std::uint32_t{wide[i]} * 255 + 32895) >> 16);
    }
  } else if (int err = decodeAs(ctx.get(), decoded.image.pixels.data(), decoded.image.pixels.size(),
                                SPNG_FMT_RGBA8)) {
    return pngFailure(err);
  }

  return decoded;
}

}  // namespace encoder::pixels
