#include "encoder/output/track/video_track.h"

#include <algorithm>
#include <cstdio>

#include "encoder/output/av1/av1_config.h"

namespace encoder {
namespace {

struct Vp9LevelLimits {
  int level;
  double max_sample_rate;  // luma samples a second
  std::int64_t max_picture_size;
  std::int64_t max_dimension;
};

// The VP9 levels table: the bounds of each level that a picture size and rate meet.
constexpr Vp9LevelLimits kVp9Levels[] = {
    {10, 829440, 36864, 512},
    {11, 2764800, 73728, 768},
    {20, 4608000, 122880, 960},
    {21, 9216000, 245760, 1344},
    {30, 20736000, 552960, 2048},
    {31, 36864000, 983040, 2752},
    {40, 83558400, 2228224, 4160},
    {41, 160432128, 2228224, 4160},
    {50, 311951360, 8912896, 8384},
    {51, 588251136, 8912896, 8384},
    {52, 1176502272, 8912896, 8384},
    {60, 1176502272, 35651584, 16832},
    {61, 2353004544.0, 35651584, 16832},
    {62, 4706009088.0, 35651584, 16832},
};

// VP9's codec string with its level field (the third) set to `level`, or as it was when it is
// not "vp09.PP.LL...".
std::string withVp9Level(const std::string& codec_string, int level) {
  if (!codec_string.starts_with("vp09.")) return codec_string;
  const std::size_t start = codec_string.find('.', 5);
  if (start == std::string::npos) return codec_string;
  const std::size_t end = std::min(codec_string.find('.', start + 1), codec_string.size());
  char field[8];
  std::snprintf(field, sizeof field, "%02d", level);
  return codec_string.substr(0, start + 1) + field + codec_string.substr(end);
}

// avcC with its profile, compatibility and level bytes (1 to 3) from its first SPS, whose NAL
// header is followed by the same three (an emulation prevention byte cannot fall among them:
// profile_idc and level_idc are never 0).
void avcLevelsFromSps(std::string& avcc) {
  // configurationVersion, 3 bytes, lengthSizeMinusOne, numOfSequenceParameterSets, then the first
  // SPS's 16-bit length and the SPS itself.
  if (avcc.size() < 8 || avcc[0] != 1 || (avcc[5] & 0x1F) == 0) return;
  const std::size_t length = static_cast<std::size_t>(static_cast<unsigned char>(avcc[6])) << 8 |
                             static_cast<unsigned char>(avcc[7]);
  if (length < 4 || avcc.size() < 8 + length || (avcc[8] & 0x1F) != 7) return;
  avcc.replace(1, 3, avcc, 9, 3);
}

}  // namespace

base::Result<VideoTrack> CompleteTrack(VideoTrack track, const EncodedChunk& first) {
  // Matroska's PixelWidth and PixelHeight and MP4's must not be 0.
  if (track.width <= 0 || track.height <= 0) return base::Fail("a video track without a size");
  if (track.codec == Codec::kH264 && track.description.empty()) {
    return base::Fail("an H.264 track without its avcC record (the coder must give avc form)");
  }
  if (first.alpha) track.alpha = true;
  // Players read an alpha layer in BlockAdditions for VP8 and VP9 only.
  if (track.alpha && track.codec != Codec::kVP8 && track.codec != Codec::kVP9) {
    return base::Fail("an alpha layer on a codec other than VP8 or VP9");
  }
  if (track.codec == Codec::kAV1 && track.description.empty()) {
    auto record = Av1ConfigRecord(first.data);
    if (!record) return base::Fail("AV1 configuration", record.error());
    track.description = std::move(*record);
  }
  return track;
}

int Vp9Level(std::int64_t width, std::int64_t height, std::optional<double> frame_rate) {
  const std::int64_t size = width * height;
  const std::int64_t dimension = std::max(width, height);
  const double sample_rate = frame_rate ? static_cast<double>(size) * *frame_rate : 0;
  for (const Vp9LevelLimits& l : kVp9Levels) {
    if (size <= l.max_picture_size && dimension <= l.max_dimension &&
        sample_rate <= l.max_sample_rate) {
      return l.level;
    }
  }
  return 62;
}

std::optional<std::string> Av1CodecString(std::string_view av1c) {
  if (av1c.size() < 4 || static_cast<unsigned char>(av1c[0]) != 0x81) return std::nullopt;
  const auto b1 = static_cast<unsigned char>(av1c[1]);
  const auto b2 = static_cast<unsigned char>(av1c[2]);
  const int profile = b1 >> 5;
  const int level = b1 & 0x1F;
  const char tier = (b2 & 0x80) != 0 ? 'H' : 'M';
  const int depth = (b2 & 0x40) == 0 ? 8 : (b2 & 0x20) != 0 ? 12 : 10;
  char text[24];
  std::snprintf(text, sizeof text, "av01.%d.%02d%c.%02d", profile, level, tier, depth);
  return std::string(text);
}

VideoTrack WithStreamLevels(VideoTrack track, std::optional<double> frame_rate) {
  switch (track.codec) {
    case Codec::kVP9:
      track.codec_string =
          withVp9Level(track.codec_string, Vp9Level(track.width, track.height, frame_rate));
      break;
    case Codec::kAV1:
      if (auto codec_string = Av1CodecString(track.description)) {
        track.codec_string = std::move(*codec_string);
      }
      break;
    case Codec::kH264:
      avcLevelsFromSps(track.description);
      break;
    case Codec::kVP8:
      break;
  }
  return track;
}

}  // namespace encoder
