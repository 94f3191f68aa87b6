// Test frames that carry their own number: the index is drawn as large black and white bars that
// survive lossy video coding and scaling, so a decoded video can be checked frame by frame for
// loss, duplication and order. Frames are real PNG files (8-bit grey, made with zlib).
//
//   std::string png = qeltest::IndexedPNG(320, 240, 17);
//   ... encode, decode to raw grey frames ...
//   EXPECT_EQ(qeltest::ReadIndex(frame_bytes, 320, 240), 17);
#ifndef TESTS_INDEXED_FRAMES_H_
#define TESTS_INDEXED_FRAMES_H_

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qeltest {

// Largest index a frame can carry.
inline constexpr int kMaxIndex = (1 << 12) - 1;

// A PNG of `width` x `height` (each at least 24) showing `index` (0..kMaxIndex): twelve vertical
// bars, most significant bit first, each white over black for a one and black over white for a
// zero. With `noise`, a fine pseudo-random texture is laid over the bars to make the frame costly
// to encode (and the PNG large) without changing what ReadIndex reads.
std::string IndexedPNG(int width, int height, int index, bool noise = false);

// The index shown by one decoded frame of 8-bit grey pixels (row after row), or -1 when the bars
// cannot be read.
int ReadIndex(std::string_view gray, int width, int height);

// Frame indices as read from a video. A vector that prints as runs ("150 frames: 0-74, 76-149"),
// so that a failed comparison shows where frames went missing or repeat, not only the first 32.
struct Indices : std::vector<int> {
  using std::vector<int>::vector;
};
void PrintTo(const Indices& indices, std::ostream* os);

// The indices of the frames in `gray`, a run of width x height frames of 8-bit grey pixels.
Indices ReadIndices(std::string_view gray, int width, int height);

// The index of every frame of the WebM video `webm`, in order, decoded by ffmpeg at `width` x
// `height` with none dropped or repeated for timing. The frames are renumbered on the way out, so
// that two frames within one millisecond (or ffmpeg's guess of a coarser time base) do not collide.
// What ffmpeg says on standard error goes to `error` when given ("status N: ..." when it failed);
// otherwise a failure is a test failure.
Indices DecodeIndices(const std::string& webm, int width, int height,
                      std::string* error = nullptr);

// The indices first, first + 1, ... of `count` frames, as a video of them must hold.
std::vector<int> Range(int count);
std::vector<int> Range(int first, int count);

// Each frame's presentation time in seconds, and whether it is a key frame, in decoding order, as
// ffprobe reads them. `source` is a path, or "-" with the bytes in `input`.
std::vector<std::pair<double, bool>> Packets(const std::string& source, std::string input = "");

// Test expectations: the WebM video `webm` holds frames 0 … frames - 1 of width x height, in
// order, frame i at exactly round(i * 1000 / rate) ms.
void ExpectEveryFrameAtItsTime(const std::string& webm, int width, int height, int frames,
                               double rate);

}  // namespace qeltest

#endif  // TESTS_INDEXED_FRAMES_H_
