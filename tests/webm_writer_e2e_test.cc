// The WebM writer end to end with the real browser: standard output on a regular file gives a
// finished, seekable file (Segment size, Duration, SeekHead, Cues); on a pipe a live stream; with
// QEL_FRAME_RATE exact timestamps either way; alpha kept; a process killed halfway leaves a
// playable file; a file appended to and /dev/null are written as a live stream, untouched before.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "tests/child_process.h"
#include "tests/indexed_frames.h"
#include "tests/process.h"
#include "tests/video_in_browser.h"

namespace qeltest {
namespace {

using namespace std::chrono_literals;

constexpr int kFrames = 150;
constexpr double kRate = 30;

std::vector<std::string> Frames(int width, int height, int count) {
  std::vector<std::string> frames;
  for (int i = 0; i < count; ++i) frames.push_back(IndexedPNG(width, height, i));
  return frames;
}

// qel_encoder with its standard output redirected by the shell: ">" or ">>" onto `path`.
RunSpec EncoderInto(std::vector<std::string> frames, const std::string& redirect,
                    const std::string& path) {
  RunSpec spec = EncoderSpec(std::move(frames));
  spec.argv = {"/bin/sh", "-c", "exec \"$0\" " + redirect + " \"$1\"", EncoderBinary(), path};
  spec.env.push_back("QEL_FRAME_RATE=30");
  spec.timeout = std::chrono::seconds(60);
  return spec;
}

std::vector<int> DecodeIndices(const std::string& source, std::string input = "") {
  RunResult r = RunTool({"/usr/bin/ffmpeg", "-v", "error", "-i", source, "-vf", "scale=320:240", "-f",
                      "rawvideo", "-pix_fmt", "gray", "-fps_mode", "passthrough", "-"},
                     std::move(input));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return ReadIndices(r.out, 320, 240);
}

// Frame i at round(i / rate) ms: within 0.5 ms of i / rate.
void ExpectExactTimes(const std::vector<std::pair<double, bool>>& packets, int count) {
  ASSERT_EQ(packets.size(), static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    EXPECT_NEAR(packets[i].first * 1000, i * 1000 / kRate, 0.5 + 1e-6) << "frame " << i;
  }
}

TEST(WebMWriterEndToEnd, ARegularFileIsFinishedAndSeekable) {
  ScratchDir scratch;
  const std::string out = scratch.File("out.webm");
  RunResult r = qeltest::Run(EncoderInto(Frames(640, 480, kFrames), ">", out));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err.find("could not be read"), std::string::npos) << r.err;

  RunResult duration = RunTool({"/usr/bin/ffprobe", "-v", "error", "-show_entries", "format=duration",
                             "-of", "csv=p=0", out});
  EXPECT_NEAR(std::stod(duration.out), kFrames / kRate, 1 / kRate) << duration.out;
  EXPECT_EQ(DecodeIndices(out), Range(kFrames));
  const auto packets = Packets(out);
  ExpectExactTimes(packets, kFrames);

  RunResult info = RunTool({"/usr/bin/mkvinfo", "--all", out});
  EXPECT_EQ(info.exit_code, 0) << info.err;
  int keys = 0;
  for (const auto& p : packets) keys += p.second;
  EXPECT_GE(keys, 2);
  EXPECT_EQ(CountOf(info.out, "|+ Cues"), 1) << info.out.substr(0, 3000);
  EXPECT_EQ(CountOf(info.out, "+ Cue point"), keys);
  EXPECT_EQ(CountOf(info.out, "|+ Seek head"), 1);
  EXPECT_EQ(CountOf(info.out, "+ Seek entry"), 3);
  EXPECT_EQ(CountOf(info.out, "+ Segment: size unknown"), 0);
  // The frames' own Colour, converted here: BT.709 matrix, primaries and transfer, video range.
  EXPECT_NE(info.out.find("+ Color matrix coefficients: 1\n"), std::string::npos);
  EXPECT_NE(info.out.find("+ Color range: 1\n"), std::string::npos);
  EXPECT_NE(info.out.find("+ Color transfer: 1\n"), std::string::npos);
  EXPECT_NE(info.out.find("+ Color primaries: 1\n"), std::string::npos);

  RunResult decode = RunTool({"/usr/bin/ffmpeg", "-v", "error", "-i", out, "-f", "null", "-"});
  EXPECT_EQ(decode.exit_code, 0);
  EXPECT_EQ(decode.out + decode.err, "");

  // A browser's <video>: a finite duration, and a seek that lands near 2.5 s on the right frame.
  const qeltest::Playback seek = qeltest::PlayAndSeek(ReadFile(out), "video.webm", 2.5);
  ASSERT_TRUE(seek.done) << seek.page;
  const double seeked = std::strtod(seek.seeked.c_str(), nullptr);
  EXPECT_NEAR(std::strtod(seek.duration.c_str(), nullptr), kFrames / kRate, 1 / kRate);
  EXPECT_NEAR(seeked, 2.5, 100 / kRate);  // within the recorder's key-frame interval
  // The frames are grey, so the shown frame's red levels are its grey levels.
  EXPECT_EQ(ReadIndex(seek.red, seek.width, seek.height),
            static_cast<int>(std::floor((seeked + 0.0005) * kRate)))
      << "seeked to " << seek.seeked;
}

TEST(WebMWriterEndToEnd, APipeGetsALiveStreamWithExactTimestamps) {
  RunSpec spec = EncoderSpec(Frames(640, 480, 60));
  spec.env.push_back("QEL_FRAME_RATE=30");
  RunResult r = qeltest::Run(spec);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(DecodeIndices("-", r.out), Range(60));
  ExpectExactTimes(Packets("-", r.out), 60);
  ScratchDir scratch;  // mkvinfo reads files only
  const std::string copy = scratch.File("piped.webm");
  { std::ofstream(copy, std::ios::binary) << r.out; }
  RunResult info = RunTool({"/usr/bin/mkvinfo", "--all", copy});
  EXPECT_NE(info.out.find("+ Segment: size unknown"), std::string::npos);
  EXPECT_EQ(CountOf(info.out, "Cues"), 0);
  EXPECT_EQ(CountOf(info.out, "Seek head"), 0);
}

// Frames whose left half is transparent, made by ffmpeg as RGBA PNGs.
std::string TransparentLeftHalf(int count) {
  RunResult r = RunTool({"/usr/bin/ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                      "testsrc=size=64x48:rate=30", "-frames:v", std::to_string(count), "-vf",
                      "format=rgba,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='if(lt(X,W/2),0,255)'",
                      "-f", "image2pipe", "-c:v", "png", "-"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

// Every decoded frame's alpha: 0 in the left quarter, 255 in the right quarter (the edge may
// bleed in a lossy alpha layer).
void ExpectAlpha(const std::string& source, const std::string& input, int count) {
  RunResult r = RunTool({"/usr/bin/ffmpeg", "-v", "error", "-c:v", "libvpx-vp9", "-i", source, "-f",
                      "rawvideo", "-pix_fmt", "rgba", "-"},
                     input);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  constexpr int kWidth = 64, kHeight = 48, kFrame = kWidth * kHeight * 4;
  ASSERT_EQ(r.out.size(), static_cast<std::size_t>(count * kFrame));
  for (int f = 0; f < count; ++f) {
    for (int y = 0; y < kHeight; y += 8) {
      const auto alpha = [&](int x) {
        return static_cast<unsigned char>(r.out[f * kFrame + (y * kWidth + x) * 4 + 3]);
      };
      EXPECT_LE(alpha(4), 8) << "frame " << f;
      EXPECT_GE(alpha(kWidth - 5), 247) << "frame " << f;
    }
  }
}

TEST(WebMWriterEndToEnd, TransparencyIsKeptToAFileAndThroughAPipe) {
  const std::string frames = TransparentLeftHalf(20);
  ScratchDir scratch;
  const std::string out = scratch.File("alpha.webm");
  RunResult file = qeltest::Run(EncoderInto({frames}, ">", out));
  ASSERT_EQ(file.exit_code, 0) << file.err;
  ExpectAlpha(out, "", 20);

  RunSpec spec = EncoderSpec({frames});
  spec.env.push_back("QEL_FRAME_RATE=30");
  RunResult pipe = qeltest::Run(spec);
  ASSERT_EQ(pipe.exit_code, 0) << pipe.err;
  ExpectAlpha("-", pipe.out, 20);
}

// Waits until the file at `path` holds `times` copies of `what`, for at most `timeout`.
bool WaitForFileToHold(const std::string& path, const std::string& what, int times,
                       std::chrono::milliseconds timeout) {
  const int fd = inotify_init1(IN_CLOEXEC);
  if (fd < 0) return false;
  const auto deadline = Clock::now() + timeout;
  bool found = false;
  if (inotify_add_watch(fd, path.c_str(), IN_MODIFY) >= 0) {
    while (!(found = CountOf(ReadFile(path), what) >= times) && Clock::now() < deadline) {
      pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (::poll(&ready, 1, static_cast<int>(std::max<long>(left.count(), 1))) > 0) {
        char events[4096];
        (void)!::read(fd, events, sizeof events);
      }
    }
  }
  ::close(fd);
  return found;
}

TEST(WebMWriterEndToEnd, AKillHalfwayLeavesAFileThatPlaysUpToTheLastCluster) {
  ScratchDir scratch;
  const std::string out = scratch.File("killed.webm");
  { std::ofstream create(out); }
  RunSpec spec = EncoderInto({}, ">", out);
  auto child = Child::Start({.argv = spec.argv, .env = spec.env, .unset_env = spec.unset_env});
  ASSERT_TRUE(child) << child.error().message();
  for (const auto& frame : Frames(640, 480, kFrames)) (*child)->Write(frame);
  // Once a second Cluster has begun, the first one is complete.
  const std::string cluster("\x1F\x43\xB6\x75", 4);
  EXPECT_TRUE(WaitForFileToHold(out, cluster, 2, 60s));
  ::kill((*child)->pid(), SIGKILL);
  const ChildExit exit = (*child)->Wait(10s);
  EXPECT_EQ(exit.term_signal, SIGKILL);
  for (const auto& e : spec.env) {
    if (e.starts_with("TMPDIR=")) std::filesystem::remove_all(e.substr(7));
  }

  // Every frame of the Clusters before the last one, which the kill may have cut short.
  const std::string bytes = ReadFile(out);
  const std::size_t last_cluster = bytes.rfind(cluster);
  RunResult positions = RunTool({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v:0",
                              "-show_entries", "packet=pos", "-of", "csv=p=0", out});
  std::size_t complete = 0;
  std::istringstream lines(positions.out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && std::stoull(line) < last_cluster) ++complete;
  }
  EXPECT_TRUE(bytes.find("\x18\x53\x80\x67\x01\xFF\xFF\xFF\xFF\xFF\xFF\xFF") !=
              std::string::npos);  // not finished: a live stream
  const std::vector<int> indices = DecodeIndices(out);
  ASSERT_GE(complete, 1u);
  ASSERT_GE(indices.size(), complete);
  ASSERT_LT(indices.size(), static_cast<std::size_t>(kFrames));
  EXPECT_EQ(indices, Range(static_cast<int>(indices.size())));
  ExpectExactTimes(Packets(out), static_cast<int>(indices.size()));
}

TEST(WebMWriterEndToEnd, AFileAppendedToKeepsItsContentAndGetsALiveStream) {
  ScratchDir scratch;
  const std::string out = scratch.File("appended");
  const std::string earlier = "earlier content\n";
  { std::ofstream(out, std::ios::binary) << earlier; }
  RunResult r = qeltest::Run(EncoderInto(Frames(320, 240, 30), ">>", out));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err.find("could not be read"), std::string::npos) << r.err;
  const std::string bytes = ReadFile(out);
  ASSERT_TRUE(bytes.starts_with(earlier));
  const std::string video = bytes.substr(earlier.size());
  EXPECT_EQ(DecodeIndices("-", video), Range(30));
  const std::string copy = scratch.File("video.webm");
  { std::ofstream(copy, std::ios::binary) << video; }
  RunResult info = RunTool({"/usr/bin/mkvinfo", copy});
  EXPECT_NE(info.out.find("+ Segment: size unknown"), std::string::npos);
}

TEST(WebMWriterEndToEnd, DevNullTakesTheVideoWithoutAnError) {
  RunResult r = qeltest::Run(EncoderInto(Frames(320, 240, 30), ">", "/dev/null"));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err.find("could not be read"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace qeltest
