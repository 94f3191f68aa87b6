// What the tasks of one parallel recording share (parallel_encoder.cc, segment_recording.cc): the
// open segments, handed from the frame task to each segment's task and to the output task, and
// the run's queues, signals, recorders and budget.
#ifndef ENCODER_RECORDING_INTERNAL_PARALLEL_RUN_H_
#define ENCODER_RECORDING_INTERNAL_PARALLEL_RUN_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/byte_budget.h"
#include "base/context.h"
#include "base/queue.h"
#include "base/signal.h"
#include "encoder/common/recording_types.h"
#include "encoder/recording/parallel_encoder.h"
#include "encoder/recording/recorder_pool.h"

namespace encoder::internal {

struct Segment {
  std::uint64_t index = 0;
  // From the frame task to the segment's task; the memory budget, not its capacity, bounds it.
  std::shared_ptr<FrameQueue> frames;
  std::atomic<std::uint64_t> given{0};
  std::atomic<std::size_t> frame_bytes{0};
  // Every frame of the segment was given and its queue closed: what it records should be whole.
  std::atomic<bool> complete{false};
  // Set by the segment's task before `recorded` fires: the recording (the last attempt's when
  // none was whole) and, when no attempt started recording, why.
  std::vector<OutputChunk> recording;
  std::size_t recording_bytes = 0;
  std::optional<std::string> failure;
  base::Signal recorded;
};

using SegmentQueue = base::Queue<std::shared_ptr<Segment>>;

// What the tasks share.
struct Run {
  Run(const base::Context& context, EncodeSegment encode, ParallelOptions opts)
      : ctx(context),
        encode_segment(std::move(encode)),
        options(std::move(opts)),
        slots(static_cast<std::size_t>(options.recorders)),
        segments(static_cast<std::size_t>(options.recorders)),
        pool(options.browsers, options.recorders),
        redials_in_a_row(pool.browsers()) {}
  const base::Context ctx;
  const EncodeSegment encode_segment;
  const ParallelOptions options;
  base::Queue<int> slots;  // one element per open segment
  SegmentQueue segments;   // from the frame task to the output task, in order
  base::Signal failed;     // the output has ended early: no more frames
  RecorderPool pool;
  // Per browser: dials again since a whole segment was last recorded on it.
  std::vector<std::atomic<int>> redials_in_a_row;
  // Segments joined so far: the index of the oldest open one. Raised before the budget is
  // released, so that a wait for room or for the oldest wakes to see it.
  std::atomic<std::uint64_t> joined{0};

  base::ByteBudget& memory() const { return *options.memory_budget; }
  std::string browserName(std::size_t browser) const {
    if (browser < options.browser_names.size()) return options.browser_names[browser];
    return std::to_string(browser + 1) + " of " + std::to_string(pool.browsers());
  }
  // " on browser <name>" where a line about a segment must say which entry of a list it was on;
  // empty with one browser.
  std::string onBrowser(std::size_t browser) const {
    return pool.browsers() > 1 ? " on browser " + browserName(browser) : std::string();
  }
};

inline std::shared_ptr<Segment> newSegment(std::uint64_t index, std::int64_t frames) {
  auto segment = std::make_shared<Segment>();
  segment->index = index;
  segment->frames = std::make_shared<FrameQueue>(static_cast<std::size_t>(frames));
  return segment;
}

inline void endSegment(Segment& segment, bool complete) {
  segment.complete.store(complete, std::memory_order_release);
  segment.frames->Close();
}

}  // namespace encoder::internal

#endif  // ENCODER_RECORDING_INTERNAL_PARALLEL_RUN_H_
