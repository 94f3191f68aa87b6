// Process support for the diagnostic log: the process-wide Initialized state, which decides the
// log's mode, and the flush registry, whose actions the log runs with a time limit before the
// process ends. This program never initialises the process, so the log stays in its uninitialised
// mode for the whole run.
//
//   base::vantle::OnFlush([] { file_sink.Flush(); });
//   if (auto status = base::vantle::FlushWithTimeout(10s); !status) Report(status.error());
#ifndef BASE_VANTLE_VANTLE_H_
#define BASE_VANTLE_VANTLE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/error.h"
#include "base/timer.h"

namespace base::vantle {

// Any thread. Whether the process initialisation step has run; never, in this program.
bool Initialized();

// Flush actions in registration order, each with the stack of the task that registered it (its
// source, for reports on actions that overrun their limit).
class FlushRegistry {
 public:
  FlushRegistry();
  FlushRegistry(const FlushRegistry&) = delete;
  FlushRegistry& operator=(const FlushRegistry&) = delete;

  // Any thread. Appends `action`, noting the calling task's stack as its source.
  void OnFlush(std::function<void()> action);

  // Any thread. Runs every registered action, last registered first, on a worker task and waits
  // for them for at most `limit`. Fails with "vantle.FlushWithTimeout: timed out, ..." and a report
  // of each action's time and source when they did not all finish in time; the actions that are
  // still running are left to finish on their own.
  Status FlushWithTimeout(Clock::duration limit);

  // Any thread except a flush action's own. True while a worker runs the actions; does not wait.
  bool IsFlushing() const;

 private:
  struct Entry {
    std::function<void()> action;
    std::vector<std::uintptr_t> source;
  };

  std::mutex mu_;  // the registry lock: guards entries_
  std::vector<Entry> entries_;
  // The flushing lock, held by the worker while actions run; shared with workers that outlive a
  // FlushWithTimeout call.
  std::shared_ptr<std::mutex> flushing_;
};

// The process-wide registry, never destroyed.
FlushRegistry& ProcessFlushRegistry();

// Any thread. The operations of the process-wide registry.
void OnFlush(std::function<void()> action);
Status FlushWithTimeout(Clock::duration limit);
bool IsFlushing();

}  // namespace base::vantle

#endif  // BASE_VANTLE_VANTLE_H_
