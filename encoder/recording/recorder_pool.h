// The recorders that parallel recording may use: a number of them spread over one or more
// browsers, handed out one at a time to the segment that comes next, whichever browser they are
// on. A browser found gone is marked lost: its recorders are handed out no more, and once every
// browser is lost nobody waits for one any longer.
//
//   RecorderPool pool(/*browsers=*/2, /*recorders=*/8);  // 4 on each, interleaved
//   auto browser = pool.Acquire(ctx, stop);  // nullopt: cancelled, stopped or none left
//   ... record on *browser ...; if (gone) pool.MarkLost(*browser); pool.Release(*browser);
#ifndef ENCODER_RECORDING_RECORDER_POOL_H_
#define ENCODER_RECORDING_RECORDER_POOL_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/context.h"
#include "base/queue.h"
#include "base/signal.h"

namespace encoder {

// A segment whose recording fails is recorded again from its first frame this many times at
// most: enough to outlive a lost tab and then a lost browser, few enough that a segment that
// fails everywhere (a frame no recorder can take) ends the recording soon.
inline constexpr int kSegmentRetries = 2;

class RecorderPool {
 public:
  // `recorders` (at least 1) are spread round robin over `browsers` (at least 1), so that the
  // next free one is on the least busy browser while all are free.
  RecorderPool(std::size_t browsers, std::int64_t recorders);
  RecorderPool(const RecorderPool&) = delete;
  RecorderPool& operator=(const RecorderPool&) = delete;

  // Any thread. Waits for a free recorder on a browser that is not lost and returns its browser;
  // nullopt once `ctx` ends, `stop` fires or every browser is lost.
  std::optional<std::size_t> Acquire(const base::Context& ctx, const base::Signal& stop);
  // Any thread. Gives back a recorder taken by Acquire; a lost browser's is dropped.
  void Release(std::size_t browser);
  // Any thread. True for the call that marks `browser` lost (the caller says so, once).
  bool MarkLost(std::size_t browser);
  bool Lost(std::size_t browser) const;
  std::size_t browsers() const { return lost_.size(); }
  // Fires once every browser is lost.
  base::Signal NoneLeft() const { return none_left_; }

 private:
  base::Queue<std::size_t> free_;  // one element per free recorder: its browser
  std::vector<std::atomic<bool>> lost_;
  std::atomic<std::size_t> left_;
  base::Signal none_left_;
};

}  // namespace encoder

#endif  // ENCODER_RECORDING_RECORDER_POOL_H_
