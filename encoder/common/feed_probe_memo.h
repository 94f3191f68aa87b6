// What the frame-feed probe found for one browser endpoint, shared by every recorder set up there
// (the segments of a parallel recording, a browser dialled again at the same endpoint), so that
// the probe runs once per endpoint rather than once per segment: a probe that times out costs
// its time once. The fall-back's line is said once per run, whichever endpoint finds it first.
//
//   auto said = std::make_shared<std::atomic<bool>>(false);  // one per run
//   options.feed_probe = std::make_shared<FeedProbeMemo>(said);  // one per endpoint
#ifndef ENCODER_COMMON_FEED_PROBE_MEMO_H_
#define ENCODER_COMMON_FEED_PROBE_MEMO_H_

#include <atomic>
#include <memory>
#include <utility>

namespace encoder {

class FeedProbeMemo {
 public:
  enum class Verdict { kUnknown, kReaches, kCannotReach };

  explicit FeedProbeMemo(std::shared_ptr<std::atomic<bool>> said_in_run)
      : said_(std::move(said_in_run)) {}

  // Any thread.
  Verdict verdict() const { return verdict_.load(std::memory_order_acquire); }
  void Record(bool reaches) {
    verdict_.store(reaches ? Verdict::kReaches : Verdict::kCannotReach,
                   std::memory_order_release);
  }
  // Any thread. True for the first fall-back of the run: the one that says so.
  bool SayOnce() { return !said_ || !said_->exchange(true); }

 private:
  std::atomic<Verdict> verdict_{Verdict::kUnknown};
  std::shared_ptr<std::atomic<bool>> said_;
};

}  // namespace encoder

#endif  // ENCODER_COMMON_FEED_PROBE_MEMO_H_
