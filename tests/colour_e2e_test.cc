// Colours through the real browser: colour bars at 100 % and 75 % over grey steps go through the
// encoder for every codec and container, and ffmpeg's decode of the file (to packed RGB: ffmpeg
// 5.1's full-range conversion to planar RGB is wrong) matches the source within a mean of 1.0 and
// a max of 6 per RGB component on each region's interior; and every tag a reader finds says video
// range with the codec's matrix: BT.709, and BT.601 for VP8 (whose decoders take BT.601 whatever a
// container says), primaries and transfer BT.709.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/process.h"

namespace qeltest {
namespace {

constexpr int kWidth = 256;
constexpr int kHeight = 96;  // three bands of 32 rows: bars 100 %, bars 75 %, grey steps
constexpr int kBand = kHeight / 3;
constexpr int kSteps = 16;
constexpr int kFrames = 3;

struct Region {
  int x0, y0, x1, y1;
  std::array<int, 3> rgb;
};

// The pattern's regions by band, with their colours.
std::vector<std::vector<Region>> Bands() {
  constexpr std::array<std::array<int, 3>, 8> kBars{
      {{1, 1, 1}, {1, 1, 0}, {0, 1, 1}, {0, 1, 0}, {1, 0, 1}, {1, 0, 0}, {0, 0, 1}, {0, 0, 0}}};
  std::vector<std::vector<Region>> bands;
  for (int level : {255, 191}) {
    const int y0 = static_cast<int>(bands.size()) * kBand;
    std::vector<Region> bars;
    for (int i = 0; i < 8; ++i) {
      bars.push_back({i * kWidth / 8,
                      y0,
                      (i + 1) * kWidth / 8,
                      y0 + kBand,
                      {kBars[i][0] * level, kBars[i][1] * level, kBars[i][2] * level}});
    }
    bands.push_back(bars);
  }
  std::vector<Region> steps;
  for (int i = 0; i < kSteps; ++i) {
    const int grey = static_cast<int>(std::lround(i * 255.0 / (kSteps - 1)));
    steps.push_back(
        {i * kWidth / kSteps, 2 * kBand, (i + 1) * kWidth / kSteps, kHeight, {grey, grey, grey}});
  }
  bands.push_back(steps);
  return bands;
}

std::string PatternRGB() {
  std::string rgb(kWidth * kHeight * 3, '\0');
  for (const auto& band : Bands()) {
    for (const Region& r : band) {
      for (int y = r.y0; y < r.y1; ++y) {
        for (int x = r.x0; x < r.x1; ++x) {
          for (int c = 0; c < 3; ++c) rgb[(y * kWidth + x) * 3 + c] = static_cast<char>(r.rgb[c]);
        }
      }
    }
  }
  return rgb;
}

// The pattern as an 8-bit RGB PNG (ffmpeg writes it).
std::string PatternPNG() {
  RunResult r = RunTool({"/usr/bin/ffmpeg", "-v", "error", "-f", "rawvideo", "-pix_fmt", "rgb24",
                         "-s", std::to_string(kWidth) + "x" + std::to_string(kHeight), "-i", "-",
                         "-frames:v", "1", "-f", "image2pipe", "-c:v", "png", "-"},
                        PatternRGB());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

struct ColourError {
  double mean = 0;
  int max = 0;
};

// Mean and max absolute error per component over each band's region interiors (a fifth of the
// smaller side, at least 4 pixels, clear of the edges, which coding blurs whatever the colours).
std::vector<ColourError> BandErrors(const std::string& decoded) {
  std::vector<ColourError> errors;
  for (const auto& band : Bands()) {
    ColourError e;
    long total = 0, count = 0;
    for (const Region& r : band) {
      const int inset = std::max(4, std::min(r.x1 - r.x0, r.y1 - r.y0) / 5);
      for (int y = r.y0 + inset; y < r.y1 - inset; ++y) {
        for (int x = r.x0 + inset; x < r.x1 - inset; ++x) {
          for (int c = 0; c < 3; ++c) {
            const int d =
                std::abs(static_cast<unsigned char>(decoded[(y * kWidth + x) * 3 + c]) - r.rgb[c]);
            total += d;
            ++count;
            e.max = std::max(e.max, d);
          }
        }
      }
    }
    e.mean = static_cast<double>(total) / count;
    errors.push_back(e);
  }
  return errors;
}

struct ColourCase {
  const char* codec;
  const char* container;
  const char* decode = "encoder";  // QEL_FRAME_DECODE: our process, or the page on its own
};

void PrintTo(const ColourCase& c, std::ostream* os) {
  *os << c.codec << " in " << c.container << ", decoded by the " << c.decode;
}

std::string CaseName(const testing::TestParamInfo<ColourCase>& info) {
  return std::string(info.param.codec) + "_" + info.param.container + "_" + info.param.decode;
}

class ColourTest : public testing::TestWithParam<ColourCase> {
 protected:
  // Codes the pattern into a file of the case's codec and container; empty on failure.
  std::string Encode(const ScratchDir& scratch) {
    const ColourCase& c = GetParam();
    const std::string path = scratch.File(std::string("video.") + c.container);
    const std::string png = PatternPNG();
    RunSpec spec = EncoderSpec(std::vector<std::string>(kFrames, png));
    spec.argv = {"/bin/sh", "-c", "exec \"$0\" > \"$1\"", EncoderBinary(), path};
    spec.env.push_back(std::string("QEL_CODEC=") + c.codec);
    spec.env.push_back(std::string("QEL_CONTAINER=") + c.container);
    spec.env.push_back("QEL_VIDEO_BITRATE=10M");
    spec.env.push_back("QEL_FRAME_RATE=30");
    spec.env.push_back(std::string("QEL_FRAME_DECODE=") + c.decode);
    RunResult r = qeltest::Run(spec);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.exit_code == 0 ? path : "";
  }
};

TEST_P(ColourTest, FfmpegShowsTheSourceColours) {
  ScratchDir scratch;
  const std::string path = Encode(scratch);
  ASSERT_FALSE(path.empty());
  RunResult tags =
      RunTool({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
               "stream=color_range,color_space", "-of", "default=nw=1:nk=1", path});
  ASSERT_EQ(tags.exit_code, 0) << tags.err;
  std::istringstream words(tags.out);
  std::string range, matrix;
  words >> range >> matrix;
  RunResult decoded =
      RunTool({"/usr/bin/ffmpeg", "-v", "error", "-i", path, "-frames:v", "1", "-vf",
               "scale=flags=accurate_rnd+full_chroma_int,format=rgb24", "-f", "rawvideo", "-"});
  ASSERT_EQ(decoded.exit_code, 0) << decoded.err;
  ASSERT_EQ(decoded.out.size(), static_cast<std::size_t>(kWidth * kHeight * 3));
  const char* kBandNames[] = {"bars 100 %", "bars 75 %", "grey steps"};
  const auto errors = BandErrors(decoded.out);
  for (std::size_t b = 0; b < errors.size(); ++b) {
    EXPECT_LE(errors[b].mean, 1.0) << kBandNames[b] << " (" << range << " " << matrix << ")";
    EXPECT_LE(errors[b].max, 6) << kBandNames[b] << " (" << range << " " << matrix << ")";
  }
}

// What a reader finds: the stream's tags (the container's, or the bitstream's where ffprobe
// prefers it) and the first frame's as the decoder gives it (the bitstream's own colour
// description, where the codec writes one: VP9, AV1 and H.264), and the container's own: the
// WebM Colour element (mkvinfo) or the MP4 colr box (its bytes).
TEST_P(ColourTest, EveryTagSaysVideoRangeWithTheCodecsMatrix) {
  ScratchDir scratch;
  const std::string path = Encode(scratch);
  ASSERT_FALSE(path.empty());
  const bool bt601 = std::string(GetParam().codec) == "vp8";
  for (const char* entries : {"stream=color_range,color_space,color_transfer,color_primaries",
                              "frame=color_range,color_space,color_transfer,color_primaries"}) {
    RunResult r =
        RunTool({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v:0", "-read_intervals",
                 "%+#1", "-show_entries", entries, "-of", "default=nw=1:nk=1", path});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::istringstream words(r.out);
    std::string range, matrix, transfer, primaries;
    words >> range >> matrix >> transfer >> primaries;
    EXPECT_EQ(range, "tv") << entries;
    if (!bt601) {
      EXPECT_EQ(matrix, "bt709") << entries;
    } else if (std::string(entries).starts_with("stream")) {
      EXPECT_EQ(matrix, "smpte170m") << entries;
    } else {
      // ffmpeg's VP8 decoder names BT.601 of every frame its own way (the same coefficients).
      EXPECT_TRUE(matrix == "bt470bg" || matrix == "smpte170m") << entries << ": " << matrix;
    }
    EXPECT_EQ(transfer, "bt709") << entries;
    EXPECT_EQ(primaries, "bt709") << entries;
  }
  if (std::string(GetParam().container) == "mp4") {
    // nclx: primaries, transfer, matrix (16 bits each), then the full-range flag (top bit).
    const std::string mp4 = ReadFile(path);
    const std::size_t at = mp4.find("colrnclx");
    ASSERT_NE(at, std::string::npos);
    ASSERT_LE(at + 15, mp4.size());
    EXPECT_EQ(mp4.substr(at + 8, 7), std::string("\0\1\0\1\0\1\0", 7));
  } else {
    RunResult r = RunTool({"/usr/bin/mkvinfo", path});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    for (const char* line :
         {bt601 ? "Color matrix coefficients: 6\n" : "Color matrix coefficients: 1\n",
          "Color range: 1\n", "Color transfer: 1\n", "Color primaries: 1\n"}) {
      EXPECT_EQ(CountOf(r.out, line), 1) << line << " in\n" << r.out;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryCodecAndContainer, ColourTest,
                         testing::Values(ColourCase{"vp9", "webm"}, ColourCase{"vp8", "webm"},
                                         ColourCase{"av1", "webm"}, ColourCase{"h264", "mp4"},
                                         ColourCase{"vp9", "mp4"}, ColourCase{"av1", "mp4"},
                                         ColourCase{"vp9", "webm", "browser"},
                                         ColourCase{"vp8", "webm", "browser"},
                                         ColourCase{"h264", "mp4", "browser"}),
                         CaseName);

}  // namespace
}  // namespace qeltest
