// Test support: PNG files of any colour type, bit depth and interlace, written by libpng into
// memory from samples given as they are stored (indices, grey levels, 8- or 16-bit channels), with
// the chunks a test asks for.
#ifndef ENCODER_INPUT_PIXELS_TESTING_PNG_WRITER_H_
#define ENCODER_INPUT_PIXELS_TESTING_PNG_WRITER_H_

#include <png.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace encoder::pixels::testutil {

struct PNGSpec {
  std::uint32_t width = 1;
  std::uint32_t height = 1;
  int colour_type = PNG_COLOR_TYPE_RGB;
  int bit_depth = 8;
  bool interlaced = false;
  // One entry per sample, row by row, in the channel order of the colour type.
  std::vector<std::uint16_t> samples;
  std::vector<png_color> palette;
  std::vector<std::uint8_t> palette_alpha;  // tRNS for a palette image
  std::optional<png_color_16> colour_key;   // tRNS for a grey or RGB image
  bool gama = false, iccp = false, chrm = false, srgb = false;
};

inline int ChannelsOf(int colour_type) {
  switch (colour_type) {
    case PNG_COLOR_TYPE_GRAY:
    case PNG_COLOR_TYPE_PALETTE:
      return 1;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      return 2;
    case PNG_COLOR_TYPE_RGB:
      return 3;
    default:
      return 4;
  }
}

// Packs the samples into PNG rows (big-endian, low depths several to a byte) and writes the file.
inline std::string WritePNG(const PNGSpec& spec) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  std::string out;
  if (setjmp(png_jmpbuf(png))) std::abort();  // a fault of the test itself
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t n) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<char*>(data), n);
      },
      nullptr);
  png_set_IHDR(png, info, spec.width, spec.height, spec.bit_depth, spec.colour_type,
               spec.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!spec.palette.empty()) {
    png_set_PLTE(png, info, spec.palette.data(), static_cast<int>(spec.palette.size()));
  }
  if (!spec.palette_alpha.empty()) {
    png_set_tRNS(png, info, spec.palette_alpha.data(), static_cast<int>(spec.palette_alpha.size()),
                 nullptr);
  }
  if (spec.colour_key) {
    png_color_16 key = *spec.colour_key;
    png_set_tRNS(png, info, nullptr, 0, &key);
  }
  if (spec.gama) png_set_gAMA_fixed(png, info, 100000);  // gamma 1.0, far from sRGB's
  if (spec.chrm) {
    png_set_cHRM_fixed(png, info, 31270, 32900, 64000, 33000, 30000, 60000, 15000, 6000);
  }
  if (spec.srgb) png_set_sRGB(png, info, PNG_sRGB_INTENT_PERCEPTUAL);
  if (spec.iccp) {
    // Not a usable profile; libpng checks only the header fields it reads, so give it a minimal
    // profile header of the declared length.
    std::vector<png_byte> profile(132, 0);
    profile[3] = 132;                      // length
    profile[8] = 2;                        // version 2
    std::memcpy(&profile[12], "mntr", 4);  // display class
    std::memcpy(&profile[16], "RGB ", 4);
    std::memcpy(&profile[20], "XYZ ", 4);
    std::memcpy(&profile[36], "acsp", 4);
    profile[68] = 0x00;
    profile[69] = 0x00;
    profile[70] = 0xf6;
    profile[71] = 0xd6;  // D50 X
    profile[72] = 0x00;
    profile[73] = 0x01;
    profile[74] = 0x00;
    profile[75] = 0x00;  // Y
    profile[76] = 0x00;
    profile[77] = 0x00;
    profile[78] = 0xd3;
    profile[79] = 0x2d;  // Z
    png_set_option(png, PNG_SKIP_sRGB_CHECK_PROFILE, PNG_OPTION_ON);
    png_set_benign_errors(png, 1);
    png_set_iCCP(png, info, "test", 0, profile.data(), static_cast<png_uint_32>(profile.size()));
  }
  png_write_info(png, info);

  const int channels = ChannelsOf(spec.colour_type);
  const std::size_t row_bits = std::size_t{spec.width} * channels * spec.bit_depth;
  std::vector<std::vector<png_byte>> rows(spec.height,
                                          std::vector<png_byte>((row_bits + 7) / 8, 0));
  std::size_t at = 0;
  for (auto& row : rows) {
    std::size_t bit = 0;
    for (std::size_t i = 0; i < std::size_t{spec.width} * channels; ++i, bit += spec.bit_depth) {
      const std::uint16_t v = spec.samples.at(at++);
      if (spec.bit_depth == 16) {
        row[bit / 8] = static_cast<png_byte>(v >> 8);
        row[bit / 8 + 1] = static_cast<png_byte>(v);
      } else {
        row[bit / 8] |= static_cast<png_byte>(v << (8 - spec.bit_depth - bit % 8));
      }
    }
  }
  std::vector<png_bytep> pointers;
  for (auto& row : rows) pointers.push_back(row.data());
  png_write_image(png, pointers.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace encoder::pixels::testutil

#endif  // ENCODER_INPUT_PIXELS_TESTING_PNG_WRITER_H_
