/*
 * Draws frame numbers into grey PNG images and reads them back from encoded video, so a lost,
 * repeated or swapped frame shows as a wrong list of numbers. A number becomes twelve vertical
 * bars, highest bit at the left, each split into a white and a black half whose order gives the
 * bit. ReadIndex undoes IndexedPNG by comparing the halves, after DecodeIndices has had ffmpeg
 * turn the video into raw grey frames. Packets reads timestamps without decoding, and
 * ExpectEveryFrameAtItsTime checks both numbers and times.
 */
#include "tests/indexed_frames.h"

#include <zlib.h>

#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "tests/process.h"

namespace qeltest {
namespace {

// Indices 0 to 4095 are distinct; higher bits are not drawn, so 4096 would read back as 0.
constexpr int kBits = 12;

void AppendBigEndian32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

// The length counts the data alone, while the CRC covers type and data. `start` is an offset
// because the appends may move the buffer; the pointer is taken after them.
void AppendChunk(std::string& png, const char* type, const std::string& data) {
  AppendBigEndian32(png, static_cast<std::uint32_t>(data.size()));
  const std::size_t start = png.size();
  png.append(type, 4);
  png.append(data);
  const auto* bytes = reinterpret_cast<const Bytef*>(png.data() + start);
  AppendBigEndian32(png, static_cast<std::uint32_t>(crc32(0, bytes, png.size() - start)));
}

// Pixel of bar `bit` for column x: bars are equal shares of the width.
int BarOf(int x, int width) { return x * kBits / width; }

}  // namespace

std::string IndexedPNG(int width, int height, int index, bool noise) {
  // Seeding from the index gives a noisy frame the same pixels on every run.
  std::mt19937 random(static_cast<unsigned>(index) * 2654435761u + 1);
  // Without noise every row of a half is the same, so each half's row is made once and copied:
  // test binaries built with sanitizers make hundreds of large frames.
  auto row = [&](bool top) {
    std::string line(static_cast<std::size_t>(width) + 1, '\0');  // filter type: none
    for (int x = 0; x < width; ++x) {
      const int bar = BarOf(x, width);
      // At width 320, x = 100 falls in bar 100 * 12 / 320 = 3, which shows bit 8.
      const bool one = (index >> (kBits - 1 - bar)) & 1;
      int v = (one == top) ? 255 : 0;
      // Noise keeps to 0-47 and 208-255, so the halves stay at least 161 apart before coding, well
      // over ReadIndex's limit of 96.
      if (noise)
        v = v == 255 ? 255 - static_cast<int>(random() % 48) : static_cast<int>(random() % 48);
      line[static_cast<std::size_t>(x) + 1] = static_cast<char>(v);
    }
    return line;
  };
  std::string raw;
  raw.reserve(static_cast<std::size_t>(height) * (width + 1));
  const std::string top_row = noise ? std::string() : row(true);
  const std::string bottom_row = noise ? std::string() : row(false);
  for (int y = 0; y < height; ++y) {
    const bool top = y < height / 2;
    if (noise) {
      raw.append(row(top));
    } else {
      raw.append(top ? top_row : bottom_row);
    }
  }
  uLongf size = compressBound(raw.size());
  std::string idat(size, '\0');
  compress2(reinterpret_cast<Bytef*>(idat.data()), &size,
            reinterpret_cast<const Bytef*>(raw.data()), raw.size(), 6);
  // compress2 has replaced the worst-case size with the real one; the unused tail must not enter
  // the chunk.
  idat.resize(size);

  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  AppendBigEndian32(ihdr, width);
  AppendBigEndian32(ihdr, height);
  ihdr.append("\x08\x00\x00\x00\x00", 5);  // 8 bits, grey, deflate, no filter, no interlace
  AppendChunk(png, "IHDR", ihdr);
  AppendChunk(png, "IDAT", idat);
  AppendChunk(png, "IEND", "");
  return png;
}

int ReadIndex(std::string_view gray, int width, int height) {
  // Mean of the middle of each half bar, away from edges that coding blurs.
  auto mean = [&](int bar, bool top) {
    const int x0 = bar * width / kBits, x1 = (bar + 1) * width / kBits;
    const int y0 = top ? 0 : height / 2, y1 = top ? height / 2 : height;
    // For width 320, bar 3 spans 80 to 106 and is sampled from 86 up to 100.
    const int xa = x0 + (x1 - x0) / 4, xb = x1 - (x1 - x0) / 4;
    const int ya = y0 + (y1 - y0) / 4, yb = y1 - (y1 - y0) / 4;
    long sum = 0, n = 0;
    for (int y = ya; y < yb; ++y) {
      for (int x = xa; x < xb; ++x) {
        sum += static_cast<unsigned char>(gray[static_cast<std::size_t>(y) * width + x]);
        ++n;
      }
    }
    // No pixels, as with a width under 12, gives 0 for both halves, so the frame counts as
    // unreadable.
    return n > 0 ? sum / n : 0;
  };
  int index = 0;
  for (int bar = 0; bar < kBits; ++bar) {
    const long top = mean(bar, true), bottom = mean(bar, false);
    // Halves this close mean a blurred or mixed picture: -1 rather than a guessed number.
    if (std::abs(top - bottom) < 96) return -1;
    index = index * 2 + (top > bottom ? 1 : 0);
  }
  return index;
}

// Runs are folded: 0, 1, 2, 5, 7, 8 prints as "6 frames: 0-2, 5, 7-8".
void PrintTo(const Indices& indices, std::ostream* os) {
  *os << indices.size() << " frames:";
  for (std::size_t at = 0; at < indices.size();) {
    std::size_t end = at + 1;
    while (end < indices.size() && indices[end] == indices[end - 1] + 1) ++end;
    *os << (at == 0 ? " " : ", ") << indices[at];
    if (end - at > 1) *os << "-" << indices[end - 1];
    at = end;
  }
}

// An incomplete frame at the end is ignored. Both dimensions must be positive, or the loop would
// not advance.
Indices ReadIndices(std::string_view gray, int width, int height) {
  const std::size_t frame = static_cast<std::size_t>(width) * height;
  Indices indices;
  for (std::size_t at = 0; at + frame <= gray.size(); at += frame) {
    indices.push_back(ReadIndex(gray.substr(at, frame), width, height));
  }
  return indices;
}

// With `error` null a failed ffmpeg fails the test; otherwise the caller gets the text and
// decides. Frames decoded before a failure are returned either way.
Indices DecodeIndices(const std::string& webm, int width, int height, std::string* error) {
  // Renumbering by arrival, with passthrough below, keeps ffmpeg from dropping or repeating frames
  // to suit the source's timestamps. Scaling is harmless because bars are shares of the width.
  const std::string filters = "setpts=N,scale=" + std::to_string(width) + ":" + std::to_string(height);
  RunSpec spec;
  spec.argv = {"/usr/bin/ffmpeg", "-v",         "error",          "-i",       "-",
               "-vf",             filters,      "-enc_time_base", "1:1000",   "-fps_mode",
               "passthrough",     "-f",         "rawvideo",       "-pix_fmt", "gray",
               "-"};
  spec.input = {webm};
  RunResult r = Run(spec);
  if (error != nullptr) {
    *error = r.exit_code == 0 ? r.err : "status " + std::to_string(r.exit_code) + ": " + r.err;
  } else {
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
  return ReadIndices(r.out, width, height);
}

std::vector<int> Range(int count) { return Range(0, count); }

std::vector<int> Range(int first, int count) {
  std::vector<int> v;
  for (int i = first; i < first + count; ++i) v.push_back(i);
  return v;
}

std::vector<std::pair<double, bool>> Packets(const std::string& source, std::string input) {
  RunResult r = RunTool({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v:0",
                         "-show_entries", "packet=pts_time,flags", "-of", "csv=p=0", source},
                        std::move(input));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::pair<double, bool>> packets;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    const auto comma = line.find(',');
    // A line "0.033000,K__" becomes 0.033 and true, K marking a key frame.
    packets.emplace_back(std::stod(line.substr(0, comma)),
                         line.find('K', comma) != std::string::npos);
  }
  return packets;
}

void ExpectEveryFrameAtItsTime(const std::string& webm, int width, int height, int frames,
                               double rate) {
  EXPECT_EQ(DecodeIndices(webm, width, height), Range(frames));
  const auto packets = Packets("-", webm);
  ASSERT_EQ(packets.size(), static_cast<std::size_t>(frames));
  for (int i = 0; i < frames; ++i) {
    // Allows for timestamps rounded to whole milliseconds: at 30 per second frame 1 belongs at
    // 33.333 and may be stored as 33.
    EXPECT_NEAR(packets[i].first * 1000, i * 1000 / rate, 0.5 + 1e-6) << "frame " << i;
  }
}

}  // namespace qeltest
