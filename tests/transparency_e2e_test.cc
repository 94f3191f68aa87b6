// Transparency end to end with the real browser: a semi-transparent square moving over a
// transparent background comes out of the browser's recorder and out of the page's two coders
// (colour and alpha, WebCodecs), VP9 and VP8, as it went in, frame by frame, with no trace of
// where the square was before, to a file and through a pipe.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/process.h"

namespace qeltest {
namespace {

constexpr int kWidth = 320, kHeight = 240, kFrames = 40;
constexpr int kSide = 48, kAlpha = 128;
constexpr int kRed = 230, kGreen = 40, kBlue = 20;
// Lossy coding blurs the square's edges (and 4:2:0 chroma blends colours there): colour is
// checked this far inside them only.
constexpr int kEdge = 4;
constexpr int kTolerance = 8;

// Where frame n's square starts: it moves 4 px right and 2 px down per frame.
constexpr int kX0 = 16, kY0 = 80, kStepX = 4, kStepY = 2;
int SquareX(int n) { return kX0 + kStepX * n; }
int SquareY(int n) { return kY0 + kStepY * n; }

// The same square as an expression of ffmpeg's geq filter (N is the frame number).
std::string Inside() {
  const auto axis = [](const char* name, int start, int step) {
    const std::string moved = "+" + std::to_string(step) + "*N";
    return std::string("between(") + name + "," + std::to_string(start) + moved + "," +
           std::to_string(start + kSide - 1) + moved + ")";
  };
  return axis("X", kX0, kStepX) + "*" + axis("Y", kY0, kStepY);
}

// The moving square as RGBA PNGs, made by ffmpeg; transparent black around it.
std::string MovingSquarePNGs() {
  const std::string in = Inside();
  const auto channel = [&](int value) {
    return "'if(" + in + "," + std::to_string(value) + ",0)'";
  };
  RunResult r = RunTool(
      {"/usr/bin/ffmpeg", "-v", "error", "-f", "lavfi", "-i",
       "color=c=black:size=" + std::to_string(kWidth) + "x" + std::to_string(kHeight) + ":rate=30",
       "-frames:v", std::to_string(kFrames), "-vf",
       "format=rgba,geq=r=" + channel(kRed) + ":g=" + channel(kGreen) + ":b=" + channel(kBlue) +
           ":a=" + channel(kAlpha),
       "-f", "image2pipe", "-c:v", "png", "-"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

// What one decoded frame got wrong, worst first.
struct FrameErrors {
  int alpha = 0;  // the largest alpha error anywhere
  int alpha_x = 0, alpha_y = 0, alpha_source = 0, alpha_decoded = 0;
  int trail = 0;   // pixels with alpha above the tolerance where the source is fully transparent
  int colour = 0;  // the largest colour error inside the square, away from its edges
};

// Within `[x0 + grow, x0 + kSide - grow)` and the same for y.
bool InSquare(int x, int y, int n, int grow) {
  const int x0 = SquareX(n), y0 = SquareY(n);
  return x >= x0 + grow && x < x0 + kSide - grow && y >= y0 + grow && y < y0 + kSide - grow;
}

// How closely alpha must match: everywhere but within `edge` px of the square's edges, within
// `tolerance`.
// The recorder is paced in real time, and on a loaded machine its rate control gives the first
// frames fewer bits: alpha was seen up to 12 off there. Twice the tolerance still fails frames
// drawn over each other (192 and more after the second) and any trail.
struct AlphaBounds {
  int edge = 0;
  int tolerance = 2 * kTolerance;
};

// Frame `n` against the source: alpha as `bounds` say, colour inside the square kEdge px from its
// edges.
FrameErrors Compare(const unsigned char* rgba, int n, AlphaBounds bounds) {
  FrameErrors e;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const unsigned char* p = rgba + (y * kWidth + x) * 4;
      const bool inside = InSquare(x, y, n, 0);
      if (bounds.edge == 0 || InSquare(x, y, n, bounds.edge) || !InSquare(x, y, n, -bounds.edge)) {
        const int source = inside ? kAlpha : 0;
        const int error = std::abs(p[3] - source);
        if (error > e.alpha) e = {error, x, y, source, p[3], e.trail, e.colour};
        if (!inside && p[3] > bounds.tolerance) ++e.trail;
      }
      if (InSquare(x, y, n, kEdge)) {
        e.colour = std::max(
            {e.colour, std::abs(p[0] - kRed), std::abs(p[1] - kGreen), std::abs(p[2] - kBlue)});
      }
    }
  }
  return e;
}

// Decodes `source` ("-" for `input`) with `decoder` (libvpx's, which read the alpha layer), as the
// file's Colour element says (BT.709 full range from the browser's recorder; video range from the
// frames decoded in our process, BT.709 or, for VP8, BT.601), and checks every
// frame against the source frame of the same number; with `from`, decoding starts at that frame
// (a seek there: it must be a key frame of both layers).
void ExpectTheSquare(const std::string& decoder, const std::string& source,
                     const std::string& input, AlphaBounds bounds, int from = 0) {
  RunResult probe = RunTool({"/usr/bin/ffprobe", "-v", "error", "-show_entries",
                             "stream=color_range,color_space", "-of", "default=nw=1:nk=1", source},
                            input);
  ASSERT_EQ(probe.exit_code, 0) << probe.err;
  const std::string range = probe.out.starts_with("tv") ? "tv" : "full";
  const std::string matrix =
      probe.out.find("smpte170m") != std::string::npos ? "smpte170m" : "bt709";
  RunResult r = RunTool({"/usr/bin/ffmpeg", "-v", "error", "-ss", std::to_string(from / 30.0),
                         "-c:v", decoder, "-i", source, "-fps_mode", "passthrough", "-vf",
                         "scale=in_color_matrix=" + matrix + ":in_range=" + range +
                             ":flags=accurate_rnd+full_chroma_int,format=rgba",
                         "-f", "rawvideo", "-"},
                        input);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  constexpr std::size_t kFrameBytes = std::size_t{kWidth} * kHeight * 4;
  ASSERT_EQ(r.out.size(), (kFrames - from) * kFrameBytes);
  for (int n = from; n < kFrames; ++n) {
    const FrameErrors e = Compare(
        reinterpret_cast<const unsigned char*>(r.out.data()) + (n - from) * kFrameBytes, n, bounds);
    EXPECT_LE(e.alpha, bounds.tolerance)
        << "frame " << n << ": alpha " << e.alpha_decoded << " at (" << e.alpha_x << ","
        << e.alpha_y << "), source " << e.alpha_source;
    EXPECT_EQ(e.trail, 0) << "frame " << n << ": " << e.trail
                          << " pixels visible where the source is clear";
    EXPECT_LE(e.colour, kTolerance) << "frame " << n;
  }
}

// What headless Chromium's <video> shows of `file` at `seconds`, drawn over opaque green, at each
// of `points`; empty when it could not say. The tool starts $ORVANE_PATH, or the root wrapper.
std::vector<std::array<int, 3>> ShownOverGreen(const std::string& file, double seconds,
                                               const std::vector<std::array<int, 2>>& points) {
  std::vector<std::string> argv = {"/usr/bin/env", "node", QEL_SCRIPTS "/webm-alpha-in-browser",
                                   "--at=" + std::to_string(seconds), file};
  for (const auto& [x, y] : points) {
    argv.push_back(std::to_string(x));
    argv.push_back(std::to_string(y));
  }
  RunResult r = RunTool(argv);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // {"file":"clip.webm","shown":[[r,g,b],...]}: the numbers after "shown".
  std::vector<std::array<int, 3>> shown;
  const auto at = r.out.find("\"shown\"");
  if (at == std::string::npos) return shown;
  std::string numbers = r.out.substr(at + 8);
  std::replace_if(
      numbers.begin(), numbers.end(), [](char c) { return !std::isdigit(c); }, ' ');
  std::istringstream in(numbers);
  for (std::array<int, 3> rgb; in >> rgb[0] >> rgb[1] >> rgb[2];) shown.push_back(rgb);
  return shown;
}

// The square over green, as a player that honours its alpha composes it.
std::array<int, 3> OverGreen() {
  const auto mix = [](int c, int under) {
    return (c * kAlpha + under * (255 - kAlpha) + 127) / 255;
  };
  return {mix(kRed, 0), mix(kGreen, 255), mix(kBlue, 0)};
}

struct Case {
  const char* recorder;  // QEL_RECORDER
  const char* codec;     // QEL_CODEC
  const char* decoder;   // ffmpeg's name of libvpx's decoder for it
  bool file;             // standard output on a file, else a pipe
  // With two recorders in segments of 10 frames, joined. A segment's coder may smear the square's
  // corner in its first frames (by up to 54 in alpha, up to 5 px out; the same frames recorded
  // alone do it too) and leave a trace of it behind (10 or so) for the rest of the segment. So
  // there alpha is checked 8 px from the edges and within 32: enough to see a lost alpha layer
  // (255) or frames drawn over each other (192 and more). The page's coders keep to the
  // tolerance there too.
  bool parallel = false;
  // QEL_KEYFRAME_INTERVAL=0.5: a key frame every 15 frames, and seeks to two of them.
  bool key_every_15 = false;
};

bool OnTheRecorder(const Case& c) { return std::string(c.recorder) == "mediarecorder"; }

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.codec << " by " << c.recorder << (c.file ? " to a file" : " through a pipe")
      << (c.parallel ? " in segments" : "");
}

class MovingSquare : public testing::TestWithParam<Case> {};

INSTANTIATE_TEST_SUITE_P(Outputs, MovingSquare,
                         testing::Values(Case{"mediarecorder", "vp9", "libvpx-vp9", true},
                                         Case{"mediarecorder", "vp9", "libvpx-vp9", false},
                                         Case{"mediarecorder", "vp8", "libvpx", true},
                                         Case{"mediarecorder", "vp8", "libvpx", false},
                                         Case{"mediarecorder", "vp9", "libvpx-vp9", true, true},
                                         Case{"webcodecs", "vp9", "libvpx-vp9", true, false, true},
                                         Case{"webcodecs", "vp9", "libvpx-vp9", false},
                                         Case{"webcodecs", "vp8", "libvpx", true, false, true},
                                         Case{"webcodecs", "vp8", "libvpx", false},
                                         Case{"webcodecs", "vp9", "libvpx-vp9", true, true},
                                         Case{"webcodecs", "vp8", "libvpx", false, true}),
                         [](const auto& info) {
                           return std::string(OnTheRecorder(info.param) ? "Recorder"
                                                                        : "WebCodecs") +
                                  info.param.codec + (info.param.file ? "File" : "Pipe") +
                                  (info.param.parallel ? "InSegments" : "");
                         });

TEST_P(MovingSquare, EachFrameComesOutAsItWentIn) {
  const Case& c = GetParam();
  const std::string frames = MovingSquarePNGs();
  ASSERT_FALSE(frames.empty());
  RunSpec spec = EncoderSpec({frames});
  spec.env.push_back("QEL_FRAME_RATE=30");
  spec.env.push_back(std::string("QEL_RECORDER=") + c.recorder);
  spec.env.push_back(std::string("QEL_CODEC=") + c.codec);
  if (c.parallel) {
    spec.env.push_back("QEL_PARALLEL=2");
    spec.env.push_back("QEL_SEGMENT_FRAMES=10");
  }
  if (c.key_every_15) spec.env.push_back("QEL_KEYFRAME_INTERVAL=0.5");
  // The page's coders are not paced and code the alpha plane as it is: the tolerance, everywhere.
  const AlphaBounds bounds = !OnTheRecorder(c) ? AlphaBounds{.edge = 0, .tolerance = kTolerance}
                             : c.parallel      ? AlphaBounds{.edge = 8, .tolerance = 32}
                                               : AlphaBounds{};
  spec.timeout = std::chrono::seconds(60);
  const bool file = c.file;
  ScratchDir scratch;
  const std::string out = scratch.File("square.webm");
  if (file) spec.argv = {"/bin/sh", "-c", "exec \"$0\" > \"$1\"", EncoderBinary(), out};
  RunResult r = qeltest::Run(spec);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // No layer lost and no frame said flattened: the stream is transparent throughout.
  EXPECT_EQ(r.err.find("alpha"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("transparency"), std::string::npos) << r.err;
  if (!file) {
    ExpectTheSquare(c.decoder, "-", r.out, bounds);
    return;
  }
  ExpectTheSquare(c.decoder, out, "", bounds);
  if (c.key_every_15) {
    // From a key frame on, both layers decode as they went in.
    for (int from : {15, 30}) ExpectTheSquare(c.decoder, out, "", bounds, from);
  }

  // The browser shows frame 30 with the square translucent over the page, and nothing where the
  // square was in frame 5.
  const std::vector<std::array<int, 2>> points = {
      {SquareX(30) + kSide / 2, SquareY(30) + kSide / 2},
      {SquareX(5) + kSide / 2, SquareY(5) + kSide / 2},
      {kWidth - 10, 10}};
  const auto shown = ShownOverGreen(out, 30 / 30.0, points);
  ASSERT_EQ(shown.size(), points.size());
  const std::array<int, 3> green = {0, 255, 0};
  for (std::size_t i = 0; i < points.size(); ++i) {
    const std::array<int, 3> want = i == 0 ? OverGreen() : green;
    for (int c = 0; c < 3; ++c) {
      EXPECT_NEAR(shown[i][c], want[c], 10)
          << "point (" << points[i][0] << "," << points[i][1] << "), channel " << c;
    }
  }
}

}  // namespace
}  // namespace qeltest
