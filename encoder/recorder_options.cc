#include "encoder/recorder_options.h"

#include <algorithm>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <cmath>

#include "encoder/settings.h"
#include "encoder/video_bitrate.h"

namespace encoder {

std::string recorderOptionsJSON(const EncoderOptions& options, std::int64_t width,
                                std::int64_t height) {
  boost::json::object json;
  json["mimeType"] = codecMimeType(options.codec);
  json["videoBitsPerSecond"] = options.video_bitrate.value_or(defaultVideoBitrate(width, height));
  if (options.keyframe_interval) {
    // The setting is at most a day, so both fit; an interval shorter than the unit still asks for
    // key frames as often as there can be.
    json["videoKeyFrameIntervalDuration"] =
        std::max<std::int64_t>(1, std::llround(*options.keyframe_interval * 1000));
    if (options.frame_rate) {
      json["videoKeyFrameIntervalCount"] = std::max<std::int64_t>(
          1, std::llround(*options.keyframe_interval * *options.frame_rate));
    }
  }
  return boost::json::serialize(json);
}

}  // namespace encoder
