#include "encoder/output/av1/av1_config.h"

#include <gtest/gtest.h>

#include <string>

#include "encoder/output/webm_muxer/recorded_chunks.h"

namespace encoder {
namespace {

// The browser's AV1 key frame: a temporal delimiter, the sequence header, then the frame.
std::string recordedKeyFrame() { return testing_support::LoadRecorded("av1").chunks.at(0).data; }

constexpr std::string_view kSequenceHeaderObu{
    "\x0A\x0D\x00\x00\x00\x03\xB4\xFF\x70\x06\x88\x08\x68\x0C\x20", 15};

TEST(Av1ConfigRecord, FromTheRecordedKeyFrame) {
  const std::string key_frame = recordedKeyFrame();
  ASSERT_EQ(key_frame.substr(2, kSequenceHeaderObu.size()), kSequenceHeaderObu);
  auto record = Av1ConfigRecord(key_frame);
  ASSERT_TRUE(record) << record.error().message();
  // What ffmpeg's Matroska muxer writes for the same stream.
  EXPECT_EQ(*record, std::string("\x81\x00\x0C\x00", 4) + std::string(kSequenceHeaderObu));
}

// A sequence header with the fields av1C repeats set apart from the common case: profile 2 at
// 12 bits, 4:2:0 with chroma sample position 1, level 9 at the high tier, behind timing info
// with a decoder model and two operating points.
TEST(Av1ConfigRecord, ReadsThroughTheOptionalFields) {
  std::string bits;
  auto put = [&](uint64_t value, int count) {
    for (int i = count - 1; i >= 0; --i) bits.push_back(((value >> i) & 1) ? '1' : '0');
  };
  put(2, 3);                                    // seq_profile
  put(0, 1);                                    // still_picture
  put(0, 1);                                    // reduced_still_picture_header
  put(1, 1);                                    // timing_info_present_flag
  put(1, 32), put(30, 32);                      // num_units_in_display_tick, time_scale
  put(1, 1), put(0b00100, 5);                   // equal_picture_interval, uvlc 3
  put(1, 1);                                    // decoder_model_info_present_flag
  put(9, 5), put(1, 32), put(3, 5), put(3, 5);  // buffer delay length 10, ...
  put(1, 1);                                    // initial_display_delay_present_flag
  put(1, 5);                                    // operating_points_cnt_minus_1
  for (int op = 0; op < 2; ++op) {
    put(0, 12);                                    // operating_point_idc
    put(op == 0 ? 9 : 4, 5);                       // seq_level_idx
    if (op == 0) put(1, 1);                        // seq_tier (level > 7)
    put(1, 1), put(5, 10), put(6, 10), put(0, 1);  // decoder model for this op
    put(1, 1), put(2, 4);                          // initial display delay for this op
  }
  put(7, 4), put(7, 4), put(159, 8), put(119, 8);  // frame size bits and maxima
  put(1, 1), put(3, 4), put(2, 3);                 // frame_id_numbers_present_flag and lengths
  put(0, 3);                                       // superblock, filter intra, intra edge
  put(0, 4), put(1, 1), put(0, 2);  // compound tools, enable_order_hint, jnt comp, ref mvs
  put(0, 1), put(1, 1);             // seq_choose_screen_content_tools 0, force 1
  put(0, 1), put(1, 1);             // seq_choose_integer_mv 0, force 1
  put(6, 3);                        // order_hint_bits_minus_1
  put(0, 3);                        // superres, cdef, restoration
  put(1, 1), put(1, 1), put(0, 1);  // high_bitdepth, twelve_bit, mono_chrome
  put(1, 1), put(1, 8), put(1, 8), put(1, 8);  // colour description: BT.709
  put(0, 1);                                   // color_range
  put(1, 1), put(1, 1);                        // subsampling_x, subsampling_y
  put(1, 2);                                   // chroma_sample_position
  put(0, 1), put(1, 1);                        // separate_uv_delta_q, film_grain_params_present
  while (bits.size() % 8 != 0) bits.push_back('0');
  std::string payload;
  for (std::size_t i = 0; i < bits.size(); i += 8) {
    payload.push_back(static_cast<char>(std::stoi(bits.substr(i, 8), nullptr, 2)));
  }
  ASSERT_LT(payload.size(), 128u);
  const std::string obu = std::string("\x0A") + static_cast<char>(payload.size()) + payload;
  auto record = Av1ConfigRecord(obu + "\x32\x01\x00");  // then a frame OBU
  ASSERT_TRUE(record) << record.error().message();
  EXPECT_EQ(record->substr(0, 4), std::string("\x81\x49\xED\x00", 4));
  EXPECT_EQ(record->substr(4), obu);

  // Every shorter payload is refused, never read past.
  for (std::size_t size = 0; size + 1 < payload.size(); ++size) {
    const std::string cut = std::string("\x0A") + static_cast<char>(size) + payload.substr(0, size);
    EXPECT_FALSE(Av1ConfigRecord(cut)) << size;
  }
}

struct Refused {
  const char* name;
  std::string chunk;
  const char* message;
};

class Av1ConfigRecordRefuses : public testing::TestWithParam<Refused> {};

INSTANTIATE_TEST_SUITE_P(
    All, Av1ConfigRecordRefuses,
    testing::Values(Refused{"Empty", "", "no sequence header before the first frame"},
                    Refused{"FrameFirst", std::string("\x12\x00\x32\x01\x00\x0A\x01\x00", 8),
                            "no sequence header before the first frame"},
                    Refused{"ObuPastTheEnd", std::string("\x12\x00\x0A\x0D\x00", 5),
                            "an OBU runs past the chunk or has no size"},
                    Refused{"ObuWithoutSize", std::string("\x08\x00", 2),
                            "an OBU runs past the chunk or has no size"},
                    Refused{"CutShort", std::string("\x0A\x02\x00\x00", 4),
                            "the sequence header is cut short"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(Av1ConfigRecordRefuses, WithAReason) {
  auto record = Av1ConfigRecord(GetParam().chunk);
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error().message(), GetParam().message);
}

TEST(WithoutTemporalDelimiters, DropsOnlyLeadingDelimiters) {
  EXPECT_EQ(WithoutTemporalDelimiters(std::string("\x12\x00\x12\x00\x0A\x00\x12\x00", 8)),
            std::string("\x0A\x00\x12\x00", 4));
  EXPECT_EQ(WithoutTemporalDelimiters(std::string("\x0A\x00", 2)), std::string("\x0A\x00", 2));
  // Not in the low-overhead format: kept as it is.
  EXPECT_EQ(WithoutTemporalDelimiters(std::string("\x10\x00", 2)), std::string("\x10\x00", 2));
  EXPECT_EQ(WithoutTemporalDelimiters(std::string("\x12\x05\x00", 3)),
            std::string("\x12\x05\x00", 3));
  const std::string key_frame = recordedKeyFrame();
  EXPECT_EQ(WithoutTemporalDelimiters(key_frame), key_frame.substr(2));
}

}  // namespace
}  // namespace encoder
