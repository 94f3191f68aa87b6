// Stage input, the lowest of the encoder's: standard input's bytes, the PNG images cut from them
// and the frame record each becomes. It includes only base/, nothing of the stages above.
//
// The frame input: cuts a stream of PNG images written back to back into single images, and reads
// an image's width and height from its header. An image begins at a PNG signature and ends at its
// IEND chunk, found by walking its chunks (so that it is handed on as soon as it is complete),
// or, where the walk cannot tell, at the next signature. Images are not decoded.
//
//   auto images = encoder::splitPNGFrames(encoder::NewStdinSource());
//   while (auto image = images->Pop()) {
//     auto size = encoder::getPNGDimensions(*image);
//     if (size) Use(std::move(*image), size->width, size->height);
//   }
#ifndef ENCODER_INPUT_PNG_FRAME_STREAM_H_
#define ENCODER_INPUT_PNG_FRAME_STREAM_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/queue.h"
#include "encoder/input/byte_source.h"
#include "encoder/input/png_signature.h"

namespace encoder {

inline constexpr std::size_t kImageQueueCapacity = 5;
inline constexpr std::size_t kPNGReadSize = 65536;

// One image per element, from its signature up to its IEND chunk, the next signature or the end
// of input.
using ImageQueue = base::Queue<std::string>;

// Any thread. Starts the splitter task on `source` and returns its queue (capacity 5) at once. The
// task reads the source to its end (a read error counts as the end), hands on every image as soon
// as its end is read, the last one even when truncated (after a stop only when it ends with the
// IEND chunk), drops bytes before the first signature and between an IEND chunk and the next
// signature, and closes the queue. A signature inside a chunk whose CRC holds does not cut. It
// cannot be stopped: if nobody takes images it waits for room for as long as the process lives,
// so it runs detached and owns the source.
std::shared_ptr<ImageQueue> splitPNGFrames(std::unique_ptr<ByteSource> source);

struct PNGDimensions {
  std::int64_t width = 0;   // unsigned 32-bit in the header
  std::int64_t height = 0;  // unsigned 32-bit in the header
};

// Any thread. Reads width and height from the first 24 bytes of `image`. Errors, tested in this
// order: "png data too short", "invalid png magic", "first chunk is not IHDR". Nothing else (chunk
// length, CRC, zero or oversized dimensions) is examined.
base::Result<PNGDimensions> getPNGDimensions(std::string_view image);

}  // namespace encoder

#endif  // ENCODER_INPUT_PNG_FRAME_STREAM_H_
