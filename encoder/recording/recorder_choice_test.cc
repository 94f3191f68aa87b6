#include "encoder/recording/recorder_choice.h"

#include <gtest/gtest.h>

#include <string>

namespace encoder {
namespace {

// A PNG's start: the signature, IHDR of 1x1 with `colour_type`, then `more` chunks' bytes.
std::string PNGHead(char colour_type, const std::string& more = "") {
  std::string png("\x89PNG\r\n\x1a\n", 8);
  png += std::string("\0\0\0\x0dIHDR\0\0\0\x01\0\0\0\x01\x08", 17);
  png.push_back(colour_type);
  png += std::string("\0\0\0", 3) + "CRC!";
  return png + more;
}

std::string Chunk(const std::string& type, const std::string& data) {
  std::string out(3, '\0');
  out.push_back(static_cast<char>(data.size()));
  return out + type + data + "CRC!";
}

TEST(RecorderChoiceTest, AlphaFromTheColourTypeOrATransparencyChunk) {
  EXPECT_TRUE(imageMayHaveAlpha(PNGHead(6)));   // RGBA
  EXPECT_TRUE(imageMayHaveAlpha(PNGHead(4)));   // grey + alpha
  EXPECT_FALSE(imageMayHaveAlpha(PNGHead(2)));  // RGB
  EXPECT_FALSE(imageMayHaveAlpha(PNGHead(0) + Chunk("IDAT", "xx")));
  EXPECT_TRUE(imageMayHaveAlpha(PNGHead(3, Chunk("PLTE", "abc") + Chunk("tRNS", "\x10"))));
  // A tRNS after the image data is not one.
  EXPECT_FALSE(imageMayHaveAlpha(PNGHead(2, Chunk("IDAT", "xx") + Chunk("tRNS", "\x10"))));
  EXPECT_FALSE(imageMayHaveAlpha("\xFF\xD8\xFF jpeg"));
  EXPECT_FALSE(imageMayHaveAlpha(PNGHead(6).substr(0, 25)));  // cut before the colour type
  // A chunk length that runs past the end stops the walk.
  EXPECT_FALSE(imageMayHaveAlpha(PNGHead(2, std::string("\xFF\xFF\xFF\xFFtEXt", 8))));
}

// What may not fall back to the browser's recorder, named as the user set it; the explicit
// recorder first, since it is what the user asked for by name.
TEST(RecorderChoiceTest, WebCodecsIsNeededByTheRecorderTheQualityOrMp4) {
  EXPECT_EQ(whatNeedsWebCodecs({}), "");
  EXPECT_EQ(whatNeedsWebCodecs({.recorder = Recorder::kMediaRecorder}), "");
  EXPECT_EQ(whatNeedsWebCodecs({.container = Container::kMp4}), "QEL_CONTAINER=mp4");
  EXPECT_EQ(whatNeedsWebCodecs({.quality = 20}), "QEL_QUALITY");
  EXPECT_EQ(whatNeedsWebCodecs({.quality = 20, .container = Container::kMp4}), "QEL_QUALITY");
  EXPECT_EQ(whatNeedsWebCodecs({.recorder = Recorder::kWebCodecs, .container = Container::kMp4}),
            "QEL_RECORDER=webcodecs");
}

}  // namespace
}  // namespace encoder
