// The options object of the page's MediaRecorder, as JSON for the recorder script: the MIME type of
// the codec, videoBitsPerSecond (the asked bitrate, or the default for the first frame's size) and,
// with a key-frame interval, videoKeyFrameIntervalDuration in milliseconds, plus
// videoKeyFrameIntervalCount (interval x frame rate, at least 1) when the frame rate is fixed, so
// that key frames fall on exact frame numbers.
//
//   recorderOptionsJSON({.frame_rate = 30, .keyframe_interval = 1}, 1280, 720)
//   // {"mimeType":"video/webm;codecs=vp9","videoBitsPerSecond":5000000,
//   //  "videoKeyFrameIntervalDuration":1000,"videoKeyFrameIntervalCount":30}
#ifndef ENCODER_RECORDER_OPTIONS_H_
#define ENCODER_RECORDER_OPTIONS_H_

#include <cstdint>
#include <string>

#include "encoder/recording_types.h"

namespace encoder {

// Any thread. The options for a canvas of `width` x `height`.
std::string recorderOptionsJSON(const EncoderOptions& options, std::int64_t width,
                                std::int64_t height);

}  // namespace encoder

#endif  // ENCODER_RECORDER_OPTIONS_H_
