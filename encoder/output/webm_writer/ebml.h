// EBML primitives for the WebM writer: element IDs and sizes as variable-length integers, the
// header of an element, and the few value encodings the writer produces itself (unsigned
// integers, signed integers, 8-byte floats). Nothing here allocates beyond the output string.
//
//   std::string out;
//   ebml::AppendUint(out, ebml::kTimestamp, 1234);      // E7 82 04 D2
//   auto header = ebml::ReadHeader(bytes);               // nullopt: more bytes needed
#ifndef ENCODER_OUTPUT_WEBM_WRITER_EBML_H_
#define ENCODER_OUTPUT_WEBM_WRITER_EBML_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace encoder::ebml {

// The element IDs the writer reads or writes, with their marker bits, as Matroska names them.
inline constexpr uint32_t kEBML = 0x1A45DFA3;
inline constexpr uint32_t kSegment = 0x18538067;
inline constexpr uint32_t kSeekHead = 0x114D9B74;
inline constexpr uint32_t kSeek = 0x4DBB;
inline constexpr uint32_t kSeekID = 0x53AB;
inline constexpr uint32_t kSeekPosition = 0x53AC;
inline constexpr uint32_t kInfo = 0x1549A966;
inline constexpr uint32_t kTimestampScale = 0x2AD7B1;
inline constexpr uint32_t kDuration = 0x4489;
inline constexpr uint32_t kTracks = 0x1654AE6B;
inline constexpr uint32_t kTrackEntry = 0xAE;
inline constexpr uint32_t kTrackNumber = 0xD7;
inline constexpr uint32_t kTrackType = 0x83;
inline constexpr uint32_t kCodecID = 0x86;
inline constexpr uint32_t kCluster = 0x1F43B675;
inline constexpr uint32_t kTimestamp = 0xE7;
inline constexpr uint32_t kPosition = 0xA7;
inline constexpr uint32_t kPrevSize = 0xAB;
inline constexpr uint32_t kSimpleBlock = 0xA3;
inline constexpr uint32_t kBlockGroup = 0xA0;
inline constexpr uint32_t kBlock = 0xA1;
inline constexpr uint32_t kReferenceBlock = 0xFB;
inline constexpr uint32_t kCues = 0x1C53BB6B;
inline constexpr uint32_t kCuePoint = 0xBB;
inline constexpr uint32_t kCueTime = 0xB3;
inline constexpr uint32_t kCueTrackPositions = 0xB7;
inline constexpr uint32_t kCueTrack = 0xF7;
inline constexpr uint32_t kCueClusterPosition = 0xF1;
inline constexpr uint32_t kVoid = 0xEC;
inline constexpr uint32_t kCRC32 = 0xBF;
// A frame's alpha layer, beside the frame in its BlockGroup, and the track fields that announce it.
inline constexpr uint32_t kBlockAdditions = 0x75A1;
inline constexpr uint32_t kBlockMore = 0xA6;
inline constexpr uint32_t kBlockAddID = 0xEE;
inline constexpr uint32_t kBlockAdditional = 0xA5;
inline constexpr uint32_t kMaxBlockAdditionID = 0x55EE;
inline constexpr uint32_t kAlphaMode = 0x53C0;
// The header and track fields that only a writer of a whole stream (the muxer) writes.
inline constexpr uint32_t kEBMLVersion = 0x4286;
inline constexpr uint32_t kEBMLReadVersion = 0x42F7;
inline constexpr uint32_t kEBMLMaxIDLength = 0x42F2;
inline constexpr uint32_t kEBMLMaxSizeLength = 0x42F3;
inline constexpr uint32_t kDocType = 0x4282;
inline constexpr uint32_t kDocTypeVersion = 0x4287;
inline constexpr uint32_t kDocTypeReadVersion = 0x4285;
inline constexpr uint32_t kMuxingApp = 0x4D80;
inline constexpr uint32_t kWritingApp = 0x5741;
inline constexpr uint32_t kTrackUID = 0x73C5;
inline constexpr uint32_t kFlagLacing = 0x9C;
inline constexpr uint32_t kCodecPrivate = 0x63A2;
inline constexpr uint32_t kCodecName = 0x258688;
inline constexpr uint32_t kDefaultDuration = 0x23E383;
inline constexpr uint32_t kVideo = 0xE0;
inline constexpr uint32_t kPixelWidth = 0xB0;
inline constexpr uint32_t kPixelHeight = 0xBA;
inline constexpr uint32_t kColour = 0x55B0;
inline constexpr uint32_t kMatrixCoefficients = 0x55B1;
inline constexpr uint32_t kRange = 0x55B9;
inline constexpr uint32_t kTransferCharacteristics = 0x55BA;
inline constexpr uint32_t kPrimaries = 0x55BB;

// An unknown size written in 8 bytes: the form a live stream uses and a later patch can replace.
inline constexpr std::size_t kPatchableSizeLength = 8;

struct Header {
  uint32_t id = 0;
  std::size_t id_length = 0;
  std::optional<uint64_t> size;  // nullopt: unknown size (every value bit set)
  std::size_t size_length = 0;
  std::size_t length() const { return id_length + size_length; }
};

// The element header at the start of `bytes`. nullopt when `bytes` ends inside it. Errors: an ID
// longer than 4 bytes or a size longer than 8 (a first byte of zero), or an ID of all value bits
// set or clear (reserved).
base::Result<std::optional<Header>> ReadHeader(std::string_view bytes);

// An unsigned integer of `bytes.size()` (0 to 8) bytes, big-endian.
uint64_t ReadUint(std::string_view bytes);
// A signed integer of `bytes.size()` (1 to 8) bytes, big-endian two's complement.
int64_t ReadInt(std::string_view bytes);
// A variable-length integer at the start of `bytes` without its marker bit, and its length;
// nullopt when `bytes` is too short or the first byte is zero.
std::optional<std::pair<uint64_t, std::size_t>> ReadVarint(std::string_view bytes);

// Appends an element ID as written (its marker bits are part of the value).
void AppendID(std::string& out, uint32_t id);
// Appends a size in at least `min_length` bytes (and at most 8), or the unknown size in
// kPatchableSizeLength bytes when `size` is nullopt.
void AppendSize(std::string& out, std::optional<uint64_t> size, std::size_t min_length = 1);
// The size field of `size` in exactly kPatchableSizeLength bytes.
std::string PatchableSize(uint64_t size);
// Appends a whole element.
void AppendElement(std::string& out, uint32_t id, std::string_view payload);
void AppendUint(std::string& out, uint32_t id, uint64_t value);
// Appends an unsigned integer element whose value always takes 8 bytes, so it can be patched.
void AppendUint8Bytes(std::string& out, uint32_t id, uint64_t value);
void AppendInt(std::string& out, uint32_t id, int64_t value);
void AppendFloat(std::string& out, uint32_t id, double value);  // 8-byte IEEE 754
// Appends a Void element of exactly `length` bytes (at least 2).
void AppendVoid(std::string& out, std::size_t length);

// The body of `whole`, an element whose header is `header`.
inline std::string_view PayloadOf(const Header& header, std::string_view whole) {
  return whole.substr(header.length());
}

// Calls `visit(header, whole_child)`, which returns a base::Status, for each child element in
// `payload`, and stops at the first failure. Errors: the visitor's, or a child that is cut short,
// overruns the payload or has an unknown size.
template <typename Visit>
base::Status ForEachChild(std::string_view payload, Visit&& visit) {
  while (!payload.empty()) {
    auto header = ReadHeader(payload);
    if (!header) return base::Fail(header.error());
    if (!*header || !(*header)->size ||
        *(*header)->size > payload.size() - std::min(payload.size(), (*header)->length())) {
      return base::Fail("a child element runs past its parent");
    }
    const std::size_t length = (*header)->length() + *(*header)->size;
    QEL_RETURN_IF_ERROR(visit(**header, payload.substr(0, length)));
    payload.remove_prefix(length);
  }
  return base::Ok();
}

}  // namespace encoder::ebml

#endif  // ENCODER_OUTPUT_WEBM_WRITER_EBML_H_
