/*
 * Steps through the OBUs of an AV1 chunk, either to build an av1C record or to drop leading
 * temporal delimiters. Both public functions advance with readObu, which checks an OBU's bounds
 * and returns views into the caller's bytes. For the record, the first sequence header's payload
 * goes to readSequenceHeader, which pulls bits through a BitReader in bitstream order and keeps a
 * few as SequenceFacts to be packed.
 */
#include "encoder/output/av1/av1_config.h"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace encoder {
namespace {

constexpr int kSequenceHeader = 1;
constexpr int kTemporalDelimiter = 2;
constexpr int kFrame = 6;
constexpr int kFrameHeader = 3;

// `payload` is valid only as long as the bytes given to readObu. A parsed OBU has a `length` of at
// least 2, so loops that advance by it move on.
struct Obu {
  int type = 0;
  std::size_t length = 0;  // header and payload
  std::string_view payload;
};

// The OBU at the start of `bytes`; nullopt when it has no size field or runs past `bytes`.
std::optional<Obu> readObu(std::string_view bytes) {
  if (bytes.empty()) return std::nullopt;
  // From the top: a forbidden bit, four bits of type, the extension flag, the size flag and a
  // reserved bit. 0x0A is type 1 with a size and no extension.
  const auto header = static_cast<uint8_t>(bytes[0]);
  const bool extension = (header & 0x04) != 0;
  const bool has_size = (header & 0x02) != 0;
  if ((header & 0x80) != 0 || !has_size) return std::nullopt;
  std::size_t at = extension ? 2 : 1;
  uint64_t size = 0;
  // The size is LEB128, lowest seven bits first, the top bit meaning that more follow: 0x0D is 13,
  // 0x80 0x01 is 128. Eight bytes give at most 56 bits, so the shift stays within 64.
  for (int i = 0;; ++i) {
    if (i == 8 || at >= bytes.size()) return std::nullopt;
    const auto byte = static_cast<uint8_t>(bytes[at++]);
    size |= uint64_t{byte & 0x7Fu} << (7 * i);
    if ((byte & 0x80) == 0) break;
  }
  // `at` is at most bytes.size() here, so the subtraction cannot wrap.
  if (size > bytes.size() - at) return std::nullopt;
  return Obu{.type = (header >> 3) & 0x0F,
             .length = at + static_cast<std::size_t>(size),
             .payload = bytes.substr(at, static_cast<std::size_t>(size))};
}

// Reads the sequence header's fields most significant bit first; past the end it fails once
// and for all, so a cut-short header is found by one check at the end.
class BitReader {
 public:
  explicit BitReader(std::string_view bytes) : bytes_(bytes) {}
  uint32_t Read(int bits) {
    uint32_t value = 0;
    for (int i = 0; i < bits; ++i) {
      // `at_` stays put on failure, so each later read of one bit or more fails too and returns 0.
      if (at_ >= 8 * bytes_.size()) {
        failed_ = true;
        return 0;
      }
      const auto byte = static_cast<uint8_t>(bytes_[at_ / 8]);
      value = (value << 1) | ((byte >> (7 - at_ % 8)) & 1u);
      ++at_;
    }
    return value;
  }
  bool Flag() { return Read(1) != 0; }
  // The variable-length code of the timing info: leading zeros, then that many bits.
  void SkipUvlc() {
    // The bits 00100 are two zeros, the closing one, then two value bits. Past the end Flag gives
    // false and sets `failed_`, which ends the loop. With 32 or more zeros no value bits follow.
    int zeros = 0;
    while (!failed_ && !Flag()) ++zeros;
    if (zeros < 32) Read(zeros);
  }
  bool failed() const { return failed_; }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
  bool failed_ = false;
};

// The defaults stand for fields the header leaves out; profile 0, for one, codes no subsampling
// and is 4:2:0 unless it is sRGB.
struct SequenceFacts {
  uint32_t profile = 0;
  uint32_t level = 0;
  uint32_t tier = 0;
  bool high_bitdepth = false;
  bool twelve_bit = false;
  bool monochrome = false;
  uint32_t subsampling_x = 1;
  uint32_t subsampling_y = 1;
  uint32_t chroma_sample_position = 0;
};

// The fields of a sequence header that av1C repeats, read through the ones before them.
base::Result<SequenceFacts> readSequenceHeader(std::string_view payload) {
  // Where a field starts depends on those before it, so unused fields must still be read at their
  // exact widths; one bit too many or too few shifts everything after it.
  BitReader r(payload);
  SequenceFacts facts;
  facts.profile = r.Read(3);
  r.Read(1);  // still_picture
  const bool reduced_still_picture_header = r.Flag();
  if (reduced_still_picture_header) {
    facts.level = r.Read(5);
  } else {
    bool decoder_model_info = false;
    uint32_t buffer_delay_length = 0;
    if (r.Flag()) {                // timing_info_present_flag
      r.Read(32);                  // num_units_in_display_tick
      r.Read(32);                  // time_scale
      if (r.Flag()) r.SkipUvlc();  // equal_picture_interval: num_ticks_per_picture_minus_1
      decoder_model_info = r.Flag();
      if (decoder_model_info) {
        buffer_delay_length = r.Read(5) + 1;
        r.Read(32);  // num_units_in_decoding_tick
        r.Read(5);   // buffer_removal_time_length_minus_1
        r.Read(5);   // frame_presentation_time_length_minus_1
      }
    }
    const bool initial_display_delay = r.Flag();
    const uint32_t operating_points = r.Read(5) + 1;
    // Only the first operating point's level and tier go into the record; the others are read to
    // reach the fields behind them.
    for (uint32_t i = 0; i < operating_points && !r.failed(); ++i) {
      r.Read(12);  // operating_point_idc
      const uint32_t level = r.Read(5);
      const uint32_t tier = level > 7 ? r.Read(1) : 0;
      if (i == 0) {
        facts.level = level;
        facts.tier = tier;
      }
      if (decoder_model_info && r.Flag()) {
        r.Read(static_cast<int>(buffer_delay_length));  // decoder_buffer_delay
        r.Read(static_cast<int>(buffer_delay_length));  // encoder_buffer_delay
        r.Read(1);                                      // low_delay_mode_flag
      }
      if (initial_display_delay && r.Flag()) r.Read(4);
    }
  }
  const int width_bits = static_cast<int>(r.Read(4)) + 1;
  const int height_bits = static_cast<int>(r.Read(4)) + 1;
  r.Read(width_bits);                               // max_frame_width_minus_1
  r.Read(height_bits);                              // max_frame_height_minus_1
  if (!reduced_still_picture_header && r.Flag()) {  // frame_id_numbers_present_flag
    r.Read(4);                                      // delta_frame_id_length_minus_2
    r.Read(3);                                      // additional_frame_id_length_minus_1
  }
  r.Read(3);  // use_128x128_superblock, enable_filter_intra, enable_intra_edge_filter
  if (!reduced_still_picture_header) {
    r.Read(4);  // interintra and masked compound, warped motion, dual filter
    const bool order_hint = r.Flag();
    if (order_hint) r.Read(2);  // enable_jnt_comp, enable_ref_frame_mvs
    // seq_choose_screen_content_tools, else seq_force_screen_content_tools.
    const bool screen_content_tools = r.Flag() ? true : r.Flag();
    if (screen_content_tools && !r.Flag()) r.Read(1);  // seq_force_integer_mv
    if (order_hint) r.Read(3);                         // order_hint_bits_minus_1
  }
  r.Read(3);  // enable_superres, enable_cdef, enable_restoration
  // color_config
  facts.high_bitdepth = r.Flag();
  if (facts.profile == 2 && facts.high_bitdepth) facts.twelve_bit = r.Flag();
  facts.monochrome = facts.profile == 1 ? false : r.Flag();
  uint32_t primaries = 2, transfer = 2, matrix = 2;  // unspecified
  if (r.Flag()) {                                    // color_description_present_flag
    primaries = r.Read(8);
    transfer = r.Read(8);
    matrix = r.Read(8);
  }
  if (facts.monochrome) {
    r.Read(1);  // color_range
  } else if (primaries == 1 && transfer == 13 && matrix == 0) {
    facts.subsampling_x = facts.subsampling_y = 0;  // sRGB: 4:4:4, full range implied
  } else {
    r.Read(1);  // color_range
    if (facts.profile == 1) {
      facts.subsampling_x = facts.subsampling_y = 0;
    } else if (facts.profile == 2) {
      // At 12 bits the subsampling is coded: 1 1 is 4:2:0, 1 0 is 4:2:2, and a single 0 is 4:4:4
      // with no second bit. At lower depths profile 2 is 4:2:2, and nothing is read.
      facts.subsampling_x = facts.twelve_bit ? r.Read(1) : 1;
      facts.subsampling_y = facts.twelve_bit && facts.subsampling_x ? r.Read(1) : 0;
    }
    if (facts.subsampling_x && facts.subsampling_y) facts.chroma_sample_position = r.Read(2);
  }
  if (r.failed()) return base::Fail("the sequence header is cut short");
  return facts;
}

}  // namespace

base::Result<std::string> Av1ConfigRecord(std::string_view chunk) {
  while (!chunk.empty()) {
    const auto obu = readObu(chunk);
    if (!obu) return base::Fail("an OBU runs past the chunk or has no size");
    // A sequence header after the first frame does not count; OBUs of other types, such as
    // temporal delimiters, are stepped over.
    if (obu->type == kFrame || obu->type == kFrameHeader) break;
    if (obu->type == kSequenceHeader) {
      auto facts = readSequenceHeader(obu->payload);
      if (!facts) return base::Fail(facts.error());
      std::string record;
      record.push_back(static_cast<char>(0x81));  // marker, version 1
      // Profile was read as three bits and level as five, so they cannot overlap: profile 2 at
      // level 9 gives 0x49.
      record.push_back(static_cast<char>((facts->profile << 5) | facts->level));
      // High tier, 12 bits and 4:2:0 with chroma position 1 give 0xED.
      record.push_back(static_cast<char>((facts->tier << 7) | (facts->high_bitdepth << 6) |
                                         (facts->twelve_bit << 5) | (facts->monochrome << 4) |
                                         (facts->subsampling_x << 3) | (facts->subsampling_y << 2) |
                                         facts->chroma_sample_position));
      record.push_back('\0');  // no initial presentation delay
      record.append(chunk.substr(0, obu->length));
      return record;
    }
    chunk.remove_prefix(obu->length);
  }
  return base::Fail("no sequence header before the first frame");
}

std::string_view WithoutTemporalDelimiters(std::string_view chunk) {
  std::string_view rest = chunk;
  // Ends at the first OBU that is no delimiter or cannot be read, as when nothing is left. 12 00
  // 12 00 0A 00 12 00 becomes 0A 00 12 00: the later delimiter stays.
  while (true) {
    const auto obu = readObu(rest);
    if (!obu || obu->type != kTemporalDelimiter) return rest;
    rest.remove_prefix(obu->length);
  }
}

}  // namespace encoder
