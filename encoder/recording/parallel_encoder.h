// Parallel recording (QEL_PARALLEL > 1): the frames are cut into segments of a fixed number of
// frames, each recorded by a recorder of its own in a hidden tab of its own, up to N at once, and
// the segments' recordings are joined in segment order into one recorder-like stream on the
// output-chunk queue (webm_writer/segment_merger.h). The writer task re-times that stream's
// blocks by frame number, so each segment's frames land at i / rate whatever tab recorded them,
// and finishes the file as for one recorder. Each recorder's first frame is a key frame, so every
// segment starts with one.
//
// Frames go to each segment's recorder as fast as it takes them: the timeline comes from frame
// numbers, so pacing them would only slow the recording down.
//
// Memory: at most N segments are open (taking frames, being recorded, or recorded and waiting for
// the ones before them to go out), each holding at most its frames and its recording; the frames
// wait, and with them standard input, until the oldest is out. The next segment's tab is set up
// while the current one takes its frames, so up to N + 1 tabs exist at once.
//
// A segment that records fewer frames than it was given (a failed frame call, a tab closed from
// outside, a set-up that failed) ends the recording after it: every segment before it is out,
// whole and in order, with the frames of its own that were recorded, and nothing after it.
#ifndef ENCODER_RECORDING_PARALLEL_ENCODER_H_
#define ENCODER_RECORDING_PARALLEL_ENCODER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/byte_budget.h"
#include "base/context.h"
#include "base/error.h"
#include "encoder/common/recording_types.h"

namespace encoder {

struct ParallelOptions {
  std::int64_t recorders = 2;        // segments open at once, at least 1
  std::int64_t segment_frames = 60;  // at least 1
};

// The segment length without QEL_SEGMENT_FRAMES: the key-frame interval in frames, else 2 s of
// frames; at least 1.
std::int64_t defaultSegmentFrames(double frame_rate, std::optional<double> keyframe_interval);

// Starts the recording of segment `index` on its own frame-record queue; shaped like EncodeWebM
// (whose errors it returns), and the returned queue closes once the segment's output is complete.
using EncodeSegment = std::function<base::Result<std::shared_ptr<ChunkQueue>>(
    const base::Context& ctx, std::uint64_t index, std::shared_ptr<FrameQueue> frames)>;

// Caller's task. Sets up the first segment's recording (its errors are returned: start-up fails
// as with one recorder), then records the frames from `frames` until it closes, segment by
// segment, on tasks of its own. Returns the output-chunk queue, which closes once the output is
// complete. Counts the joined bytes into `output_budget` (when set) and takes no frame while it
// is full. Logs "webm encoder: segment %d: %v" (ERROR) for a later segment whose set-up or
// joining fails, and "webm encoder: segment %d recorded %d of its %d frames: the recording ends
// there" (ERROR).
base::Result<std::shared_ptr<ChunkQueue>> EncodeParallelWebM(
    const base::Context& ctx, EncodeSegment encode_segment, std::shared_ptr<FrameQueue> frames,
    ParallelOptions options, std::shared_ptr<base::ByteBudget> output_budget = nullptr);

}  // namespace encoder

#endif  // ENCODER_RECORDING_PARALLEL_ENCODER_H_
