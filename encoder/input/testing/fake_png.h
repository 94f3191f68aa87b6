// Test support: byte strings shaped like PNG files. They carry a real signature and image header
// (width and height) followed by filler that never contains the signature; they are not
// decodable images, which is all the splitter and the probe need.
#ifndef ENCODER_INPUT_TESTING_FAKE_PNG_H_
#define ENCODER_INPUT_TESTING_FAKE_PNG_H_

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>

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

}  // namespace encoder::testutil

#endif  // ENCODER_INPUT_TESTING_FAKE_PNG_H_
