// Which coder a recording takes, decided on its first frame: the browser's VideoEncoder
// (WebCodecs) where the page has it for the codec and the frame's size, else the browser's
// MediaRecorder; and MediaRecorder for a stream whose first frame has alpha, which only it keeps.
//
//   auto route = encoder::ChooseRecorder(ctx, page, options, frame.data, 1280, 720);
#ifndef ENCODER_RECORDING_RECORDER_CHOICE_H_
#define ENCODER_RECORDING_RECORDER_CHOICE_H_

#include <cstdint>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "encoder/common/recording_types.h"

namespace hvxclient {
class Holder;
}  // namespace hvxclient

namespace encoder {

// Any thread. Whether the PNG `image` can hold transparency: a colour type with an alpha channel
// (4, 6) or a tRNS chunk before the image data. False for anything that is not a PNG.
bool imageMayHaveAlpha(std::string_view image);

// Any thread. What in `options` needs the WebCodecs route, as the settings name it
// ("QEL_RECORDER=webcodecs", "QEL_QUALITY", "QEL_CONTAINER=mp4"), or empty when MediaRecorder may
// stand in for it.
std::string_view whatNeedsWebCodecs(const EncoderOptions& options);

// Recorder task. kWebCodecs or kMediaRecorder for `options.recorder` (kAuto, or kMediaRecorder
// when the set-up found no VideoEncoder) and the first frame `image` of `width` x `height`.
// QEL_RECORDER=webcodecs, QEL_QUALITY and QEL_CONTAINER=mp4 need the VideoEncoder: without it, or
// where it refuses the size, the error says why ("<whatNeedsWebCodecs>: …"). Forced onto
// WebCodecs, a first frame with alpha is coded without it, with a warning.
base::Result<Recorder> ChooseRecorder(const base::Context& ctx, hvxclient::Holder& page,
                                      const EncoderOptions& options, std::string_view image,
                                      std::int64_t width, std::int64_t height);

}  // namespace encoder

#endif  // ENCODER_RECORDING_RECORDER_CHOICE_H_
