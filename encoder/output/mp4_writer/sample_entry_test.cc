/*
 * Checks SampleEntry byte by byte against boxes written out by hand, for configurations made from
 * codec strings and for descriptions copied through. The bytes helper builds the expected strings,
 * and childBoxes cuts away the fixed part so that a comparison starts at the configuration box. A
 * last test changes a valid track in one respect at a time and expects a refusal.
 */
#include "encoder/output/mp4_writer/sample_entry.h"

#include <gtest/gtest.h>

#include <string>

namespace encoder::mp4 {
namespace {

// Takes int so that letters and values above 127 can stand in one list, and appends one by one so
// that zero bytes are kept, which a C string literal would end at.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// The boxes after the 86 bytes of the visual sample entry's own fields.
std::string childBoxes(const VideoTrack& track) {
  auto entry = SampleEntry(track);
  EXPECT_TRUE(entry) << entry.error().message();
  // A failed or short entry gives an empty string: the test is marked as failed but goes on, and
  // substr cannot throw.
  if (!entry || entry->size() < 86) return {};
  return entry->substr(86);
}

// 19 bytes: 8 of header, 4 for "nclx", three 16-bit values and the range byte.
const std::string kColr601Limited =
    bytes({0, 0, 0, 19, 'c', 'o', 'l', 'r', 'n', 'c', 'l', 'x', 0, 6, 0, 6, 0, 6, 0});

TEST(SampleEntryTest, Vp9ConfigFromCodecStringAndColour) {
  VideoTrack track{.codec = Codec::kVP9,
                   .codec_string = "vp09.00.31.08",
                   .width = 1280,
                   .height = 720,
                   .description = {},
                   .colour = {.matrix = 6, .full_range = 0, .transfer = 6, .primaries = 6}};
  EXPECT_EQ(childBoxes(track),
            bytes({0, 0, 0, 20, 'v', 'p', 'c', 'C', 1, 0, 0, 0, 0, 31, 0x82, 6, 6, 6, 0, 0}) +
                kColr601Limited);
  auto entry = SampleEntry(track);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->substr(4, 4), "vp09");
  // Offset 32 is the 8-byte header and the 24 bytes before the width. 1280 is 0x0500 and 720 is
  // 0x02D0.
  EXPECT_EQ(entry->substr(32, 4), bytes({0x05, 0x00, 0x02, 0xD0}));  // 1280x720
}

TEST(SampleEntryTest, Vp9FullRangeRgbAndSubsamplingField) {
  VideoTrack track{.codec = Codec::kVP9,
                   .codec_string = "vp09.01.10.10.03",
                   .width = 64,
                   .height = 64,
                   .description = {},
                   .colour = {.matrix = 0, .full_range = 1, .transfer = 13, .primaries = 1}};
  // The three colour values differ here, so this pins their order: primaries, transfer, matrix.
  // The packed byte is 10 << 4 | 3 << 1 | 1 = 0xA7.
  EXPECT_EQ(childBoxes(track).substr(0, 20),
            bytes({0, 0, 0, 20, 'v', 'p', 'c', 'C', 1, 0, 0, 0, 1, 10, 0xA7, 1, 13, 0, 0, 0}));
}

TEST(SampleEntryTest, Av1ConfigFromCodecStringWithoutDescription) {
  VideoTrack track{.codec = Codec::kAV1,
                   .codec_string = "av01.0.08M.08",
                   .width = 64,
                   .height = 64,
                   .description = {},
                   .colour = {.matrix = 6, .full_range = 0, .transfer = 6, .primaries = 6}};
  EXPECT_EQ(childBoxes(track),
            bytes({0, 0, 0, 12, 'a', 'v', '1', 'C', 0x81, 0x08, 0x0C, 0}) + kColr601Limited);
  // Profile 2 with 12 bits, the high tier and stated subsampling, so the packed bits differ from
  // the defaults above.
  track.codec_string = "av01.2.19H.12.0.100.01.01.01.0";
  EXPECT_EQ(childBoxes(track).substr(8, 4), bytes({0x81, 0x53, 0xE8, 0}));
}

TEST(SampleEntryTest, DescriptionIsTheConfigurationRecord) {
  std::string avcc = bytes({1, 0x42, 0xC0, 0x1E, 0xFF, 0xE1, 0, 0});
  VideoTrack track{.codec = Codec::kH264,
                   .codec_string = "avc1.42C01E",
                   .width = 64,
                   .height = 64,
                   .description = avcc};
  auto entry = SampleEntry(track);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->substr(4, 4), "avc1");
  EXPECT_EQ(entry->substr(86, 16), bytes({0, 0, 0, 16, 'a', 'v', 'c', 'C'}) + avcc);
  // The codec string is still the H.264 one. That does no harm, since an AV1 track with a
  // description does not have its string parsed.
  track.codec = Codec::kAV1;
  track.description = bytes({0x81, 0, 0x0C, 0});
  EXPECT_EQ(childBoxes(track).substr(0, 12),
            bytes({0, 0, 0, 12, 'a', 'v', '1', 'C', 0x81, 0, 0x0C, 0}));
}

TEST(SampleEntryTest, RefusesWhatMp4CannotTake) {
  VideoTrack good{.codec = Codec::kVP9,
                  .codec_string = "vp09.00.10.08",
                  .width = 64,
                  .height = 64,
                  .description = {}};
  // Shows that the base track is accepted, so a refusal below comes from the one thing changed.
  ASSERT_TRUE(SampleEntry(good));
  for (const char* codec_string :
       {"", "vp09", "vp09.00.10", "vp09.x.10.08", "vp09.00.10.09", "vp8", "vp09.00.10.08.04"}) {
    VideoTrack bad = good;
    bad.codec_string = codec_string;
    EXPECT_FALSE(SampleEntry(bad)) << codec_string;
  }
  // Besides a string that is too short, these break one rule each: tier X, profile 3, level 32,
  // depth 9 and a monochrome flag of 2.
  for (const char* codec_string : {"av01", "av01.0.08X.08", "av01.3.08M.08", "av01.0.32M.08",
                                   "av01.0.08M.09", "av01.0.08M.08.2.110"}) {
    VideoTrack bad = good;
    bad.codec = Codec::kAV1;
    bad.codec_string = codec_string;
    EXPECT_FALSE(SampleEntry(bad)) << codec_string;
  }
  VideoTrack vp8 = good;
  vp8.codec = Codec::kVP8;
  EXPECT_FALSE(SampleEntry(vp8));
  VideoTrack no_size = good;
  no_size.width = 0;
  EXPECT_FALSE(SampleEntry(no_size));
  VideoTrack huge = good;
  // One more than 16 bits can hold.
  huge.height = 65536;
  EXPECT_FALSE(SampleEntry(huge));
}

}  // namespace
}  // namespace encoder::mp4
