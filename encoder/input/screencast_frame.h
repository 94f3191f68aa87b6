// One frame record: an image with its size, shaped like the DevTools Page.screencastFrame event.
// Only data, metadata.deviceWidth and metadata.deviceHeight are set and read.
#ifndef ENCODER_INPUT_SCREENCAST_FRAME_H_
#define ENCODER_INPUT_SCREENCAST_FRAME_H_

#include <cstdint>
#include <optional>
#include <string>

namespace encoder {

struct ScreencastFrameMetadata {
  double offsetTop = 0;
  double pageScaleFactor = 0;
  double deviceWidth = 0;
  double deviceHeight = 0;
  double scrollOffsetX = 0;
  double scrollOffsetY = 0;
  std::optional<double> timestamp;
};

struct ScreencastFrame {
  std::string data;  // the image bytes (PNG, or JPEG), moved along the pipeline, never copied
  ScreencastFrameMetadata metadata;
  std::int64_t sessionId = 0;
};

}  // namespace encoder

#endif  // ENCODER_INPUT_SCREENCAST_FRAME_H_
