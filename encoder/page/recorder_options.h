// The options object of the page's MediaRecorder, as JSON for the recorder script: the MIME type of
// the codec, videoBitsPerSecond (the asked bitrate, or the default for the first frame's size) and,
// with a key-frame interval, videoKeyFrameIntervalCount when the frame rate is fixed, so that key
// frames fall on exact frame numbers (every round(interval x rate)th frame), else
// videoKeyFrameIntervalDuration in milliseconds, which the recorder meets at the first frame
// after the interval has passed.
//
//   recorderOptionsJSON({.frame_rate = 30, .keyframe_interval = 1}, 1280, 720)
//   // {"mimeType":"video/webm;codecs=vp9","videoBitsPerSecond":5000000,
//   //  "videoKeyFrameIntervalCount":29}: frames 0, 30, 60, … are key frames
#ifndef ENCODER_PAGE_RECORDER_OPTIONS_H_
#define ENCODER_PAGE_RECORDER_OPTIONS_H_

#include <cstdint>
#include <string>

#include "encoder/common/recording_types.h"

namespace encoder {

// Any thread. The options for a canvas of `width` x `height`.
std::string recorderOptionsJSON(const EncoderOptions& options, std::int64_t width,
                                std::int64_t height);

}  // namespace encoder

#endif  // ENCODER_PAGE_RECORDER_OPTIONS_H_
