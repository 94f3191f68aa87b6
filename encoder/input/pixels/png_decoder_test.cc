#include "encoder/input/pixels/png_decoder.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "encoder/input/pixels/testing/png_writer.h"

namespace encoder::pixels {
namespace {

using testutil::PNGSpec;
using testutil::WritePNG;

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The reference: ffmpeg's own PNG decoder, its output as raw RGBA, 8 bits a channel or, with
// `wide`, 16 bits little-endian.
std::string ffmpegRGBA(const std::string& png, bool wide = false) {
  char dir_template[] = "/tmp/png_decoder_test.XXXXXX";
  const std::filesystem::path dir = mkdtemp(dir_template);
  { std::ofstream(dir / "in.png", std::ios::binary) << png; }
  const std::string command = "ffmpeg -v error -nostdin -y -i " + (dir / "in.png").string() +
                              " -f rawvideo -pix_fmt " + (wide ? "rgba64le " : "rgba ") +
                              (dir / "out.rgba").string();
  const int status = std::system(command.c_str());
  std::string rgba = status == 0 ? readFile(dir / "out.rgba") : std::string();
  std::filesystem::remove_all(dir);
  EXPECT_EQ(status, 0) << command;
  return rgba;
}

struct ImageCase {
  const char* name;
  int colour_type;
  int bit_depth;
  bool interlaced = false;
  bool transparency = false;  // tRNS: palette alphas, or a colour key
};

// 13x7: odd sizes leave part-filled bytes at low depths and part-empty interlace passes.
PNGSpec specFor(const ImageCase& c) {
  PNGSpec spec;
  spec.width = 13;
  spec.height = 7;
  spec.colour_type = c.colour_type;
  spec.bit_depth = c.bit_depth;
  spec.interlaced = c.interlaced;
  std::mt19937 random(c.colour_type * 100 + c.bit_depth);
  const std::uint32_t levels = 1u << c.bit_depth;
  if (c.colour_type == PNG_COLOR_TYPE_PALETTE) {
    for (std::uint32_t i = 0; i < levels; ++i) {
      spec.palette.push_back({static_cast<png_byte>(random()), static_cast<png_byte>(random()),
                              static_cast<png_byte>(random())});
      // Fewer alphas than entries: the rest are opaque.
      if (c.transparency && i < levels / 2 + 1) spec.palette_alpha.push_back(random() % 256);
    }
  }
  const int channels = testutil::ChannelsOf(c.colour_type);
  for (std::uint32_t i = 0; i < spec.width * spec.height * channels; ++i) {
    spec.samples.push_back(static_cast<std::uint16_t>(random() % levels));
  }
  if (c.transparency && c.colour_type != PNG_COLOR_TYPE_PALETTE) {
    // The key is the first pixel's colour, and every fifth pixel has it too.
    png_color_16 key{};
    for (std::size_t p = 0; p < spec.samples.size(); p += 5 * channels) {
      for (int ch = 0; ch < channels; ++ch) spec.samples[p + ch] = spec.samples[ch];
    }
    if (channels == 1) {
      key.gray = spec.samples[0];
    } else {
      key.red = spec.samples[0];
      key.green = spec.samples[1];
      key.blue = spec.samples[2];
    }
    spec.colour_key = key;
  }
  return spec;
}

class DecodeEveryFormat : public testing::TestWithParam<ImageCase> {};

TEST_P(DecodeEveryFormat, PixelsEqualTheReferenceDecode) {
  const ImageCase& c = GetParam();
  const std::string png = WritePNG(specFor(c));
  auto decoded = DecodePNG(png);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(decoded->image.width, 13u);
  EXPECT_EQ(decoded->image.height, 7u);
  std::string reference = ffmpegRGBA(png, c.bit_depth == 16);
  if (c.bit_depth == 16) {
    // 16-bit samples go to the nearest 8-bit level (ffmpeg's own rgba output rounds them up from
    // half way to the next level, which is off by one there).
    std::string nearest;
    for (std::size_t i = 0; i + 1 < reference.size(); i += 2) {
      const unsigned v = static_cast<unsigned char>(reference[i]) |
                         static_cast<unsigned char>(reference[i + 1]) << 8;
      nearest.push_back(static_cast<char>(std::lround(v / 257.0)));
    }
    reference = nearest;
  }
  ASSERT_EQ(reference.size(), decoded->image.pixels.size());
  const auto* ours = decoded->image.pixels.data();
  for (std::size_t i = 0; i < reference.size(); ++i) {
    ASSERT_EQ(ours[i], static_cast<std::uint8_t>(reference[i]))
        << "pixel " << i / 4 << " channel " << i % 4;
  }
  const bool alpha = c.transparency || c.colour_type & PNG_COLOR_MASK_ALPHA;
  EXPECT_EQ(decoded->may_have_alpha, alpha);
  EXPECT_EQ(decoded->colour_chunks, 0);
}

constexpr int kGrey = PNG_COLOR_TYPE_GRAY, kGreyAlpha = PNG_COLOR_TYPE_GRAY_ALPHA,
              kRGB = PNG_COLOR_TYPE_RGB, kRGBA = PNG_COLOR_TYPE_RGB_ALPHA,
              kPalette = PNG_COLOR_TYPE_PALETTE;

INSTANTIATE_TEST_SUITE_P(
    Formats, DecodeEveryFormat,
    testing::Values(
        ImageCase{"grey1", kGrey, 1}, ImageCase{"grey2", kGrey, 2}, ImageCase{"grey4", kGrey, 4},
        ImageCase{"grey8", kGrey, 8}, ImageCase{"grey16", kGrey, 16},
        ImageCase{"grey8_key", kGrey, 8, false, true},
        ImageCase{"grey2_key", kGrey, 2, false, true},
        ImageCase{"grey16_key", kGrey, 16, false, true}, ImageCase{"grey_alpha8", kGreyAlpha, 8},
        ImageCase{"grey_alpha16", kGreyAlpha, 16}, ImageCase{"rgb8", kRGB, 8},
        ImageCase{"rgb16", kRGB, 16}, ImageCase{"rgb8_key", kRGB, 8, false, true},
        ImageCase{"rgb16_key", kRGB, 16, false, true}, ImageCase{"rgba8", kRGBA, 8},
        ImageCase{"rgba16", kRGBA, 16}, ImageCase{"palette1", kPalette, 1},
        ImageCase{"palette2", kPalette, 2}, ImageCase{"palette4", kPalette, 4},
        ImageCase{"palette8", kPalette, 8}, ImageCase{"palette8_trns", kPalette, 8, false, true},
        ImageCase{"palette2_trns", kPalette, 2, false, true},
        ImageCase{"interlaced_grey1", kGrey, 1, true}, ImageCase{"interlaced_rgb8", kRGB, 8, true},
        ImageCase{"interlaced_rgba16", kRGBA, 16, true},
        ImageCase{"interlaced_palette4_trns", kPalette, 4, true, true}),
    [](const testing::TestParamInfo<ImageCase>& info) { return std::string(info.param.name); });

// A colour chunk changes nothing in the pixels (they are taken as sRGB) and is reported.
struct ColourCase {
  const char* name;
  bool gama, iccp, chrm, srgb;
  std::uint8_t expected;
};

class ColourChunks : public testing::TestWithParam<ColourCase> {};

TEST_P(ColourChunks, AreReportedAndNotApplied) {
  const ColourCase& c = GetParam();
  PNGSpec spec = specFor({"rgb8", kRGB, 8});
  const auto plain = DecodePNG(WritePNG(spec));
  spec.gama = c.gama;
  spec.iccp = c.iccp;
  spec.chrm = c.chrm;
  spec.srgb = c.srgb;
  const auto tagged = DecodePNG(WritePNG(spec));
  ASSERT_TRUE(plain && tagged) << (tagged ? "" : tagged.error().message());
  EXPECT_EQ(tagged->colour_chunks, c.expected) << ColourChunkNames(tagged->colour_chunks);
  ASSERT_EQ(tagged->image.pixels.size(), plain->image.pixels.size());
  EXPECT_TRUE(std::equal(plain->image.pixels.span().begin(), plain->image.pixels.span().end(),
                         tagged->image.pixels.span().begin()));
}

INSTANTIATE_TEST_SUITE_P(
    Chunks, ColourChunks,
    testing::Values(ColourCase{"gAMA", true, false, false, false, kGAMA},
                    ColourCase{"iCCP", false, true, false, false, kICCP},
                    ColourCase{"cHRM", false, false, true, false, kCHRM},
                    ColourCase{"sRGB", false, false, false, true, kSRGB},
                    ColourCase{"gAMA_cHRM", true, false, true, false, kGAMA | kCHRM}),
    [](const testing::TestParamInfo<ColourCase>& info) { return std::string(info.param.name); });

TEST(ColourChunkNames, InFileOrder) {
  EXPECT_EQ(ColourChunkNames(0), "");
  EXPECT_EQ(ColourChunkNames(kSRGB | kICCP | kGAMA), "iCCP, gAMA, sRGB");
}

// Bytes of a small valid image, for the damaged ones below.
const std::string& validPNG() {
  static const std::string png = WritePNG(specFor({"rgba8", kRGBA, 8}));
  return png;
}

std::uint32_t readBigEndian(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
  return v;
}

// The offset of the first chunk of `type`.
std::size_t chunkAt(const std::string& png, const char* type) {
  for (std::size_t at = 8; at + 8 <= png.size(); at += 12 + readBigEndian(png, at)) {
    if (png.compare(at + 4, 4, type) == 0) return at;
  }
  return std::string::npos;
}

struct DamageCase {
  const char* name;
  std::string (*damage)(std::string png);
  const char* error_start;  // empty: decodes fine
};

std::string withIHDRSize(std::uint32_t width, std::uint32_t height) {
  std::string png = validPNG();
  for (int i = 0; i < 4; ++i) {
    png[16 + i] = static_cast<char>(width >> (24 - 8 * i));
    png[20 + i] = static_cast<char>(height >> (24 - 8 * i));
  }
  // The CRC of the changed IHDR, so that the size is what is refused.
  const std::uint32_t crc =
      static_cast<std::uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(png.data() + 12), 17));
  for (int i = 0; i < 4; ++i) png[29 + i] = static_cast<char>(crc >> (24 - 8 * i));
  return png;
}

class DamagedInput : public testing::TestWithParam<DamageCase> {};

TEST_P(DamagedInput, FailsWithAReasonOrDecodes) {
  const DamageCase& c = GetParam();
  const std::string png = c.damage(validPNG());
  const auto decoded = DecodePNG(png);
  if (std::string(c.error_start).empty()) {
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(decoded->image.pixels.size(), 13u * 7 * 4);
    return;
  }
  ASSERT_FALSE(decoded);
  EXPECT_TRUE(decoded.error().message().starts_with(c.error_start)) << decoded.error().message();
}

INSTANTIATE_TEST_SUITE_P(
    Damage, DamagedInput,
    testing::Values(
        DamageCase{"empty", [](std::string) { return std::string(); }, "png: "},
        DamageCase{"signature_only", [](std::string p) { return p.substr(0, 8); }, "png: "},
        DamageCase{"not_png", [](std::string) { return std::string("\xff\xd8\xff\xe0JFIF", 8); },
                   "png: "},
        DamageCase{"header_only", [](std::string p) { return p.substr(0, 33); }, "png: "},
        DamageCase{"cut_in_image_data",
                   [](std::string p) { return p.substr(0, chunkAt(p, "IDAT") + 20); }, "png: "},
        DamageCase{"header_crc",
                   [](std::string p) {
                     p[29] ^= 1;
                     return p;
                   },
                   "png: "},
        // The data's CRC guards it, so the deflate stream's own checksum need not.
        DamageCase{"image_data_crc",
                   [](std::string p) {
                     p[chunkAt(p, "IDAT") + 12] ^= 1;
                     return p;
                   },
                   "png: "},
        DamageCase{"image_data_garbled",
                   [](std::string p) {
                     const std::size_t at = chunkAt(p, "IDAT");
                     for (std::size_t i = at + 10; i < at + 8 + readBigEndian(p, at); ++i) {
                       p[i] = static_cast<char>(p[i] ^ 0x5a);
                     }
                     // A right CRC, so that the inflater sees the garbage.
                     const std::uint32_t n = readBigEndian(p, at);
                     const auto crc = static_cast<std::uint32_t>(
                         ::crc32(0, reinterpret_cast<const Bytef*>(p.data() + at + 4), n + 4));
                     for (int i = 0; i < 4; ++i) {
                       p[at + 8 + n + i] = static_cast<char>(crc >> (24 - 8 * i));
                     }
                     return p;
                   },
                   "png: "},
        DamageCase{"zero_width", [](std::string) { return withIHDRSize(0, 7); }, "png: "},
        // 8000x8000 RGBA in 80 bytes: no allocation of 256 MB for it.
        DamageCase{"too_short_for_its_size", [](std::string) { return withIHDRSize(8000, 8000); },
                   "png: image data too short for 8000x8000"},
        DamageCase{"over_the_limit", [](std::string) { return withIHDRSize(100000, 100000); },
                   "png too large: 100000x100000"},
        // What a browser shows too: a broken text chunk is skipped, a missing end chunk or bytes
        // after it do not matter once the image data is whole.
        DamageCase{"ancillary_crc",
                   [](std::string p) {
                     const std::size_t at = chunkAt(p, "IDAT");
                     const std::string text("\0\0\0\x05tEXtab\0cd\0\0\0\0", 17);
                     return p.insert(at, text);
                   },
                   ""},
        DamageCase{"no_end_chunk", [](std::string p) { return p.substr(0, chunkAt(p, "IEND")); },
                   ""},
        DamageCase{"bytes_after_end", [](std::string p) { return p + "trailing bytes"; }, ""}),
    [](const testing::TestParamInfo<DamageCase>& info) { return std::string(info.param.name); });

// The size check above never refuses a real image: a flat one, which deflate packs about as far
// as it goes, decodes.
TEST(DecodePNG, AFlatImageIsNotTooShortForItsSize) {
  PNGSpec spec;
  spec.width = 4000;
  spec.height = 1000;
  spec.colour_type = kGrey;
  spec.samples.assign(std::size_t{spec.width} * spec.height, 0);
  const std::string png = WritePNG(spec);
  ASSERT_GT(4001.0 * 1000 / png.size(), 500) << "packed only " << png.size() << " bytes";
  const auto decoded = DecodePNG(png);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(decoded->image.pixels.data()[4 * 3999999], 0);
}

// What comes before the image data holds, whatever follows it: a transparent grey with a gamma
// chunk, then a damaged chunk where the end chunk should be, decodes with its transparency seen
// (the fuzzer found the transparency applied but not reported).
TEST(DecodePNG, ChunksBeforeTheDataCountWhateverFollowsIt) {
  PNGSpec spec = specFor({"grey8_key", kGrey, 8, false, true});
  spec.gama = true;
  std::string png = WritePNG(spec);
  png.resize(chunkAt(png, "IEND"));
  png += std::string("\0\0\0\0\0\0\0\0\x12\x34\x56\x78", 12);  // type 0000: unknown, critical
  const auto decoded = DecodePNG(png);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_TRUE(decoded->may_have_alpha);
  EXPECT_EQ(decoded->image.pixels.data()[3], 0) << "the first pixel has the key colour";
  EXPECT_EQ(decoded->colour_chunks, kGAMA);
}

}  // namespace
}  // namespace encoder::pixels
