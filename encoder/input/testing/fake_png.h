// Test support: byte strings shaped like PNG files. FakePNG carries a real signature and image
// header (width and height) followed by filler that never contains the signature; ChunkedPNG is
// made of whole chunks with their CRCs, up to the IEND chunk. Neither is a decodable image, which
// is all the splitter and the probe need.
#ifndef ENCODER_INPUT_TESTING_FAKE_PNG_H_
#define ENCODER_INPUT_TESTING_FAKE_PNG_H_

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "encoder/input/png_frame_stream.h"

namespace encoder::testutil {

inline void AppendBigEndian32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

// Signature, IHDR chunk header with `width` and `height`, then pseudo-random filler up to `size`
// bytes in all (at least 24). The filler holds byte 0x89 now and then, but never the signature.
inline std::string FakePNG(std::uint32_t width, std::uint32_t height, std::size_t size,
                           std::uint32_t seed = 1) {
  std::string png(kPNGSignature);
  AppendBigEndian32(png, 13);
  png.append("IHDR");
  AppendBigEndian32(png, width);
  AppendBigEndian32(png, height);
  std::mt19937 random(seed);
  while (png.size() < size) {
    char c = static_cast<char>(random());
    // 0x89 followed by 'P' would be the start of a signature; a 'P' after 0x89 becomes 'Q'.
    if (c == 'P' && static_cast<unsigned char>(png.back()) == 0x89) c = 'Q';
    png.push_back(c);
  }
  return png;
}

// One chunk: length, `type`, `data` and the CRC of type and data (`bad_crc`: that CRC plus one).
inline std::string PNGChunk(std::string_view type, std::string_view data, bool bad_crc = false) {
  std::string chunk;
  AppendBigEndian32(chunk, static_cast<std::uint32_t>(data.size()));
  chunk.append(type);
  chunk.append(data);
  const std::string_view covered = std::string_view(chunk).substr(4);
  const auto crc = static_cast<std::uint32_t>(::crc32(
      0L, reinterpret_cast<const Bytef*>(covered.data()), static_cast<uInt>(covered.size())));
  AppendBigEndian32(chunk, crc + (bad_crc ? 1 : 0));
  return chunk;
}

// Signature, IHDR, one IDAT chunk of pseudo-random bytes per entry of `idat_sizes` (never holding
// the signature), IEND.
inline std::string ChunkedPNG(std::uint32_t width, std::uint32_t height,
                              const std::vector<std::size_t>& idat_sizes, std::uint32_t seed = 1) {
  std::string header;
  AppendBigEndian32(header, width);
  AppendBigEndian32(header, height);
  header.append("\x08\x06\0\0\0", 5);
  std::string png(kPNGSignature);
  png += PNGChunk("IHDR", header);
  for (std::size_t i = 0; i < idat_sizes.size(); ++i) {
    const std::string filler = FakePNG(1, 1, idat_sizes[i] + 24, seed + i).substr(24);
    png += PNGChunk("IDAT", filler);
  }
  png += PNGChunk("IEND", "");
  return png;
}

}  // namespace encoder::testutil

#endif  // ENCODER_INPUT_TESTING_FAKE_PNG_H_
