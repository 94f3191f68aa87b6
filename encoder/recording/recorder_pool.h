// The recorders that parallel recording may use: a number of them spread over one or more
// browsers, handed out one at a time to the segment that comes next, whichever browser they are
// on. A browser found gone is either being dialled again (its recorders are held back until the
// dial ends, then handed out again on the new connection) or lost: its recorders are handed out
// no more, and once every browser is lost nobody waits for one any longer.
//
//   RecorderPool pool(/*browsers=*/2, /*recorders=*/8);  // 4 on each, interleaved
//   auto browser = pool.Acquire(ctx, stop);  // nullopt: cancelled, stopped or none left
//   ... record on *browser ...;
//   if (gone && pool.BeginRedial(*browser, generation)) { ... dial ...; pool.EndRedial(*browser,
//   ok); } pool.Release(*browser);
#ifndef ENCODER_RECORDING_RECORDER_POOL_H_
#define ENCODER_RECORDING_RECORDER_POOL_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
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
// Recordings of one segment cut by their browser going away, recorded again without counting
// against kSegmentRetries.
inline constexpr int kSegmentLosses = 8;

// A browser found gone is dialled again at its endpoint at most this many times in a row without
// a whole segment recorded on it in between (a pool that ends sessions on a schedule is dialled
// again for as long as the run lasts; an endpoint whose browsers die at once is dropped soon).
// The pause before a dial grows from none for the first with kRedialFirstPause doubling.
inline constexpr int kRedialsInARow = 3;
inline constexpr std::chrono::milliseconds kRedialFirstPause{500};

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
  std::size_t browsers() const { return states_.size(); }
  // Fires once every browser is lost.
  base::Signal NoneLeft() const { return none_left_; }

  // Any thread. How many times `browser` was dialled again; a recorder set up on it records on
  // the connection of this generation.
  std::uint64_t Generation(std::size_t browser) const;
  // Any thread. True for the one call that finds `browser` up at `generation` (its recording
  // failed on that connection): the browser is then down, its recorders held back, and the caller
  // must end the dial with EndRedial. False when it is down, lost, or already dialled again.
  bool BeginRedial(std::size_t browser, std::uint64_t generation);
  // Any thread. Ends the dial BeginRedial began: up again on a new generation, its recorders
  // handed out again; or lost. True when it was lost here (the caller says so, once).
  bool EndRedial(std::size_t browser, bool dialled);

 private:
  enum class State { kUp, kDown, kLost };
  struct Browser {
    State state = State::kUp;
    std::uint64_t generation = 0;
    std::size_t held = 0;  // recorders held back while down
  };
  // Under mu_: hands a free recorder back, or holds it back for a browser that is down.
  bool GiveBackLocked(std::size_t browser);
  bool LoseLocked(std::size_t browser);

  base::Queue<std::size_t> free_;  // one element per free recorder: its browser
  mutable std::mutex mu_;
  std::vector<Browser> states_;  // guarded by mu_
  std::size_t left_;             // guarded by mu_: browsers not lost
  base::Signal none_left_;
};

}  // namespace encoder

#endif  // ENCODER_RECORDING_RECORDER_POOL_H_
