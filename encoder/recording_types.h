// The types that the driver, the encoder's entry and the recorder task share: the queues between
// them and the options of a recording.
#ifndef ENCODER_RECORDING_TYPES_H_
#define ENCODER_RECORDING_TYPES_H_

#include <optional>
#include <string>

#include "base/queue.h"
#include "encoder/screencast_frame.h"
#include "encoder/settings.h"

namespace encoder {

// Frame records from the driver to the recorder task.
using FrameQueue = base::Queue<ScreencastFrame>;
// WebM bytes from the recorder's chunk decoder to the writer task.
using ChunkQueue = base::Queue<std::string>;

// How a recording is made, beyond what the frames themselves say.
struct EncoderOptions {
  // Frames per second at which frames are handed to the page (frame_rate.h), so that the video
  // plays at that rate; nullopt hands each over as soon as the page takes it, and the video plays
  // at the pace the frames came.
  std::optional<double> frame_rate;
  // How frames reach the page (QEL_FRAME_FEED). EncodeWebM resolves kAuto by the browser's host
  // (frame_route.h); the recorder task serves the frame feed only for kHttp.
  FrameFeed frame_feed = FrameFeed::kAuto;
};

}  // namespace encoder

#endif  // ENCODER_RECORDING_TYPES_H_
