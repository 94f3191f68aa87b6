// ISO-BMFF boxes written into a string: big-endian fields, and boxes whose 32-bit size is filled
// in when they are closed, so that nested boxes can be written front to back in one pass.
//
//   std::string out;
//   mp4::Box moov(out, "moov");
//   {
//     mp4::Box mvhd(out, "mvhd", /*version=*/0, /*flags=*/0);
//     mp4::PutU32(out, 1000);
//   }  // mvhd's size is written here
#ifndef ENCODER_OUTPUT_MP4_WRITER_BOX_H_
#define ENCODER_OUTPUT_MP4_WRITER_BOX_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace encoder::mp4 {

void PutU8(std::string& out, uint8_t value);
void PutU16(std::string& out, uint16_t value);
void PutU24(std::string& out, uint32_t value);
void PutU32(std::string& out, uint32_t value);
void PutU64(std::string& out, uint64_t value);
// A four-character code such as "moov"; `fourcc` must be 4 bytes.
void PutType(std::string& out, std::string_view fourcc);
// `count` zero bytes.
void PutZeros(std::string& out, std::size_t count);

// Big-endian 32-bit value at `bytes` (4 bytes must be there).
void SetU32(char* bytes, uint32_t value);

// A box open in `out` from construction until destruction, when its size is written. A box
// larger than 4 GiB is not supported here: only mdat gets that large, and it is written apart.
class Box {
 public:
  Box(std::string& out, std::string_view fourcc);
  // A full box: the header is followed by version and 24-bit flags.
  Box(std::string& out, std::string_view fourcc, uint8_t version, uint32_t flags);
  ~Box();
  Box(const Box&) = delete;
  Box& operator=(const Box&) = delete;

 private:
  std::string& out_;
  std::size_t start_;
};

// The header of an mdat holding `payload` bytes: 8 bytes, or 16 with a 64-bit size when the box
// would not fit 32 bits.
std::string MdatHeader(uint64_t payload);

}  // namespace encoder::mp4

#endif  // ENCODER_OUTPUT_MP4_WRITER_BOX_H_
