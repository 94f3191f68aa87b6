/*
 * Hands out recorders as browser indices in a queue, while a per-browser state under the mutex
 * says whether an index may still be used. Queue elements are not removed when their browser goes
 * down or is lost; Acquire checks the state after taking one and drops or holds it then.
 * BeginRedial and EndRedial bracket a dial, and the generation tells failures on the old
 * connection from those on the new.
 */
#include "encoder/recording/recorder_pool.h"

#include <algorithm>
#include <utility>

#include "base/select.h"

namespace encoder {

RecorderPool::RecorderPool(std::size_t browsers, std::int64_t recorders)
    : free_(static_cast<std::size_t>(std::max<std::int64_t>(1, recorders))),
      states_(std::max<std::size_t>(1, browsers)),
      left_(states_.size()) {
  // With 2 browsers and 8 recorders the queue starts as 0, 1, 0, 1 and so on.
  for (std::size_t i = 0; i < free_.capacity(); ++i) (void)free_.Push(i % states_.size());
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
    std::lock_guard lock(mu_);
    if (states_[*browser].state == State::kUp) return browser;
    // A lost browser's recorder is dropped, so that the others take its share; one that is being
    // dialled again is held back until the dial ends.
    if (states_[*browser].state == State::kDown) ++states_[*browser].held;
  }
}

bool RecorderPool::GiveBackLocked(std::size_t browser) {
  Browser& b = states_[browser];
  if (b.state == State::kUp) return true;
  if (b.state == State::kDown) ++b.held;
  return false;
}

void RecorderPool::Release(std::size_t browser) {
  if (browser >= states_.size()) return;
  bool give_back = false;
  {
    std::lock_guard lock(mu_);
    // The push happens after the lock is released, so the state may change in between; Acquire's
    // own check covers that.
    give_back = GiveBackLocked(browser);
  }
  // Never more elements than recorders: the queue has room for every one.
  if (give_back) (void)free_.Push(browser);
}

bool RecorderPool::LoseLocked(std::size_t browser) {
  Browser& b = states_[browser];
  // Leaving early here keeps left_ from being counted down twice for one browser.
  if (b.state == State::kLost) return false;
  b.state = State::kLost;
  b.held = 0;
  if (--left_ == 0) none_left_.Close();
  return true;
}

bool RecorderPool::MarkLost(std::size_t browser) {
  // Two segments may find the same browser gone at once: only one marks it.
  if (browser >= states_.size()) return false;
  std::lock_guard lock(mu_);
  return LoseLocked(browser);
}

bool RecorderPool::Lost(std::size_t browser) const {
  std::lock_guard lock(mu_);
  return browser < states_.size() && states_[browser].state == State::kLost;
}

std::uint64_t RecorderPool::Generation(std::size_t browser) const {
  std::lock_guard lock(mu_);
  return browser < states_.size() ? states_[browser].generation : 0;
}

bool RecorderPool::BeginRedial(std::size_t browser, std::uint64_t generation) {
  if (browser >= states_.size()) return false;
  std::lock_guard lock(mu_);
  Browser& b = states_[browser];
  // If two segments fail on generation 0 and the first has already redialled, the browser is at 1,
  // so the second cannot take down the new connection.
  if (b.state != State::kUp || b.generation != generation) return false;
  b.state = State::kDown;
  return true;
}

bool RecorderPool::EndRedial(std::size_t browser, bool dialled) {
  if (browser >= states_.size()) return false;
  std::size_t held = 0;
  {
    std::lock_guard lock(mu_);
    Browser& b = states_[browser];
    // MarkLost may have come during the dial; the browser then stays lost even if the dial
    // succeeded.
    if (b.state != State::kDown) return false;
    if (!dialled) return LoseLocked(browser);
    b.state = State::kUp;
    ++b.generation;
    held = std::exchange(b.held, 0);
  }
  for (std::size_t i = 0; i < held; ++i) (void)free_.Push(browser);
  return false;
}

}  // namespace encoder
