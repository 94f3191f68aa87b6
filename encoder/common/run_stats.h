// Counters of one run, shared by the tasks that move frames and bytes and read by the progress
// line (progress.h). Plain atomics: each has one writer, readers only need a recent value.
#ifndef ENCODER_COMMON_RUN_STATS_H_
#define ENCODER_COMMON_RUN_STATS_H_

#include <atomic>
#include <cstdint>

namespace encoder {

struct RunStats {
  std::atomic<std::uint64_t> frames_read{0};      // images cut from standard input (the driver)
  std::atomic<std::uint64_t> frames_recorded{0};  // frames the page has taken (the recorder)
  std::atomic<std::uint64_t> output_bytes{0};     // bytes written to standard output (the writer)
  // The recorder has logged the failure that ends its recording, so the driver need not say that
  // the video ends early.
  std::atomic<bool> end_said{false};
  // The recording never started: the route the settings require cannot take the first frame (a
  // size the VideoEncoder refuses), so there is no video and the run ends with status 1. A
  // recorder script that fails to start is a failed recording instead (status 0).
  std::atomic<bool> start_failed{false};
  // The browser's recorder, taken because the VideoEncoder refuses the first frame, failed too
  // (the recorder has said how): no route codes this frame. When nothing was written the run ends
  // with status 1, as a refused forced route does: an empty file is not a video.
  std::atomic<bool> no_route_codes{false};
  // A frame with a colour profile or gamma chunk has been said: once in a run, whichever recorder
  // decoding in this process meets it first.
  std::atomic<bool> colour_chunks_said{false};
};

}  // namespace encoder

#endif  // ENCODER_COMMON_RUN_STATS_H_
