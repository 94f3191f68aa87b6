// A counter of running tasks that another task can wait to reach zero.
//
//   base::WaitGroup tasks;
//   tasks.Add(1); std::thread([&] { ...; tasks.Done(); }).detach();
//   tasks.Wait();
#ifndef BASE_WAIT_GROUP_H_
#define BASE_WAIT_GROUP_H_

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace base {

class WaitGroup {
 public:
  // Any thread: raise before starting a task, lower when it ends.
  void Add(std::int64_t n) {
    std::lock_guard lock(mu_);
    count_ += n;
    if (count_ <= 0) cv_.notify_all();
  }
  void Done() { Add(-1); }
  // Any thread: blocks until the count is zero.
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return count_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::int64_t count_ = 0;
};

}  // namespace base

#endif  // BASE_WAIT_GROUP_H_
