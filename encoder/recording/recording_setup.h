// The recording's entry: prepares a hidden tab for recording and starts the recorder task,
// which turns frame records into output chunks (output_chunk.h) on the returned output-chunk queue.
#ifndef ENCODER_RECORDING_RECORDING_SETUP_H_
#define ENCODER_RECORDING_RECORDING_SETUP_H_

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "encoder/common/recording_types.h"

namespace hvxclient {
class Holder;  // passed by pointer or reference only: no Boost.JSON for includers
}  // namespace hvxclient

namespace encoder {

// Caller's task. Returns the output-chunk queue (capacity kOutputQueueCapacity) as soon as the
// recorder task runs; the encoder takes records from `frames` until it is closed and closes the
// returned queue once its output is complete. Page commands go over the tab's own endpoint or a
// flattened session on `browser`, as `options.browser_sessions` says; the set-up calls end at
// `options.setup_deadline`. Unless `options.recorder` is kMediaRecorder (and without
// `options.quality`), the tab first gets a secure page (secure_page.h) and is asked whether its
// VideoEncoder takes the codec; without it the recording takes the browser's recorder, or, where
// the settings ask for WebCodecs, the set-up fails with one logged line. Errors: "create hidden
// tab: …", "connect HVX to hidden tab: …", "attach to hidden tab: …", "enable Runtime on hidden
// tab: …", "add runtime binding: …", "subscribe to BindingCalled: …", "the page has no VideoEncoder
// …" and the other errors of checkVideoEncoder (codec_script.h), "the browser's recorder does not
// support <type>".
base::Result<std::shared_ptr<OutputQueue>> StartRecording(
    const base::Context& ctx, std::shared_ptr<hvxclient::Holder> browser,
    const std::string& browser_ws_url, std::shared_ptr<FrameQueue> frames,
    const EncoderOptions& options = {});

}  // namespace encoder

#endif  // ENCODER_RECORDING_RECORDING_SETUP_H_
