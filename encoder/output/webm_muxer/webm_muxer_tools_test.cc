// The muxer's files as players and inspectors see them: ffmpeg decodes every frame, the same
// pixels as from the bare chunks, at the times and key flags the writer gave them; mkvinfo and
// mediainfo read them whole; and the colours a player shows are the source's.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "encoder/output/webm_muxer/recorded_chunks.h"
#include "encoder/output/track/video_track.h"
#include "encoder/output/webm_muxer/webm_muxer.h"
#include "encoder/output/webm_muxer/webm_reading.h"
#include "encoder/output/webm_writer/segment_merger.h"

namespace encoder {
namespace {

using testing_support::LoadRecorded;
using testing_support::MuxAndWrite;
using testing_support::ReadWebM;
using testing_support::Recorded;

struct Ran {
  int status = -1;
  std::string output;  // standard output
};

// Runs `command` with sh, its standard error into `errors` when given, else thrown away.
Ran shell(const std::string& command, std::string* errors = nullptr) {
  Ran ran;
  const std::string err =
      std::string(::testing::TempDir()) + "stderr." + std::to_string(::getpid());
  FILE* pipe = ::popen((command + " 2>" + err).c_str(), "r");
  if (pipe == nullptr) return ran;
  char buffer[4096];
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    ran.output.append(buffer, n);
  const int status = ::pclose(pipe);
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream in(err);
  if (errors) *errors = std::string(std::istreambuf_iterator<char>(in), {});
  std::filesystem::remove(err);
  return ran;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// IVF, the bare chunks in the plainest container ffmpeg reads, as the reference for decoding.
std::string ivf(const Recorded& recorded) {
  auto le = [](std::string& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
  };
  std::string out = "DKIF";
  le(out, 0, 2);
  le(out, 32, 2);
  out += recorded.track.codec == Codec::kAV1   ? "AV01"
         : recorded.track.codec == Codec::kVP8 ? "VP80"
                                               : "VP90";
  le(out, static_cast<uint64_t>(recorded.track.width), 2);
  le(out, static_cast<uint64_t>(recorded.track.height), 2);
  le(out, 30, 4);
  le(out, 1, 4);
  le(out, recorded.chunks.size(), 4);
  le(out, 0, 4);
  for (std::size_t i = 0; i < recorded.chunks.size(); ++i) {
    le(out, recorded.chunks[i].data.size(), 4);
    le(out, i, 8);
    out += recorded.chunks[i].data;
  }
  return out;
}

class ToolsTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"ffmpeg", "ffprobe", "mkvinfo", "mediainfo"}) {
      if (shell(std::string("command -v ") + tool).status != 0) GTEST_SKIP() << "no " << tool;
    }
    std::string dir = std::string(::testing::TempDir()) + "webm-muxer-XXXXXX";
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  std::string write(const std::string& name, const std::string& bytes) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  std::string dir_;
};

// The decoded frames' checksums alone, one per frame, from ffmpeg's framemd5.
std::vector<std::string> frameChecksums(const std::string& path) {
  std::vector<std::string> sums;
  for (const std::string& line :
       lines(shell("ffmpeg -v error -i " + path + " -an -f framemd5 -").output)) {
    if (line[0] == '#') continue;
    sums.push_back(line.substr(line.rfind(',') + 2));
  }
  return sums;
}

struct Case {
  const char* fixture;
  const char* mode;
  std::optional<double> frame_rate;
  bool finish;
  const char* format;  // mediainfo's Format
};

class RecordedFiles : public ToolsTest, public testing::WithParamInterface<Case> {};

INSTANTIATE_TEST_SUITE_P(All, RecordedFiles,
                         testing::Values(Case{"vp9", "Finished", std::nullopt, true, "VP9"},
                                         Case{"vp9", "FinishedAt30", 30.0, true, "VP9"},
                                         Case{"vp9", "LiveAt30", 30.0, false, "VP9"},
                                         Case{"vp8", "Finished", std::nullopt, true, "VP8"},
                                         Case{"vp8", "LiveAt30", 30.0, false, "VP8"},
                                         Case{"av1", "Finished", std::nullopt, true, "AV1"},
                                         Case{"av1", "FinishedAt30", 30.0, true, "AV1"},
                                         Case{"av1", "LiveAt30", 30.0, false, "AV1"}),
                         [](const auto& info) {
                           return std::string(info.param.fixture) + "_" + info.param.mode;
                         });

TEST_P(RecordedFiles, DecodeFrameExactlyAndReadWhole) {
  const Case& c = GetParam();
  const Recorded recorded = LoadRecorded(c.fixture);
  const std::string file =
      write("out.webm", MuxAndWrite(recorded, {.frame_rate = c.frame_rate, .finish = c.finish}));

  std::string errors;
  const Ran decoded = shell("ffmpeg -v error -i " + file + " -f null -", &errors);
  EXPECT_EQ(decoded.status, 0);
  EXPECT_EQ(errors, "");

  // The same pixels as from the bare chunks, frame for frame.
  const std::vector<std::string> sums = frameChecksums(file);
  EXPECT_EQ(sums.size(), recorded.chunks.size());
  EXPECT_EQ(sums, frameChecksums(write("chunks.ivf", ivf(recorded))));

  // Each packet at its time, key frames where they were coded.
  const std::vector<std::string> packets = lines(
      shell("ffprobe -v error -select_streams v -show_entries packet=pts,flags -of csv=p=0 " + file)
          .output);
  ASSERT_EQ(packets.size(), recorded.chunks.size());
  for (std::size_t i = 0; i < packets.size(); ++i) {
    const int64_t ms = c.frame_rate ? std::llround(1000.0 * static_cast<double>(i) / *c.frame_rate)
                                    : std::llround(recorded.chunks[i].timestamp_us / 1000.0);
    EXPECT_EQ(packets[i], std::to_string(ms) + (recorded.chunks[i].key ? ",K_" : ",__")) << i;
  }

  const Ran info = shell("mkvinfo -a " + file, &errors);
  EXPECT_EQ(info.status, 0) << info.output;
  EXPECT_EQ(errors, "");
  EXPECT_EQ(info.output.find("rror"), std::string::npos) << info.output;
  EXPECT_EQ(info.output.find("arning"), std::string::npos) << info.output;
  EXPECT_NE(info.output.find("Codec ID: V_" + std::string(c.format)), std::string::npos);
  if (c.finish) {
    EXPECT_NE(info.output.find("+ Cues"), std::string::npos) << info.output;
  }

  const Ran media = shell("mediainfo " + file);
  EXPECT_EQ(media.status, 0);
  EXPECT_NE(
      media.output.find("Format                                   : " + std::string(c.format)),
      std::string::npos)
      << media.output;
  EXPECT_NE(media.output.find("Color range                              : Full"), std::string::npos)
      << media.output;
  EXPECT_NE(media.output.find("Matrix coefficients                      : BT.709"),
            std::string::npos)
      << media.output;
}

// A finished file seeks in the browser: each seek lands where asked, with a frame to show.
TEST_F(ToolsTest, SeeksInTheBrowser) {
  const char* browser = ::getenv("ORVANE_PATH");
  if (browser == nullptr || *browser == '\0') GTEST_SKIP() << "ORVANE_PATH is not set";
  if (shell("command -v node").status != 0) GTEST_SKIP() << "no node";
  std::string files;
  for (const char* fixture : {"vp9", "vp8", "av1"}) {
    files += " " + write(std::string(fixture) + ".webm",
                         MuxAndWrite(LoadRecorded(fixture), {.frame_rate = 30.0, .finish = true}));
  }
  std::string errors;
  const Ran ran = shell("node " QEL_SCRIPTS "/check-webm-seeks" + files, &errors);
  EXPECT_EQ(ran.status, 0) << ran.output << errors;
  EXPECT_EQ(lines(ran.output).size(), 3u) << ran.output;
}

// The colour pattern the fixtures were coded from (scripts/record-webcodecs-chunks): bars at
// 100 % and 75 % over a grey ramp.
std::array<int, 3> sourceRgb(int x, int y) {
  static constexpr int kBars[8][3] = {{1, 1, 1}, {1, 1, 0}, {0, 1, 1}, {0, 1, 0},
                                      {1, 0, 1}, {1, 0, 0}, {0, 0, 1}, {0, 0, 0}};
  if (y >= 64) return {x, x, x};
  const int level = y < 32 ? 255 : 191;
  const int* bar = kBars[x / 32];
  return {bar[0] * level, bar[1] * level, bar[2] * level};
}

// The scale filter's options that convert the way `file`'s container tags say (ffprobe's stream
// colour space and range, which come from the Colour element).
std::string taggedConversion(const std::string& file) {
  const std::string tags =
      shell(
          "ffprobe -v error -select_streams v -show_entries stream=color_space,color_range"
          " -of compact=p=0 " +
          file)
          .output;
  const bool bt709 = tags.find("color_space=bt709") != std::string::npos;
  const bool full = tags.find("color_range=pc") != std::string::npos;
  return std::string("in_color_matrix=") + (bt709 ? "bt709" : "bt470") +
         ":in_range=" + (full ? "full" : "limited") + ":";
}

// The mean absolute difference per component between ffmpeg's RGB of `file` and the source, on
// the bars' interiors and the ramp. `conversion` is given to the scale filter; empty lets ffmpeg
// choose from what its decoder says.
double colourError(const std::string& file, const std::string& conversion) {
  const std::string rgb =
      shell("ffmpeg -v error -i " + file + " -frames:v 1 -vf scale=" + conversion +
            "flags=accurate_rnd+full_chroma_int,format=rgb24 -f rawvideo -")
          .output;
  if (rgb.size() != 256u * 128 * 3) return 1e9;
  double total = 0;
  int count = 0;
  for (int y = 0; y < 128; ++y) {
    for (int x = 2; x < 254; ++x) {
      const bool bar_edge = y < 64 && (x % 32 < 6 || x % 32 >= 26 || y % 32 < 6 || y % 32 >= 26);
      if (bar_edge || (y >= 64 && y < 70)) continue;
      const auto want = sourceRgb(x, y);
      for (int c = 0; c < 3; ++c) {
        total += std::abs(static_cast<uint8_t>(rgb[(y * 256 + x) * 3 + c]) - want[c]);
        ++count;
      }
    }
  }
  return total / count;
}

class Colours : public ToolsTest, public testing::WithParamInterface<const char*> {};

INSTANTIATE_TEST_SUITE_P(All, Colours, testing::Values("bars-vp9", "bars-vp8"),
                         [](const auto& info) { return std::string(info.param + 5); });

// Converted as the file's Colour element says, the file shows the source's colours: the element
// tells how the browser converted.
TEST_P(Colours, AsTheSourceByTheColourElement) {
  const Recorded bars = LoadRecorded(GetParam());
  const std::string file =
      write("bars.webm", MuxAndWrite(bars, {.frame_rate = std::nullopt, .finish = true}));
  EXPECT_LT(colourError(file, taggedConversion(file)), 1.0);
}

// A VP8 frame cannot say its matrix or range, so the Colour element is all there is: tagged as
// BT.601 at limited range, the common guess, the same frame shows the bars far off.
TEST_F(ToolsTest, Vp8ColoursComeFromTheColourElementAlone) {
  Recorded mistagged = LoadRecorded("bars-vp8");
  mistagged.track.colour = {.matrix = 6, .full_range = 0, .transfer = 6, .primaries = 6};
  const std::string wrong =
      write("mistagged.webm", MuxAndWrite(mistagged, {.frame_rate = std::nullopt, .finish = true}));
  EXPECT_GT(colourError(wrong, taggedConversion(wrong)), 4.0);
}

// A VP9 key frame says its matrix and range itself, and the browser's says BT.709 at full range
// too: ffmpeg, left to itself, shows the source's colours.
TEST_F(ToolsTest, Vp9ColoursWithoutBeingTold) {
  const std::string file =
      write("bars.webm",
            MuxAndWrite(LoadRecorded("bars-vp9"), {.frame_rate = std::nullopt, .finish = true}));
  EXPECT_LT(colourError(file, ""), 1.0);
}

// A transparent stream as another coder makes it: ffmpeg's libvpx codes the alpha layer with a
// second encoder and stores it in BlockAdditions. A translucent square moving over a clear
// background, 24 frames of 64x48, a key frame every 8.
constexpr int kAlphaFrames = 24;

struct AlphaCoder {
  const char* codec;   // ffmpeg's names of libvpx's encoder and decoder
  const char* format;  // mediainfo's Format
};

std::string ffmpegTransparentWebM(const AlphaCoder& coder) {
  const std::string inside = "between(X,4+2*N,19+2*N)*between(Y,8,39)";
  const auto channel = [&](int value) {
    return "'if(" + inside + "," + std::to_string(value) + ",0)'";
  };
  return shell("ffmpeg -v error -f lavfi -i color=c=black:size=64x48:rate=30 -frames:v " +
               std::to_string(kAlphaFrames) + " -vf \"format=rgba,geq=r=" + channel(230) + ":g=" +
               channel(40) + ":b=" + channel(20) + ":a=" + channel(128) + "\" -c:v " + coder.codec +
               " -pix_fmt yuva420p -deadline realtime -cpu-used 8"
               " -lag-in-frames 0 -auto-alt-ref 0 -g 8 -b:v 500k -f webm -")
      .output;
}

// The frames libvpx decodes from `path` with their alpha plane, one checksum each.
std::vector<std::string> alphaFrameChecksums(const AlphaCoder& coder, const std::string& path) {
  std::vector<std::string> sums;
  for (const std::string& line : lines(shell(std::string("ffmpeg -v error -c:v ") + coder.codec +
                                             " -i " + path + " -pix_fmt yuva420p -f framemd5 -")
                                           .output)) {
    if (line[0] != '#') sums.push_back(line.substr(line.rfind(',') + 2));
  }
  return sums;
}

// The same chunks as `recorded`, in segments of `frames` muxed apart (each from its own key frame,
// with times from 0) and joined, as parallel recording joins them.
std::string joinedSegments(const Recorded& recorded, std::size_t frames) {
  SegmentJoiner joiner;
  std::string joined;
  for (std::size_t first = 0; first < recorded.chunks.size(); first += frames) {
    joiner.BeginSegment();
    WebMMuxer muxer(*CompleteTrack(recorded.track, recorded.chunks[first]));
    std::string bytes = muxer.Header();
    for (std::size_t i = first; i < std::min(first + frames, recorded.chunks.size()); ++i) {
      EncodedChunk chunk = recorded.chunks[i];
      chunk.timestamp_us -= recorded.chunks[first].timestamp_us;
      bytes += *muxer.Add(chunk);
    }
    EXPECT_TRUE(joiner.Push(bytes, joined));
    EXPECT_TRUE(joiner.EndSegment(joined));
  }
  testing_support::MemoryOutput out;
  WebMWriter writer({.frame_rate = 30.0, .finish = true}, out);
  EXPECT_TRUE(writer.Push(joined));
  EXPECT_TRUE(writer.Finish());
  return out.bytes;
}

// ffmpeg's frames and alpha layers through our muxer and writer, live and finished, whole and
// joined from segments: libvpx decodes the same pixels and the same alpha as from ffmpeg's own
// file, every frame, and ffprobe and mkvinfo see the alpha.
class AnotherCodersAlpha : public ToolsTest, public testing::WithParamInterface<AlphaCoder> {};

INSTANTIATE_TEST_SUITE_P(All, AnotherCodersAlpha,
                         testing::Values(AlphaCoder{"libvpx-vp9", "VP9"},
                                         AlphaCoder{"libvpx", "VP8"}),
                         [](const auto& info) { return std::string(info.param.format); });

TEST_P(AnotherCodersAlpha, LayersComeBackExactly) {
  const AlphaCoder& coder = GetParam();
  const std::string ffmpeg_webm = ffmpegTransparentWebM(coder);
  const std::string reference = write("ffmpeg.webm", ffmpeg_webm);
  const Recorded recorded = ReadWebM(ffmpeg_webm);
  ASSERT_TRUE(recorded.track.alpha);
  ASSERT_EQ(recorded.chunks.size(), static_cast<std::size_t>(kAlphaFrames));
  for (const EncodedChunk& chunk : recorded.chunks) ASSERT_TRUE(chunk.alpha.has_value());
  const std::vector<std::string> expected = alphaFrameChecksums(coder, reference);
  ASSERT_EQ(expected.size(), static_cast<std::size_t>(kAlphaFrames));

  // The alpha is there to lose: the decoded alpha plane is not all one value.
  const std::string alpha_plane =
      shell(std::string("ffmpeg -v error -c:v ") + coder.codec + " -i " + reference +
            " -vf alphaextract -frames:v 1 -f rawvideo -pix_fmt gray -")
          .output;
  ASSERT_EQ(alpha_plane.size(), 64u * 48);
  EXPECT_NE(alpha_plane.find('\x00'), std::string::npos);
  EXPECT_NE(alpha_plane.find(static_cast<char>(128)), std::string::npos);

  const std::vector<std::pair<const char*, std::string>> files = {
      {"finished.webm", MuxAndWrite(recorded, {.frame_rate = std::nullopt, .finish = true})},
      {"live.webm", MuxAndWrite(recorded, {.frame_rate = 30.0, .finish = false})},
      {"joined.webm", joinedSegments(recorded, 8)}};
  for (const auto& [name, bytes] : files) {
    const std::string file = write(name, bytes);
    EXPECT_EQ(alphaFrameChecksums(coder, file), expected) << name;

    std::string errors;
    const Ran decoded =
        shell(std::string("ffmpeg -hide_banner -c:v ") + coder.codec + " -i " + file + " -f null -",
              &errors);
    EXPECT_EQ(decoded.status, 0) << name << errors;
    EXPECT_NE(errors.find("wrapped_avframe, yuva420p"), std::string::npos) << name << errors;
    EXPECT_EQ(errors.find("rror"), std::string::npos) << name << errors;
    EXPECT_EQ(
        shell("ffprobe -v error -show_entries stream_tags=alpha_mode -of csv=p=0 " + file).output,
        "1\n")
        << name;

    const Ran info = shell("mkvinfo -a " + file, &errors);
    EXPECT_EQ(info.status, 0) << name << info.output;
    EXPECT_EQ(errors, "") << name;
    EXPECT_EQ(info.output.find("rror"), std::string::npos) << name << info.output;
    std::size_t layers = 0;
    for (const std::string& line : lines(info.output)) {
      layers += line.ends_with("+ Block additional ID: 1");
    }
    EXPECT_EQ(layers, static_cast<std::size_t>(kAlphaFrames)) << name;

    // mediainfo reads the file whole, though it names no alpha (nor in ffmpeg's file).
    const Ran media = shell("mediainfo " + file);
    EXPECT_EQ(media.status, 0) << name;
    EXPECT_NE(media.output.find("Format                                   : " +
                                std::string(coder.format)),
              std::string::npos)
        << name << media.output;
  }
}

// Headless Chromium's <video> shows our copy of that stream translucent: drawn over green, the
// square (230,40,20 at alpha 128) blends with it, and the clear background lets it through.
TEST_P(AnotherCodersAlpha, TheBrowserShowsTheLayer) {
  const char* browser = ::getenv("ORVANE_PATH");
  if (browser == nullptr || *browser == '\0') GTEST_SKIP() << "ORVANE_PATH is not set";
  if (shell("command -v node").status != 0) GTEST_SKIP() << "no node";
  const Recorded recorded = ReadWebM(ffmpegTransparentWebM(GetParam()));
  const std::string file =
      write("ours.webm", MuxAndWrite(recorded, {.frame_rate = 30.0, .finish = true}));
  std::string errors;
  const Ran ran =
      shell("node " QEL_SCRIPTS "/webm-alpha-in-browser " + file + " 12 24 50 24", &errors);
  ASSERT_EQ(ran.status, 0) << errors;
  // {"file":"clip.webm","shown":[[r,g,b],[r,g,b]]}
  std::string numbers = ran.output.substr(std::min(ran.output.find("shown"), ran.output.size()));
  for (char& c : numbers) {
    if (c < '0' || c > '9') c = ' ';
  }
  std::istringstream in(numbers);
  std::vector<int> shown;
  for (int v; in >> v;) shown.push_back(v);
  ASSERT_EQ(shown.size(), 6u) << ran.output;
  const int blended[3] = {(230 * 128 + 127) / 255, (40 * 128 + 255 * 127 + 127) / 255,
                          (20 * 128 + 127) / 255};
  const int green[3] = {0, 255, 0};
  for (int c = 0; c < 3; ++c) {
    EXPECT_NEAR(shown[c], blended[c], 10) << ran.output;
    EXPECT_NEAR(shown[3 + c], green[c], 8) << ran.output;
  }
}

}  // namespace
}  // namespace encoder
