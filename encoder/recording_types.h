// The types that the driver, the encoder's entry and the recorder task share: the queues between
// them and the options of a recording.
#ifndef ENCODER_RECORDING_TYPES_H_
#define ENCODER_RECORDING_TYPES_H_

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "base/byte_budget.h"
#include "base/queue.h"
#include "encoder/run_stats.h"
#include "encoder/screencast_frame.h"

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
  // Output waiting for standard output: the chunk decoder counts each chunk in, the writer counts
  // it out, and the recorder takes no frame while it is full, so that a stalled reader holds the
  // input back instead of growing our memory. nullptr: no bound.
  std::shared_ptr<base::ByteBudget> output_budget;
  // Frames recorded are counted here when set.
  std::shared_ptr<RunStats> stats;
};

// The output-chunk queue's capacity. The output budget, not this count, holds the chunks waiting
// for a stalled reader to a few MiB: the chunk decoder must not wait for the writer, or the chunks
// would pile up unbounded, and uncounted, in the DevTools subscription before it. Only chunks
// averaging under kOutputBudgetBytes / kChunkQueueCapacity (256 bytes) fill it first.
inline constexpr std::size_t kChunkQueueCapacity = 4096;

// The output budget's size: about 3 s of video at the recorder's default 2.5 Mbit/s, so a reader
// that keeps up never feels it.
inline constexpr std::size_t kOutputBudgetBytes = std::size_t{1} << 20;

}  // namespace encoder

#endif  // ENCODER_RECORDING_TYPES_H_
