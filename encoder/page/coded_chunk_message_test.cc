/*
 * Checks what the message reader accepts and refuses, and the text that the functions of
 * codec_script.h produce for the page. The reader's tests pass literal JSON and look at the
 * resulting fields, with a table of payloads that must each give an error. The script's tests
 * mostly compare whole strings, so member order and the spelling of numbers count as well as the
 * values.
 */
#include "encoder/page/coded_chunk_message.h"

#include <gtest/gtest.h>

#include <string>

#include "encoder/page/codec_script.h"

namespace encoder {
namespace {

TEST(CodedChunkMessageTest, ReadsEachKindOfMessage) {
  auto config = parseCodedChunkMessage(
      R"({"config":{"codec":"av01.0.08M.08","description":"gQgMAA==",)"
      R"("colorSpace":{"primaries":"bt709","transfer":"iec61966-2-1","matrix":"rgb",)"
      R"("fullRange":true}}})");
  ASSERT_TRUE(config) << config.error().message();
  ASSERT_TRUE(config->config);
  EXPECT_EQ(config->config->codec, "av01.0.08M.08");
  // The length is given because the last byte is zero: built from the literal alone, the string
  // would stop after three bytes.
  EXPECT_EQ(config->config->description, std::string("\x81\x08\x0C\x00", 4));
  ASSERT_TRUE(config->config->colour);
  // The names become numeric code points: rgb is matrix 0, iec61966-2-1 is transfer 13 and bt709
  // is primaries 1.
  EXPECT_EQ(config->config->colour->matrix, 0);
  EXPECT_EQ(config->config->colour->transfer, 13);
  EXPECT_EQ(config->config->colour->primaries, 1);
  EXPECT_EQ(config->config->colour->full_range, 1);
  EXPECT_FALSE(config->chunk);

  auto chunk = parseCodedChunkMessage(R"({"chunk":"a2V5","timestamp":33333,"key":true})");
  ASSERT_TRUE(chunk) << chunk.error().message();
  ASSERT_TRUE(chunk->chunk);
  EXPECT_EQ(chunk->chunk->data, "key");
  EXPECT_EQ(chunk->chunk->timestamp_us, 33333);
  EXPECT_TRUE(chunk->chunk->key);
  EXPECT_FALSE(chunk->chunk->alpha);
  EXPECT_FALSE(chunk->done);

  auto transparent =
      parseCodedChunkMessage(R"({"chunk":"a2V5","timestamp":0,"key":true,"alpha":"YWxwaGE="})");
  ASSERT_TRUE(transparent) << transparent.error().message();
  ASSERT_TRUE(transparent->chunk);
  EXPECT_EQ(transparent->chunk->data, "key");
  EXPECT_EQ(transparent->chunk->alpha, "alpha");

  // The unknown member "other" must not make the message an error.
  auto warning = parseCodedChunkMessage(R"({"warning":"frame 3: gone","other":[1,2]})");
  ASSERT_TRUE(warning);
  EXPECT_EQ(warning->warning, "frame 3: gone");
  auto failure = parseCodedChunkMessage(R"({"failure":"the coder failed"})");
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->failure, "the coder failed");
  auto done = parseCodedChunkMessage(R"({"done":true})");
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->done);
}

class CodedChunkMessageBadTest : public testing::TestWithParam<const char*> {};

TEST_P(CodedChunkMessageBadTest, IsAnErrorNeverAGuess) {
  EXPECT_FALSE(parseCodedChunkMessage(GetParam())) << GetParam();
}

// Each payload breaks one rule: text that does not parse, a top level that is not an object, a
// missing, fractional or quoted timestamp, a member of the wrong type, bad base64, or an empty
// alpha. The key and alpha cases carry a valid chunk and timestamp, since those are read first and
// would otherwise fail in their place.
INSTANTIATE_TEST_SUITE_P(
    Table, CodedChunkMessageBadTest,
    testing::Values("", "null", "[1]", "{\"chunk\":\"a2V5\"", R"({"chunk":"a2V5"})",
                    R"({"chunk":"not base64!","timestamp":0})",
                    R"({"chunk":"a2V5","timestamp":1.5})", R"({"chunk":"a2V5","timestamp":"0"})",
                    R"({"chunk":"a2V5","timestamp":0,"key":1})", R"({"chunk":7,"timestamp":0})",
                    R"({"config":"vp9"})", R"({"config":{"description":"%%"}})",
                    R"({"done":"yes"})", R"({"chunk":"a2V5","timestamp":0,"alpha":7})",
                    R"({"chunk":"a2V5","timestamp":0,"alpha":"%%"})",
                    R"({"chunk":"a2V5","timestamp":0,"alpha":""})"));

// Sets only the fields these tests vary; the rest keep the defaults of EncoderOptions.
EncoderOptions Options(std::optional<double> frame_rate, Codec codec,
                       std::optional<std::int64_t> quality,
                       std::optional<double> keyframe_interval = std::nullopt) {
  EncoderOptions options;
  options.frame_rate = frame_rate;
  options.codec = codec;
  options.quality = quality;
  options.keyframe_interval = keyframe_interval;
  return options;
}

// The lowest level from 4.0 whose frame size, longest side and macroblock rate hold the video.
TEST(CodecScriptTest, H264LevelFitsTheSizeAndRate) {
  // The last two hex digits are the level times ten: 28 is 40, so level 4.0, and 3E is 62, so 6.2.
  // No frame rate is given here.
  EXPECT_EQ(avcCodecString(320, 240, std::nullopt), "avc1.42E028");
  // 1920x1080 is 120 x 68 = 8160 macroblocks, just within 4.0's 8192. At 30 frames a second that
  // makes 244800, under its 245760; at 60 the rate doubles and needs 4.2.
  EXPECT_EQ(avcCodecString(1920, 1080, 30), "avc1.42E028");
  EXPECT_EQ(avcCodecString(1920, 1080, 60), "avc1.42E02A");
  EXPECT_EQ(avcCodecString(2560, 1440, 30), "avc1.42E032");
  EXPECT_EQ(avcCodecString(3840, 2160, 30), "avc1.42E033");
  EXPECT_EQ(avcCodecString(3840, 2160, 60), "avc1.42E034");
  EXPECT_EQ(avcCodecString(7680, 4320, 30), "avc1.42E03C");
  // A long thin frame: few macroblocks, but a side past 4.0's sqrt(8 x 8192) = 256 of them.
  EXPECT_EQ(avcCodecString(4112, 64, 30), "avc1.42E02A");
  EXPECT_EQ(avcCodecString(16384, 16384, 30), "avc1.42E03E");  // past every level: the highest
}

TEST(CodecScriptTest, ConfigurationOptionsAndKeyFrames) {
  EXPECT_EQ(videoEncoderConfigJSON({}, 1280, 720),
            R"({"codec":"vp09.00.10.08","width":1280,"height":720,"bitrate":5000000})");
  // With a quality set, the bitrate gives way to the quantizer mode. The value 20 is not in this
  // text; encodeOptionsJSON carries the quantizer, under the codec's name. 3E1 is the number 30.
  EXPECT_EQ(videoEncoderConfigJSON(Options(30, Codec::kAV1, 20), 64, 48),
            R"({"codec":"av01.0.08M.08","width":64,"height":48,"bitrateMode":"quantizer",)"
            R"("framerate":3E1})");
  EXPECT_EQ(videoEncoderConfigJSON({.codec = Codec::kH264, .video_bitrate = 1000000}, 640, 480),
            R"({"codec":"avc1.42E028","width":640,"height":480,"avc":{"format":"avc"},)"
            R"("bitrate":1000000})");
  EXPECT_EQ(encodeOptionsJSON({}), "{}");
  EXPECT_EQ(encodeOptionsJSON(Options(std::nullopt, Codec::kVP9, 30)),
            R"({"vp9":{"quantizer":30}})");
  EXPECT_EQ(encodeOptionsJSON(Options(std::nullopt, Codec::kAV1, 5)), R"({"av1":{"quantizer":5}})");
  // With a frame rate the interval becomes a count of frames: 30 x 0.2 = 6. With no interval
  // given, 150 frames at 30 a second amount to 5 seconds.
  EXPECT_EQ(keyFramesJSON(Options(30, Codec::kVP9, std::nullopt, 0.2)), R"({"frames":6})");
  EXPECT_EQ(keyFramesJSON(Options(30, Codec::kVP9, std::nullopt)), R"({"frames":150})");
  // Without a frame rate there is nothing to count by, so the 2 seconds are given in microseconds.
  EXPECT_EQ(keyFramesJSON(Options(std::nullopt, Codec::kVP9, std::nullopt, 2)),
            R"({"us":2000000})");
  // 1000 x 0.0001 is a tenth of a frame; the count does not go below 1.
  EXPECT_EQ(keyFramesJSON(Options(1000, Codec::kVP9, std::nullopt, 0.0001)), R"({"frames":1})");
}

TEST(CodecScriptTest, RendersEveryPlaceholder) {
  std::string out;
  ASSERT_TRUE(renderCodecScript({.BindingName = "sendWebMChunk",
                                 .EncoderConfig = "{\"codec\":\"vp8\"}",
                                 .EncodeOptions = "{}",
                                 .KeyFrames = "{\"frames\":6}"},
                                out));
  // None of the values passed in contains a double brace, so one found here could only come from a
  // placeholder left unfilled.
  EXPECT_EQ(out.find("{{"), std::string::npos);
  EXPECT_NE(out.find("window['sendWebMChunk']"), std::string::npos);
  EXPECT_NE(out.find("const keyFrames = {\"frames\":6};"), std::string::npos);
}

}  // namespace
}  // namespace encoder
