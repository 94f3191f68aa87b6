#include "base/log/task_id.h"

#include <unistd.h>

#include <atomic>

namespace base::log {
namespace {

std::atomic<std::int64_t> next_task_id{2};  // 1 belongs to the start-up thread
thread_local std::int64_t task_id = 0;

}  // namespace

std::int64_t CurrentTaskID() {
  if (task_id == 0) {
    // The start-up thread is the one whose kernel id equals the process id.
    task_id = gettid() == getpid() ? 1 : next_task_id.fetch_add(1, std::memory_order_relaxed);
  }
  return task_id;
}

}  // namespace base::log
