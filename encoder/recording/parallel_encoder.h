// Parallel recording (QEL_PARALLEL > 1): the frames are cut into segments of a fixed number of
// frames, each recorded by a recorder of its own in a hidden tab of its own, up to N at once,
// spread over one or more browsers (a free recorder on any of them takes the next segment), and
// the segments' recordings are joined in segment order into one recorder-like stream on the
// output-chunk queue (webm_writer/segment_merger.h). The writer task re-times that stream's
// blocks by frame number, so each segment's frames land at i / rate whatever tab recorded them,
// and finishes the file as for one recorder. Each recorder's first frame is a key frame, so every
// segment starts with one.
//
// Frames go to each segment's recorder as fast as it takes them: the timeline comes from frame
// numbers, so pacing them would only slow the recording down. A segment's tab is set up once the
// segment has its first frame, on the segment's own task, while the frames keep coming.
//
// A lost tab or browser costs no frame: a segment keeps its frames until it is joined, and one
// whose recording fails (its tab closed, its browser gone, a failed set-up or frame call) is
// recorded again from its first frame on another recorder, up to kSegmentRetries times. A browser
// found gone takes no more segments. Only a segment that fails every time, or finds no browser
// left, ends the recording: every segment before it is out, whole and in order, with the frames
// of its own that were recorded, and nothing after it.
//
// Memory: at most N segments are open (taking frames, being recorded, or recorded and waiting for
// the ones before them to be joined). Their frames and their recordings count against one byte
// budget; while it is full no frame is taken, and standard input waits. The oldest open segment
// is never held back (it would wait for itself): when the budget fills while it takes frames, it
// ends there, shorter, and the next segment waits for room.
#ifndef ENCODER_RECORDING_PARALLEL_ENCODER_H_
#define ENCODER_RECORDING_PARALLEL_ENCODER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/byte_budget.h"
#include "base/context.h"
#include "base/error.h"
#include "base/signal.h"
#include "encoder/common/recording_types.h"
#include "encoder/common/run_stats.h"

namespace encoder {

// The default bound on the frames and recordings held by parallel recording: QEL_PARALLEL=4
// segments of 2 s at 30 frames/s of 1920x1080 screen frames (about 1 MiB of PNG each) fit, with
// room for their recordings; a 64-bit machine that records 1080p has that to spare.
inline constexpr std::size_t kParallelMemoryBudgetBytes = std::size_t{256} << 20;

struct ParallelOptions {
  std::int64_t recorders = 2;        // segments open at once, at least 1
  std::int64_t segment_frames = 60;  // at least 1
  // The browsers the recorders are spread over (at least 1); EncodeSegment gets the index.
  std::size_t browsers = 1;
  // The browsers as they may be named in a message (index order); empty: by number.
  std::vector<std::string> browser_names{};
  // Asked once a segment's recording failed on `browser`: true when the browser itself is gone
  // (its connection closed or dead), not just the segment's tab. Null: never gone.
  std::function<bool(std::size_t browser)> browser_gone{};
  // Dials `browser` again once it is found gone (a pool hands out a new browser at the same
  // endpoint when a session ends); the dial's error when that fails. Null: a browser found gone
  // is lost for the run.
  std::function<base::Status(const base::Context& ctx, std::size_t browser)> redial{};
  // The signal that fires once the connection that recorders set up on `browser` now use has
  // closed, so that a recording there ends at once even while no frame comes. Null: none.
  std::function<base::Signal(std::size_t browser)> browser_closed{};
  // Frames held for segments and their recordings waiting to be joined; null: no bound.
  std::shared_ptr<base::ByteBudget> memory_budget{};
  // end_said is set when the recording's end is logged here.
  std::shared_ptr<RunStats> stats{};
  // Set from the stream's first frame before it goes to its segment (the segments' options share
  // it); null: not looked at.
  std::shared_ptr<StreamTransparency> stream_transparency{};
};

// The segment length without QEL_SEGMENT_FRAMES: the key-frame interval in frames, else 2 s of
// frames; at least 1.
std::int64_t defaultSegmentFrames(double frame_rate, std::optional<double> keyframe_interval);

// Starts the recording of segment `index` on browser `browser` on its own frame-record queue;
// shaped like StartRecording (whose errors it returns), and the returned queue closes once the
// segment's output is complete. Called from any task.
using EncodeSegment = std::function<base::Result<std::shared_ptr<OutputQueue>>(
    const base::Context& ctx, std::size_t browser, std::uint64_t index,
    std::shared_ptr<FrameQueue> frames)>;

// Caller's task. Sets up the first segment's recording on browser 0 (its errors are returned:
// start-up fails as with one recorder), then records the frames from `frames` until it closes,
// segment by segment, on tasks of its own. Returns the output-chunk queue, which closes once the
// output is complete. Counts the joined bytes into `output_budget` (when set) and takes no frame
// while it is full. A browser found gone is dialled again (with `redial`), up to
// kRedialsInARow times in a row without a whole segment recorded on it in between, with a pause
// that grows; each loss is said in one line (WARNING): "webm encoder: browser %s went away:
// dialled it again", or "webm encoder: browser %s is gone[ (…)]: its segments are recorded again
// on the others" for one dropped for the run. Once per other failed recording "webm encoder:
// segment %d[ on browser %s]: %v: recording it again" (WARNING), and for the segment that ends the
// recording "webm encoder: segment %d: %v" or "webm encoder: segment %d recorded %d of its %d
// frames: the recording ends there" (ERROR).
base::Result<std::shared_ptr<OutputQueue>> EncodeParallel(
    const base::Context& ctx, EncodeSegment encode_segment, std::shared_ptr<FrameQueue> frames,
    ParallelOptions options, std::shared_ptr<base::ByteBudget> output_budget = nullptr);

}  // namespace encoder

#endif  // ENCODER_RECORDING_PARALLEL_ENCODER_H_
