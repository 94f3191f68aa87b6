/*
 * Reads the framing of PNG chunks from raw bytes: the size from length and type, and the CRC over
 * type and data. Both functions check that enough bytes are there before they read a field.
 */
#include "encoder/input/png_chunk.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>

namespace encoder {
namespace {

constexpr std::uint32_t kMaxChunkLength = 0x7FFFFFFF;

std::uint32_t bigEndian32(std::string_view bytes) {
  std::uint32_t v = 0;
  // Without the cast, a byte of 0x80 or more could sign-extend and overwrite the higher bytes
  // already read.
  for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<std::uint8_t>(bytes[i]);
  return v;
}

bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

std::optional<std::size_t> pngChunkSize(std::string_view header) {
  if (header.size() < kPNGChunkHeaderSize) return std::nullopt;
  const std::uint32_t length = bigEndian32(header);
  const std::string_view type = header.substr(4, 4);
  if (length > kMaxChunkLength || !std::all_of(type.begin(), type.end(), isLetter))
    return std::nullopt;
  return std::size_t{length} + kPNGChunkOverhead;
}

bool pngChunkCRCHolds(std::string_view chunk) {
  // Also keeps the subtractions below from wrapping round on a short chunk.
  if (chunk.size() < kPNGChunkOverhead) return false;
  // zlib takes lengths as uInt: a chunk's type and data (at most 2^31 + 3 bytes) fit in one call.
  const std::string_view covered = chunk.substr(4, chunk.size() - 8);
  const uLong crc = ::crc32(::crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(covered.data()),
                            static_cast<uInt>(covered.size()));
  return crc == bigEndian32(chunk.substr(chunk.size() - 4));
}

}  // namespace encoder
