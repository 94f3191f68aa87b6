/*
 * Turns H.264 Annex B and IVF files into a track description and one chunk per coded frame.
 * LoadRecording picks the parser by codec, then sets what the parsers leave out: size, colour and
 * timestamps, which are counted from the frame index and not taken from the file. The H.264 path
 * splits the stream into NAL units and regroups them into access units; the IVF path follows the
 * length fields and works out the key flag from the frame's own bytes. A stream that a parser
 * refuses comes back with no chunks, though its size and colour are still set.
 */
#include "encoder/output/mp4_writer/test_chunks.h"

#include <cstdint>
#include <string_view>

#include "tests/process.h"

namespace encoder::mp4test {
namespace {

constexpr int kRate = 30;

// Each byte goes through uint8_t first, since a negative char would spread its sign over the
// higher bits. The caller must make sure that four bytes are there from `at`.
uint32_t le32(std::string_view b, std::size_t at) {
  return static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8 |
         static_cast<uint8_t>(b[at + 2]) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24;
}

// Most significant byte first, as avcC lengths are read: 300 becomes 00 00 01 2C.
void putBe32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// The NAL units of an Annex B stream, without their start codes.
std::vector<std::string_view> nalUnits(std::string_view stream) {
  std::vector<std::string_view> units;
  std::size_t start = std::string_view::npos;
  // The sum stays on the left because size() - 3 would wrap round for a stream shorter than three
  // bytes.
  for (std::size_t i = 0; i + 3 <= stream.size();) {
    if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
      // A start code ends the unit before it. Bytes ahead of the first start code belong to no
      // unit and are dropped.
      if (start != std::string_view::npos) {
        std::size_t end = i;
        while (end > start && stream[end - 1] == 0) --end;  // a 4-byte start code's zero
        units.push_back(stream.substr(start, end - start));
      }
      start = i + 3;
      i += 3;
    } else {
      ++i;
    }
  }
  // The last unit has no start code after it, so it runs to the end of the stream.
  if (start != std::string_view::npos && start < stream.size())
    units.push_back(stream.substr(start));
  return units;
}

Recording loadH264(const std::string& stream) {
  Recording r;
  r.track.codec = Codec::kH264;
  r.track.codec_string = "avc1.42C00B";
  std::string sps, pps;
  EncodedChunk au;
  // Stays false until the first delimiter, so units ahead of it are discarded by close(), and a
  // stream without delimiters gives no chunks.
  bool open = false;
  auto close = [&] {
    if (open && !au.data.empty()) r.chunks.push_back(std::move(au));
    au = EncodedChunk{};
  };
  for (std::string_view nal : nalUnits(stream)) {
    int type = nal[0] & 0x1F;
    if (type == 9) {  // access unit delimiter: a new frame
      close();
      open = true;
      continue;
    }
    if (type == 7) {
      sps = nal;
      continue;
    }
    if (type == 8) {
      pps = nal;
      continue;
    }
    if (type == 5) au.key = true;
    putBe32(au.data, static_cast<uint32_t>(nal.size()));
    au.data.append(nal);
  }
  // No delimiter follows the last access unit, so it is handed over here.
  close();
  // Bytes 1 to 3 of the SPS are copied into the avcC record below, so it needs at least four.
  if (sps.size() < 4) return {};
  std::string& avcc = r.track.description;
  avcc.push_back(1);
  avcc.append(sps.substr(1, 3));            // profile, compatibility, level
  avcc.push_back(static_cast<char>(0xFF));  // 4-byte lengths
  avcc.push_back(static_cast<char>(0xE1));  // one SPS
  avcc.push_back(static_cast<char>(sps.size() >> 8));
  avcc.push_back(static_cast<char>(sps.size() & 0xFF));
  avcc += sps;
  avcc.push_back(1);
  avcc.push_back(static_cast<char>(pps.size() >> 8));
  avcc.push_back(static_cast<char>(pps.size() & 0xFF));
  avcc += pps;
  return r;
}

// For 0x82 the profile is 0, and bits 3 and 2 are both clear, so it is a key frame; 0x86 has bit 2
// set and is not. Profile 3 has one more bit ahead of these, which moves both down by one.
bool vp9Key(std::string_view frame) {
  if (frame.empty()) return false;
  uint8_t b = static_cast<uint8_t>(frame[0]);
  // frame_marker (2), profile low and high bits, [reserved for profile 3], show_existing_frame,
  // frame_type (0: key).
  int profile = (b >> 5 & 1) | (b >> 4 & 1) << 1;
  int show_existing = profile == 3 ? 2 : 3;  // the bit of show_existing_frame
  if (b >> show_existing & 1) return false;
  return (b >> (show_existing - 1) & 1) == 0;
}

bool av1Key(std::string_view frame) {
  // OBUs with size fields: header, optional extension, leb128 size.
  std::size_t at = 0;
  while (at < frame.size()) {
    uint8_t header = static_cast<uint8_t>(frame[at]);
    int type = header >> 3 & 0xF;
    if (type == 1) return true;  // sequence header
    at += 1 + ((header >> 2) & 1);
    uint64_t size = 0;
    for (int shift = 0; at < frame.size(); shift += 7) {
      uint8_t byte = static_cast<uint8_t>(frame[at++]);
      // Seven bits a byte, lowest first: 96 01 gives 22 + (1 << 7) = 150.
      size |= static_cast<uint64_t>(byte & 0x7F) << shift;
      if (!(byte & 0x80)) break;
    }
    at += size;
  }
  return false;
}

Recording loadIvf(const std::string& file, Codec codec) {
  Recording r;
  r.track.codec = codec;
  r.track.codec_string = codec == Codec::kVP9 ? "vp09.00.10.08" : "av01.0.04M.08";
  if (file.size() < 32 || file.compare(0, 4, "DKIF") != 0) return {};
  // The header length is the upper half of this word: bytes 00 00 20 00 read as 0x00200000, which
  // gives 32.
  std::size_t at = le32(file, 4) >> 16;  // header length
  while (at + 12 <= file.size()) {
    uint32_t size = le32(file, at);
    at += 12;
    // A last frame cut short is left out, and the whole frames before it are kept.
    if (at + size > file.size()) break;
    EncodedChunk chunk;
    chunk.data = file.substr(at, size);
    chunk.key = codec == Codec::kVP9 ? vp9Key(chunk.data) : av1Key(chunk.data);
    r.chunks.push_back(std::move(chunk));
    at += size;
  }
  return r;
}

}  // namespace

Recording LoadRecording(Codec codec, Fixture fixture) {
  const std::string dir =
      std::string(QEL_MP4_TESTDATA) + (fixture == Fixture::kGreyIndexed ? "/grey_" : "/");
  Recording r = codec == Codec::kH264  ? loadH264(qeltest::ReadFile(dir + "h264.264"))
                : codec == Codec::kVP9 ? loadIvf(qeltest::ReadFile(dir + "vp9.ivf"), codec)
                                       : loadIvf(qeltest::ReadFile(dir + "av1.ivf"), codec);
  r.track.width = fixture == Fixture::kGreyIndexed ? 64 : 128;
  r.track.height = fixture == Fixture::kGreyIndexed ? 64 : 72;
  // ffmpeg's default conversion: BT.601 matrix, limited range.
  r.track.colour = {.matrix = 6, .full_range = 0, .transfer = 6, .primaries = 6};
  for (std::size_t i = 0; i < r.chunks.size(); ++i) {
    // Multiplying before dividing keeps rounding from adding up: frame 1 is at 33333 and frame 30
    // at exactly 1000000.
    r.chunks[i].timestamp_us = static_cast<int64_t>(i) * 1'000'000 / kRate;
  }
  return r;
}

}  // namespace encoder::mp4test
