// What the frame input reads of a PNG's chunks: whether 8 bytes can open a chunk and how long the
// chunk is, whether a whole chunk's CRC holds, and the one IEND chunk that ends an image. Nothing
// is decoded; the splitter uses this to see where an image ends before the next one begins.
//
//   if (auto size = encoder::pngChunkSize(bytes.substr(at, 8))) next = at + *size;
#ifndef ENCODER_INPUT_PNG_CHUNK_H_
#define ENCODER_INPUT_PNG_CHUNK_H_

#include <cstddef>
#include <optional>
#include <string_view>

namespace encoder {

// Length, type and CRC: what a chunk holds around its data.
inline constexpr std::size_t kPNGChunkHeaderSize = 8;
inline constexpr std::size_t kPNGChunkOverhead = 12;

// The last chunk of every PNG: length 0, "IEND", its CRC.
inline constexpr std::string_view kIENDChunk("\0\0\0\0IEND\xAE\x42\x60\x82", 12);

// Any thread. The whole size of the chunk whose length and type are the first 8 bytes of
// `header`, overhead included; nothing when there are fewer than 8 bytes, the length is above
// 2^31 - 1 or a type byte is not an ASCII letter (the bytes cannot open a chunk).
std::optional<std::size_t> pngChunkSize(std::string_view header);

// Any thread. Whether the last 4 bytes of `chunk` (a whole chunk, at least 12 bytes) are the CRC
// of its type and data.
bool pngChunkCRCHolds(std::string_view chunk);

}  // namespace encoder

#endif  // ENCODER_INPUT_PNG_CHUNK_H_
