// Numeric ids of tasks for log lines: each thread gets one positive id, from a counter of the
// log's own, the first time it asks, and keeps it for its life. The process's start-up thread
// always has id 1, whichever thread asks first.
#ifndef BASE_LOG_TASK_ID_H_
#define BASE_LOG_TASK_ID_H_

#include <cstdint>

namespace base::log {

// Any thread, async-signal-safe. The calling thread's task id.
std::int64_t CurrentTaskID();

}  // namespace base::log

#endif  // BASE_LOG_TASK_ID_H_
