#include "encoder/recording/recorder_pool.h"

#include <algorithm>

#include "base/select.h"

namespace encoder {

RecorderPool::RecorderPool(std::size_t browsers, std::int64_t recorders)
    : free_(static_cast<std::size_t>(std::max<std::int64_t>(1, recorders))),
      lost_(std::max<std::size_t>(1, browsers)),
      left_(lost_.size()) {
  for (std::size_t i = 0; i < free_.capacity(); ++i) (void)free_.Push(i % lost_.size());
}

std::optional<std::size_t> RecorderPool::Acquire(const base::Context& ctx,
                                                 const base::Signal& stop) {
  for (;;) {
    std::optional<std::size_t> browser;
    if (base::Select(base::Done(ctx), base::Fired(stop), base::Fired(none_left_),
                     base::Take(free_, browser)) != 3 ||
        !browser) {
      return std::nullopt;
    }
    if (!Lost(*browser)) return browser;
    // A lost browser's recorder: dropped, so that the others take its share.
  }
}

void RecorderPool::Release(std::size_t browser) {
  if (!Lost(browser)) (void)free_.Push(browser);
}

bool RecorderPool::MarkLost(std::size_t browser) {
  // Two segments may find the same browser gone at once: only one marks it.
  if (browser >= lost_.size() || lost_[browser].exchange(true)) return false;
  if (left_.fetch_sub(1) == 1) none_left_.Close();
  return true;
}

bool RecorderPool::Lost(std::size_t browser) const {
  return browser < lost_.size() && lost_[browser].load();
}

}  // namespace encoder
