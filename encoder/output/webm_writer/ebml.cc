/*
 * Converts between EBML's byte forms and plain integers, in both directions. On the reading side,
 * ReadHeader takes the ID with its marker bits and the size without them, and tells input that may
 * still be completed from input that cannot be. On the writing side, the Append functions add to
 * the end of the caller's string, ID first, then size, then value, with the shortest width picked
 * by the length helpers unless a fixed or minimum width is wanted. No state is kept between calls.
 */
#include "encoder/output/webm_writer/ebml.h"

#include <bit>
#include <cstring>

namespace encoder::ebml {
namespace {

// Bytes of a varint whose first byte is `first`; 0 for a zero first byte.
std::size_t varintLength(uint8_t first) {
  // The leading zero bits give the length: 0x80 and above is 1 byte, 0x40 to 0x7F is 2, and 0x01
  // is 8.
  return first == 0 ? 0 : static_cast<std::size_t>(std::countl_zero(first)) + 1;
}

// Bytes needed for `value` as a size (its all-ones pattern is reserved for "unknown").
std::size_t sizeLength(uint64_t value) {
  // 126 fits in one byte, but 127 would be the all-ones pattern and takes two. Eight bytes is the
  // ceiling, so the value must stay below 2^56 - 1.
  std::size_t length = 1;
  while (length < 8 && value >= (uint64_t{1} << (7 * length)) - 1) ++length;
  return length;
}

void appendBigEndian(std::string& out, uint64_t value, std::size_t length) {
  for (std::size_t i = length; i-- > 0;) out.push_back(static_cast<char>(value >> (8 * i)));
}

std::size_t uintLength(uint64_t value) {
  std::size_t length = 1;
  while (length < 8 && (value >> (8 * length)) != 0) ++length;
  return length;
}

}  // namespace

base::Result<std::optional<Header>> ReadHeader(std::string_view bytes) {
  if (bytes.empty()) return std::nullopt;
  Header header;
  header.id_length = varintLength(static_cast<uint8_t>(bytes[0]));
  if (header.id_length == 0 || header.id_length > 4) return base::Fail("element ID too long");
  if (bytes.size() < header.id_length) return std::nullopt;
  header.id = static_cast<uint32_t>(ReadUint(bytes.substr(0, header.id_length)));
  const uint64_t id_bits = header.id & ~(uint32_t{0x80} << (8 * (header.id_length - 1)));
  const uint64_t all_ones = (uint64_t{1} << (7 * header.id_length)) - 1;
  if (id_bits == 0 || id_bits == all_ones) return base::Fail("reserved element ID");
  auto size = ReadVarint(bytes.substr(header.id_length));
  if (!size) {
    // ReadVarint gives nullopt both for a short input and for a zero first byte. The latter is an
    // error here, as more bytes would not help.
    if (bytes.size() > header.id_length && bytes[header.id_length] == 0) {
      return base::Fail("element size too long");
    }
    return std::nullopt;
  }
  header.size_length = size->second;
  // With every value bit set, as in FF or 01 followed by seven FF bytes, `size` stays empty to
  // mean unknown.
  if (size->first != (uint64_t{1} << (7 * size->second)) - 1) header.size = size->first;
  return header;
}

uint64_t ReadUint(std::string_view bytes) {
  uint64_t value = 0;
  for (char c : bytes) value = (value << 8) | static_cast<uint8_t>(c);
  return value;
}

int64_t ReadInt(std::string_view bytes) {
  if (bytes.empty()) return 0;
  const uint64_t raw = ReadUint(bytes);
  // Moves the value's sign bit to the top, so the arithmetic shift back copies it down: the byte
  // DE becomes -34. Empty input has returned already, as it would need a shift by 64.
  const unsigned shift = 64 - 8 * static_cast<unsigned>(bytes.size());
  return static_cast<int64_t>(raw << shift) >> shift;
}

std::optional<std::pair<uint64_t, std::size_t>> ReadVarint(std::string_view bytes) {
  if (bytes.empty()) return std::nullopt;
  const std::size_t length = varintLength(static_cast<uint8_t>(bytes[0]));
  if (length == 0 || bytes.size() < length) return std::nullopt;
  // The mask clears the marker bit: 40 7F has length 2, its first byte becomes 0, and the value is
  // 127.
  uint64_t value = static_cast<uint8_t>(bytes[0]) & (0xFF >> length);
  for (std::size_t i = 1; i < length; ++i) value = (value << 8) | static_cast<uint8_t>(bytes[i]);
  return std::pair{value, length};
}

void AppendID(std::string& out, uint32_t id) {
  appendBigEndian(out, id, id >= 0x1000000 ? 4 : id >= 0x10000 ? 3 : id >= 0x100 ? 2 : 1);
}

void AppendSize(std::string& out, std::optional<uint64_t> size, std::size_t min_length) {
  if (!size) {
    // The marker for eight bytes, followed by all value bits set.
    out.push_back(0x01);
    out.append(kPatchableSizeLength - 1, static_cast<char>(0xFF));
    return;
  }
  std::size_t length = std::max(sizeLength(*size), std::min<std::size_t>(min_length, 8));
  // The marker bit sits just above the value bits, so 5 is 85 in one byte and 40 05 in two.
  appendBigEndian(out, *size | (uint64_t{1} << (7 * length)), length);
}

std::string PatchableSize(uint64_t size) {
  std::string out;
  AppendSize(out, size, kPatchableSizeLength);
  return out;
}

void AppendElement(std::string& out, uint32_t id, std::string_view payload) {
  AppendID(out, id);
  AppendSize(out, payload.size());
  out.append(payload);
}

void AppendUint(std::string& out, uint32_t id, uint64_t value) {
  AppendID(out, id);
  // Zero still takes one byte.
  const std::size_t length = uintLength(value);
  AppendSize(out, length);
  appendBigEndian(out, value, length);
}

void AppendUint8Bytes(std::string& out, uint32_t id, uint64_t value) {
  AppendID(out, id);
  AppendSize(out, 8);
  appendBigEndian(out, value, 8);
}

void AppendInt(std::string& out, uint32_t id, int64_t value) {
  std::size_t length = 1;
  while (length < 8) {
    const int64_t low = -(int64_t{1} << (8 * length - 1));
    // Stops at the first width whose signed range holds the value: 200 needs two bytes, 00 C8,
    // because C8 alone would read back as -56.
    if (value >= low && value < -low) break;
    ++length;
  }
  AppendID(out, id);
  AppendSize(out, length);
  appendBigEndian(out, static_cast<uint64_t>(value), length);
}

void AppendFloat(std::string& out, uint32_t id, double value) {
  AppendID(out, id);
  AppendSize(out, 8);
  appendBigEndian(out, std::bit_cast<uint64_t>(value), 8);
}

void AppendVoid(std::string& out, std::size_t length) {
  // One size byte up to a 126-byte payload, else eight.
  const std::size_t size_length = length <= 128 ? 1 : 8;
  AppendID(out, kVoid);
  // A `length` below 2 would wrap around in this subtraction.
  AppendSize(out, length - 1 - size_length, size_length);
  out.append(length - 1 - size_length, '\0');
}

}  // namespace encoder::ebml
