// Fuzzes the PNG frame stream: any bytes, read in any schedule of piece sizes and ended in any of
// the ways a ByteSource may end, must be cut exactly where a plain cutter over the whole stream
// cuts them (by the chunks, or at signatures where those cannot tell), and the header probe must
// agree with a direct reading of the first 24 bytes of every image and of the raw input.
//
// Input: byte 0 chooses the end (bits 0-1) and the number of piece sizes (bits 2-5); that many
// bytes follow, one piece size each, used in turn; the rest is the stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/signal.h"
#include "encoder/input/png_chunk.h"
#include "encoder/input/png_frame_stream.h"
#include "encoder/input/testing/memory_source.h"

namespace encoder {
namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "png_frame_stream_fuzzer: %s\n", what);
  std::abort();
}

// Fires `gone` when the splitter drops it, which is the last thing its task does.
class WatchedSource final : public testutil::MemorySource {
 public:
  WatchedSource(std::string data, std::vector<std::size_t> schedule, testutil::EndMode end,
                base::Signal gone)
      : MemorySource(std::move(data), std::move(schedule), end), gone_(std::move(gone)) {}
  ~WatchedSource() override { gone_.Close(); }

 private:
  const base::Signal gone_;
};

// Kept equal to the splitter's: how far past a signature inside a chunk that chunk may end and
// still be read to its CRC.
constexpr std::size_t kChunkLookahead = std::size_t{256} << 10;

// The cutter the splitter must match, over the whole stream at once: an image from each signature
// to its IEND chunk when its chunks walk there, each signature inside a chunk judged by that
// chunk's CRC (a signature in a chunk that holds is data), and otherwise to the next signature or
// the end. Nothing before the first signature, nor between an IEND chunk and the next signature,
// is part of an image.
std::vector<std::string_view> referenceCuts(std::string_view stream) {
  const std::size_t none = std::string_view::npos;
  std::vector<std::string_view> images;
  for (std::size_t start = stream.find(kPNGSignature); start != none;) {
    std::size_t end = stream.size();
    std::size_t from = start + 1;  // where the next signature to judge may begin
    for (std::size_t walk = start + kPNGSignature.size();;) {
      const auto size = pngChunkSize(stream.substr(std::min(walk, stream.size())));
      if (!size) {
        end = std::min(stream.find(kPNGSignature, from), stream.size());
        break;
      }
      const std::size_t chunk_end = walk + *size;
      bool cut = false;
      for (std::size_t at = stream.find(kPNGSignature, from); at != none && at < chunk_end;
           at = stream.find(kPNGSignature, at + 1)) {
        if (chunk_end > stream.size() || chunk_end - at > kChunkLookahead ||
            !pngChunkCRCHolds(stream.substr(walk, *size))) {
          end = at;
          cut = true;
          break;
        }
      }
      if (cut || chunk_end > stream.size()) break;
      from = chunk_end;
      const std::string_view chunk = stream.substr(walk, *size);
      walk = chunk_end;
      if (chunk == kIENDChunk) {
        end = chunk_end;
        break;
      }
      if (chunk.substr(4, 4) == "IEND") {
        end = std::min(stream.find(kPNGSignature, from), stream.size());
        break;
      }
    }
    images.push_back(stream.substr(start, end - start));
    start = stream.find(kPNGSignature, end);
  }
  return images;
}

std::uint32_t readBigEndian(std::string_view bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

void checkProbe(std::string_view image) {
  const auto got = getPNGDimensions(image);
  if (image.size() < 24) {
    check(!got && got.error().message() == "png data too short", "probe: short data");
  } else if (image.substr(0, 8) != kPNGSignature) {
    check(!got && got.error().message() == "invalid png magic", "probe: magic");
  } else if (image.substr(12, 4) != "IHDR") {
    check(!got && got.error().message() == "first chunk is not IHDR", "probe: IHDR");
  } else {
    check(got.has_value(), "probe: a valid header was refused");
    check(got->width == readBigEndian(image, 16), "probe: width");
    check(got->height == readBigEndian(image, 20), "probe: height");
  }
}

// Piece sizes are mostly small, so that signatures and images straddle pieces; large ones make
// images span buffers.
std::size_t pieceSize(unsigned char code) {
  return code < 128 ? code : std::size_t{code - 127u} * 512;
}

}  // namespace
}  // namespace encoder

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace encoder;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  checkProbe(input);
  if (input.empty()) return 0;

  const auto control = static_cast<unsigned char>(input[0]);
  const auto end = static_cast<testutil::EndMode>(control & 3);
  const std::size_t count = std::min<std::size_t>((control >> 2) & 15, input.size() - 1);
  std::vector<std::size_t> sizes;
  bool progress = false;
  for (std::size_t i = 0; i < count; ++i) {
    sizes.push_back(pieceSize(static_cast<unsigned char>(input[1 + i])));
    progress = progress || sizes.back() > 0;
  }
  if (!progress) sizes.push_back(kPNGReadSize);  // a schedule of empty pieces only never ends
  const std::string_view stream = input.substr(1 + count);

  base::Signal gone;
  auto images = splitPNGFrames(
      std::make_unique<WatchedSource>(std::string(stream), std::move(sizes), end, gone));
  std::vector<std::string> cuts;
  while (auto image = images->Pop()) cuts.push_back(std::move(*image));
  // The splitter's task is done with the source before the next input.
  gone.Wait();

  const std::vector<std::string_view> expected = referenceCuts(stream);
  check(cuts.size() == expected.size(), "number of images");
  for (std::size_t i = 0; i < cuts.size(); ++i) {
    check(cuts[i] == expected[i], "image bytes");
    checkProbe(cuts[i]);
  }
  return 0;
}
