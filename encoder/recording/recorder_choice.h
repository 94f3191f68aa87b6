// Which coder a recording takes, decided on its first frame: the browser's VideoEncoder
// (WebCodecs) where the page has it for the codec and the frame's size, else the browser's
// MediaRecorder. A stream whose first frame has a pixel that is not opaque is transparent: in WebM
// with VP8 or VP9 from a browser the frame feed reaches, the VideoEncoder codes it with a second
// coder for its alpha; otherwise the browser's recorder keeps its transparency.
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

// The first step of the choice, from the settings and the first frame alone.
enum class RouteStep {
  kMediaRecorder,         // the browser's recorder; the page is not asked for its VideoEncoder
  kWebCodecsIfSupported,  // the VideoEncoder where the page has it, else the browser's recorder
  kWebCodecs,             // the VideoEncoder, or an error: the settings need it
};
struct RouteDecision {
  RouteStep step;
  // On WebCodecs with a transparent first frame (the settings forced it): the whole video is
  // flattened, said once at the start.
  bool flattened = false;
  // On WebCodecs with a transparent first frame that the route keeps: the recording codes alpha.
  bool alpha = false;
  friend bool operator==(const RouteDecision&, const RouteDecision&) = default;
};

// Any thread. Whether the WebCodecs route keeps a transparent stream's alpha under `options`:
// WebM with VP8 or VP9 (players read an alpha layer for those only), frames through the frame
// feed (not the DevTools connection).
bool webCodecsKeepsAlpha(const EncoderOptions& options);

// Any thread. The step for `options` and a first frame that is `transparent` (a pixel not
// opaque). A transparent stream goes to WebCodecs with alpha where that keeps it
// (webCodecsKeepsAlpha; unless QEL_RECORDER=mediarecorder), else to the browser's recorder unless
// the settings need WebCodecs, which then codes it flattened; any other stream, RGBA or not, goes
// to WebCodecs where it can.
RouteDecision DecideRoute(const EncoderOptions& options, bool transparent);

struct RecorderChoice {
  Recorder recorder;
  // The route cannot keep transparency and the stream's first frame showed none: later frames
  // are to be watched for it (transparency_watch.h).
  bool watch_frames = false;
  // The stream is transparent and the route keeps it: the page codes each frame's alpha too.
  bool code_alpha = false;
};

// Recorder task. The coder for `options.recorder` (kAuto, or kMediaRecorder when the set-up found
// no VideoEncoder) and the first frame `image` of `width` x `height`. The frame is transparent
// when a pixel is not opaque (decoded here only when its header can hold alpha; when it cannot be
// decoded, when its header can hold alpha); with `options.stream_transparency` set, the stream's
// first frame decides instead.
// QEL_RECORDER=webcodecs, QEL_QUALITY and QEL_CONTAINER=mp4 need the VideoEncoder: without it, or
// where it refuses the size, the error says why ("<whatNeedsWebCodecs>: …"). Forced onto
// WebCodecs where it cannot keep alpha, a transparent first frame is coded flattened onto black,
// with a warning.
base::Result<RecorderChoice> ChooseRecorder(const base::Context& ctx, hvxclient::Holder& page,
                                            const EncoderOptions& options, std::string_view image,
                                            std::int64_t width, std::int64_t height);

}  // namespace encoder

#endif  // ENCODER_RECORDING_RECORDER_CHOICE_H_
