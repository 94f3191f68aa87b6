/*
 * Builds the sample entry as a byte string, with boxes nested by the scope of Box objects that
 * append to the same string. SampleEntry checks the picture size, picks the box type, writes the
 * fixed fields, then passes the string to the configuration writer for the codec and adds the
 * colour box last. AV1 without a description and VP9 get their configuration from the
 * dot-separated codec string, which is checked field by field before its numbers are packed into
 * bits. An error drops the whole string, so a half-written box does not reach the caller.
 */
#include "encoder/output/mp4_writer/sample_entry.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <vector>

#include "encoder/output/mp4_writer/box.h"

namespace encoder::mp4 {
namespace {

// The dot-separated fields of a codec string after its four-character code.
std::vector<std::string_view> codecFields(std::string_view codec_string) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (start <= codec_string.size()) {
    std::size_t dot = codec_string.find('.', start);
    if (dot == std::string_view::npos) dot = codec_string.size();
    fields.push_back(codec_string.substr(start, dot - start));
    start = dot + 1;
  }
  return fields;
}

std::optional<int> decimal(std::string_view text) {
  int value = 0;
  // Three characters cannot overflow an int. The number must also use up the whole field, so "08"
  // gives 8 and "08x" gives nothing.
  if (text.empty() || text.size() > 3) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

base::Error badCodecString(std::string_view codec_string) {
  return base::Error("codec string \"" + std::string(codec_string) + "\" does not parse");
}

void putColr(std::string& out, const ColourInfo& colour) {
  Box colr(out, "colr");
  PutType(out, "nclx");
  PutU16(out, static_cast<uint16_t>(colour.primaries));
  PutU16(out, static_cast<uint16_t>(colour.transfer));
  PutU16(out, static_cast<uint16_t>(colour.matrix));
  // Full range is the top bit; the other seven are reserved.
  PutU8(out, colour.full_range ? 0x80 : 0x00);
}

base::Status putAvcC(std::string& out, const VideoTrack& track) {
  // configurationVersion 1, then profile, compatibility, level and the length size.
  if (track.description.size() < 7 || track.description[0] != 1) {
    return base::Fail("H.264 needs the coder's avcC description (avc format)");
  }
  Box avcc(out, "avcC");
  out.append(track.description);
  return base::Ok();
}

base::Status putAv1C(std::string& out, const VideoTrack& track) {
  Box av1c(out, "av1C");
  if (!track.description.empty()) {
    out.append(track.description);
    return base::Ok();
  }
  // av01.P.LLT.DD[.M.CCC.cp.tc.mc.F]
  std::vector<std::string_view> f = codecFields(track.codec_string);
  if (f.size() < 4 || f[0] != "av01" || f[2].size() != 3)
    return base::Fail(badCodecString(track.codec_string));
  std::optional<int> profile = decimal(f[1]);
  std::optional<int> level = decimal(f[2].substr(0, 2));
  char tier = f[2][2];
  std::optional<int> depth = decimal(f[3]);
  // The limits keep the numbers within their bits: five for the level, three for the profile.
  if (!profile || *profile > 2 || !level || *level > 31 || (tier != 'M' && tier != 'H') || !depth ||
      (*depth != 8 && *depth != 10 && *depth != 12)) {
    return base::Fail(badCodecString(track.codec_string));
  }
  int monochrome = 0;
  // The default subsampling of each profile: 4:2:0, 4:4:4, 4:2:2.
  int sub_x = *profile == 1 ? 0 : 1;
  int sub_y = *profile == 0 ? 1 : 0;
  int position = 0;
  // These two fields replace the defaults. The colour fields after them are not read, since
  // putColr writes the track's colour.
  if (f.size() >= 6) {
    std::optional<int> mono = decimal(f[4]);
    if (!mono || *mono > 1 || f[5].size() != 3)
      return base::Fail(badCodecString(track.codec_string));
    monochrome = *mono;
    sub_x = f[5][0] == '1';
    sub_y = f[5][1] == '1';
    position = f[5][2] - '0';
    if (position < 0 || position > 3) return base::Fail(badCodecString(track.codec_string));
  }
  PutU8(out, 0x81);  // marker and version 1
  PutU8(out, static_cast<uint8_t>((*profile << 5) | *level));
  // For "av01.2.19H.12.0.100" the byte before is 2 << 5 | 19 = 0x53, and this one is 0x80 for tier
  // H, 0x40 and 0x20 for 12 bits and 0x08 for sub_x, together 0xE8.
  PutU8(out, static_cast<uint8_t>((tier == 'H') << 7 | (*depth > 8) << 6 | (*depth == 12) << 5 |
                                  monochrome << 4 | sub_x << 3 | sub_y << 2 | position));
  PutU8(out, 0);  // no initial presentation delay
  return base::Ok();
}

base::Status putVpcC(std::string& out, const VideoTrack& track) {
  // vp09.PP.LL.DD[.CC.cp.tc.mc.FF]: colour comes from the track, which knows the conversion.
  std::vector<std::string_view> f = codecFields(track.codec_string);
  if (f.size() < 4 || f[0] != "vp09") return base::Fail(badCodecString(track.codec_string));
  std::optional<int> profile = decimal(f[1]);
  std::optional<int> level = decimal(f[2]);
  std::optional<int> depth = decimal(f[3]);
  // Without the field, chroma is 1, a form of 4:2:0.
  std::optional<int> chroma = f.size() >= 5 ? decimal(f[4]) : std::optional<int>(1);
  if (!profile || *profile > 3 || !level || *level > 255 || !depth ||
      (*depth != 8 && *depth != 10 && *depth != 12) || !chroma || *chroma > 3) {
    return base::Fail(badCodecString(track.codec_string));
  }
  Box vpcc(out, "vpcC", 1, 0);
  PutU8(out, static_cast<uint8_t>(*profile));
  PutU8(out, static_cast<uint8_t>(*level));
  // Depth 8, chroma 1 and limited range give 0x80 | 0x02 = 0x82.
  PutU8(out, static_cast<uint8_t>(*depth << 4 | *chroma << 1 | (track.colour.full_range ? 1 : 0)));
  PutU8(out, static_cast<uint8_t>(track.colour.primaries));
  PutU8(out, static_cast<uint8_t>(track.colour.transfer));
  PutU8(out, static_cast<uint8_t>(track.colour.matrix));
  PutU16(out, 0);  // no codec initialisation data
  return base::Ok();
}

}  // namespace

base::Result<std::string> SampleEntry(const VideoTrack& track) {
  // Width and height are stored in 16 bits each, so 65536 would be written as 0.
  if (track.width < 1 || track.width > 65535 || track.height < 1 || track.height > 65535) {
    return base::Fail("picture size " + std::to_string(track.width) + "x" +
                      std::to_string(track.height) + " out of MP4's range");
  }
  std::string_view type;
  switch (track.codec) {
    case Codec::kH264:
      type = "avc1";
      break;
    case Codec::kAV1:
      type = "av01";
      break;
    case Codec::kVP9:
      type = "vp09";
      break;
    case Codec::kVP8:
      return base::Fail("VP8 is not written to MP4");
  }
  std::string out;
  {
    // The inner block ends this Box before out is returned, so its size covers the children too.
    // The fixed fields take 78 bytes, which with the 8-byte header puts the first child at 86.
    Box entry(out, type);
    PutZeros(out, 6);   // reserved
    PutU16(out, 1);     // data_reference_index
    PutZeros(out, 16);  // pre_defined and reserved
    PutU16(out, static_cast<uint16_t>(track.width));
    PutU16(out, static_cast<uint16_t>(track.height));
    // 16.16 fixed point: 0x48 is 72.
    PutU32(out, 0x00480000);  // 72 dpi, both ways
    PutU32(out, 0x00480000);
    PutU32(out, 0);       // reserved
    PutU16(out, 1);       // frame_count
    PutZeros(out, 32);    // compressorname, empty
    PutU16(out, 0x0018);  // depth
    PutU16(out, 0xFFFF);  // pre_defined = -1
    base::Status config = track.codec == Codec::kH264  ? putAvcC(out, track)
                          : track.codec == Codec::kAV1 ? putAv1C(out, track)
                                                       : putVpcC(out, track);
    if (!config) return base::Fail(std::move(config).error());
    putColr(out, track.colour);
  }
  return out;
}

std::string_view CodecBrand(Codec codec) {
  switch (codec) {
    case Codec::kH264:
      return "avc1";
    case Codec::kAV1:
      return "av01";
    case Codec::kVP9:
    case Codec::kVP8:
      break;
  }
  return {};
}

}  // namespace encoder::mp4
