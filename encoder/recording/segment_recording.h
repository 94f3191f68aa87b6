// One segment of a parallel recording, recorded on its own task: its frames are kept as they come
// and fed to a recorder from the pool, and a recording that fails (its tab closed, its browser
// gone, a failed set-up or frame call) is made again from the first frame on another recorder, up
// to kSegmentRetries times. The result, whole or the last attempt's, goes to the output task
// through the segment's `recorded` signal.
#ifndef ENCODER_RECORDING_SEGMENT_RECORDING_H_
#define ENCODER_RECORDING_SEGMENT_RECORDING_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/error.h"
#include "base/signal.h"
#include "encoder/common/recording_types.h"
#include "encoder/recording/internal/parallel_run.h"

namespace encoder::internal {

// One recorder at work on a segment.
struct Attempt {
  std::size_t browser = 0;
  std::uint64_t generation = 0;  // the browser's connection it was set up on (RecorderPool)
  base::Signal closed;           // fires once that connection has closed
  std::shared_ptr<FrameQueue> frames;
  std::shared_ptr<OutputQueue> chunks;
};

// Any task. Sets up a recorder for segment `index` on `browser`; the error is the set-up's.
base::Result<Attempt> startAttempt(Run& run, std::size_t browser, std::uint64_t index);

// Any task. Starts the segment's task, on `first` when its recorder is set up already. The task
// fires `segment->recorded` on every way out.
void startSegmentTask(const std::shared_ptr<Run>& run, const std::shared_ptr<Segment>& segment,
                      std::optional<Attempt> first);

}  // namespace encoder::internal

#endif  // ENCODER_RECORDING_SEGMENT_RECORDING_H_
