// One frame record: an image with its size, shaped like the DevTools Page.screencastFrame event
// but holding only what the recording reads of it: the image and its width and height.
#ifndef ENCODER_INPUT_SCREENCAST_FRAME_H_
#define ENCODER_INPUT_SCREENCAST_FRAME_H_

#include <string>

namespace encoder {

struct ScreencastFrameMetadata {
  double deviceWidth = 0;  // pixels, from the image's header
  double deviceHeight = 0;
};

struct ScreencastFrame {
  std::string data;  // the image bytes (PNG, or JPEG), moved along the pipeline, never copied
  ScreencastFrameMetadata metadata;
};

}  // namespace encoder

#endif  // ENCODER_INPUT_SCREENCAST_FRAME_H_
