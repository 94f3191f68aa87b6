/*
 * Appends big-endian fields and boxes to a string. Wider fields are built from narrower ones, high
 * part first. A Box puts down a zero size when constructed and overwrites it when destroyed, so
 * its contents must be appended to the same string while it is alive.
 */
#include "encoder/output/mp4_writer/box.h"

namespace encoder::mp4 {

void PutU8(std::string& out, uint8_t value) { out.push_back(static_cast<char>(value)); }

void PutU16(std::string& out, uint16_t value) {
  PutU8(out, value >> 8);
  PutU8(out, value & 0xFF);
}

void PutU24(std::string& out, uint32_t value) {
  PutU8(out, (value >> 16) & 0xFF);
  PutU16(out, value & 0xFFFF);
}

void PutU32(std::string& out, uint32_t value) {
  PutU16(out, value >> 16);
  PutU16(out, value & 0xFFFF);
}

void PutU64(std::string& out, uint64_t value) {
  PutU32(out, value >> 32);
  PutU32(out, value & 0xFFFFFFFF);
}

void PutType(std::string& out, std::string_view fourcc) { out.append(fourcc.substr(0, 4)); }

void PutZeros(std::string& out, std::size_t count) { out.append(count, '\0'); }

void SetU32(char* bytes, uint32_t value) {
  for (int i = 3; i >= 0; --i) {
    bytes[i] = static_cast<char>(value & 0xFF);
    value >>= 8;
  }
}

Box::Box(std::string& out, std::string_view fourcc) : out_(out), start_(out.size()) {
  PutU32(out_, 0);
  PutType(out_, fourcc);
}

Box::Box(std::string& out, std::string_view fourcc, uint8_t version, uint32_t flags)
    : Box(out, fourcc) {
  PutU8(out_, version);
  PutU24(out_, flags);
}

// start_ is an offset, not a pointer, because the string may reallocate as it grows. The size
// counts the header too.
Box::~Box() { SetU32(out_.data() + start_, static_cast<uint32_t>(out_.size() - start_)); }

std::string MdatHeader(uint64_t payload) {
  std::string header;
  // The 8 header bytes count towards the limit, so the largest payload with a short header is
  // 0xFFFFFFF7.
  if (payload + 8 <= UINT32_MAX) {
    PutU32(header, static_cast<uint32_t>(payload + 8));
    PutType(header, "mdat");
    return header;
  }
  PutU32(header, 1);  // the size follows the type in 64 bits
  PutType(header, "mdat");
  PutU64(header, payload + 16);
  return header;
}

}  // namespace encoder::mp4
