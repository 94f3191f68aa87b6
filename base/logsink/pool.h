// A process-wide free list of reusable objects, so that logging a line in steady state allocates
// nothing: Get hands out an idle object (or a new one), Put takes it back. The pool keeps at most
// `max_idle` idle objects and deletes the rest. Pools are leaked, never destroyed, because tasks
// may log until the process ends.
//
//   static auto* pool = new Pool<LineBuffer>(64);
//   LineBuffer* buffer = pool->Get();  ...;  pool->Put(buffer);
#ifndef BASE_LOGSINK_POOL_H_
#define BASE_LOGSINK_POOL_H_

#include <cstddef>
#include <mutex>
#include <vector>

namespace base::logsink {

template <typename T>
class Pool {
 public:
  explicit Pool(std::size_t max_idle) : max_idle_(max_idle) { idle_.reserve(max_idle); }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Any thread. An idle object as it was put back, or a new value-initialised one.
  T* Get() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        T* object = idle_.back();
        idle_.pop_back();
        return object;
      }
    }
    return new T();
  }

  // Any thread. Takes `object` back for reuse; the caller must not touch it afterwards.
  void Put(T* object) {
    {
      std::lock_guard lock(mu_);
      if (idle_.size() < max_idle_) {
        idle_.push_back(object);
        return;
      }
    }
    delete object;
  }

 private:
  const std::size_t max_idle_;
  std::mutex mu_;
  std::vector<T*> idle_;  // never grows past its reserved capacity
};

}  // namespace base::logsink

#endif  // BASE_LOGSINK_POOL_H_
