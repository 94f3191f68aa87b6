#include "encoder/page/recorder_options.h"

#include <algorithm>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <cmath>

#include "encoder/common/choices.h"
#include "encoder/common/video_bitrate.h"

namespace encoder {

std::string recorderOptionsJSON(const EncoderOptions& options, std::int64_t width,
                                std::int64_t height) {
  boost::json::object json;
  json["mimeType"] = codecMimeType(options.codec);
  json["videoBitsPerSecond"] = options.video_bitrate.value_or(defaultVideoBitrate(width, height));
  if (options.keyframe_interval && options.frame_rate) {
    // The recorder makes a key frame after every `count` frames that are not, so frames
    // 0, n, 2n, … are key frames with n - 1. (The recorder refuses a count and a duration both.)
    const std::int64_t frames =
        std::max<std::int64_t>(1, std::llround(*options.keyframe_interval * *options.frame_rate));
    json["videoKeyFrameIntervalCount"] = frames - 1;
  } else if (options.keyframe_interval) {
    // The setting is at most a day; 0 would mean every frame, like 1 ms.
    json["videoKeyFrameIntervalDuration"] =
        std::max<std::int64_t>(1, std::llround(*options.keyframe_interval * 1000));
  }
  return boost::json::serialize(json);
}

}  // namespace encoder
