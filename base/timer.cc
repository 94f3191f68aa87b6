/*
 * Runs scheduled actions on one detached thread, which waits on a condition variable until the
 * earliest entry of a time-ordered map is due. Scheduling and cancelling edit that map under the
 * same mutex, and After is an ordinary scheduled action that closes a shared signal.
 */
#include "base/timer.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace base {
namespace {

class TimerTask {
 public:
  TimerTask() { std::thread([this] { Loop(); }).detach(); }

  std::uint64_t Schedule(Clock::time_point when, std::function<void()> action) {
    std::lock_guard lock(mu_);
    const std::uint64_t id = ++last_id_;
    // The id in the key keeps actions with equal times apart and runs them in scheduling order.
    entries_.emplace(std::pair{when, id}, std::move(action));
    // The new entry may be earlier than the one being waited for, so the loop must look at the
    // front again.
    cv_.notify_one();
    return id;
  }

  void Cancel(std::uint64_t id) {
    std::lock_guard lock(mu_);
    std::erase_if(entries_, [id](const auto& entry) { return entry.first.second == id; });
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = entries_.begin();
      // A copy: Cancel may erase the entry while this task waits, and wait_until reads its
      // time point again on waking.
      const Clock::time_point when = first->first.first;
      if (Clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      // Taken out and erased before unlocking, so the action may itself schedule or cancel without
      // deadlock, and a late Cancel finds nothing.
      auto action = std::move(first->second);
      entries_.erase(first);
      lock.unlock();
      action();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<Clock::time_point, std::uint64_t>, std::function<void()>> entries_;
  std::uint64_t last_id_ = 0;
};

// Never destroyed: its task runs for the life of the process.
TimerTask& Task() {
  static TimerTask* task = new TimerTask;
  return *task;
}

}  // namespace

std::uint64_t ScheduleAt(Clock::time_point when, std::function<void()> action) {
  return Task().Schedule(when, std::move(action));
}

void CancelTimer(std::uint64_t id) { Task().Cancel(id); }

Signal After(Clock::duration delay) {
  Signal fired;
  ScheduleAt(Clock::now() + delay, [fired] { fired.Close(); });
  return fired;
}

}  // namespace base
