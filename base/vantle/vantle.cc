/*
 * Keeps a list of flush actions and runs a snapshot of it on a detached worker while the caller
 * waits for completion or the deadline. Worker and caller share one FlushRun, so the worker can
 * outlive the call; its mutex guards the progress from which a timeout report is built. The
 * registry's separate flushing mutex lets one worker run at a time and is what IsFlushing probes.
 */
#include "base/vantle/vantle.h"

#include <atomic>
#include <exception>
#include <string>
#include <thread>
#include <utility>

#include "base/logsink/format.h"
#include "base/select.h"
#include "base/signal.h"
#include "base/stackdump/stackdump.h"

namespace base::vantle {
namespace {

// Set only by a process initialisation step, which this program does not have.
std::atomic<bool> initialized{false};

// What one FlushWithTimeout call shares with its worker.
struct FlushRun {
  struct Action {
    std::function<void()> action;
    std::vector<std::uintptr_t> source;
  };
  std::vector<Action> actions;
  Signal done;

  std::mutex mu;  // guards the progress below
  std::vector<Clock::time_point> finished;
  std::size_t last_finished = 0;  // index of the last finished action; actions.size() before any
};

void runActions(const std::shared_ptr<FlushRun>& run, const std::shared_ptr<std::mutex>& flushing,
                Clock::time_point deadline) {
  {
    std::lock_guard hold(*flushing);
    // Testing before decrementing lets the unsigned index stop after 0: three actions run as 2, 1,
    // 0.
    for (std::size_t i = run->actions.size(); i-- > 0;) {
      run->actions[i].action();
      const Clock::time_point now = Clock::now();
      {
        // Both fields change under one lock, so a report never sees an index without its finish
        // time.
        std::lock_guard lock(run->mu);
        run->finished[i] = now;
        run->last_finished = i;
      }
      if (now > deadline) break;
    }
  }
  // Closed after the flushing lock is released, so a caller woken by it does not find its own
  // worker still flushing.
  run->done.Close();
}

}  // namespace

bool Initialized() { return initialized.load(std::memory_order_acquire); }

FlushRegistry::FlushRegistry() : flushing_(std::make_shared<std::mutex>()) {}

void FlushRegistry::OnFlush(std::function<void()> action) {
  std::vector<std::uintptr_t> source = stackdump::CallerPCs(1);
  std::lock_guard lock(mu_);
  entries_.push_back({std::move(action), std::move(source)});
}

Status FlushRegistry::FlushWithTimeout(Clock::duration limit) {
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + limit;
  auto run = std::make_shared<FlushRun>();
  {
    std::lock_guard lock(mu_);
    // Copied so that the actions run without mu_ held; one that registers another action does not
    // deadlock, and the addition waits for the next call.
    for (const Entry& entry : entries_) run->actions.push_back({entry.action, entry.source});
  }
  const std::size_t count = run->actions.size();
  run->finished.assign(count, Clock::time_point{});
  run->last_finished = count;

  try {
    // std::thread copies its arguments, so the worker holds its own references to `run` and the
    // flushing mutex.
    std::thread(runActions, run, flushing_, deadline).detach();
  } catch (const std::exception& e) {
    return Fail(std::string("vantle.FlushWithTimeout: start flush task: ") + e.what());
  }

  Signal limit_passed;
  const std::uint64_t timer = ScheduleAt(deadline, [limit_passed] { limit_passed.Close(); });
  const std::size_t woken = Select(Fired(run->done), Fired(limit_passed));
  CancelTimer(timer);
  if (woken == 0) return Ok();

  std::lock_guard lock(run->mu);
  const std::size_t last = run->last_finished;
  // Action 0 runs last, so index 0 means the worker finished them all just as the limit passed.
  if (last == 0) return Ok();
  const Clock::time_point now = Clock::now();
  std::string report;
  // Durations are gaps between finishes. With finishes 10ms and 30ms after the start, the report
  // shows 10ms and 20ms; the first gap includes any wait for the flushing lock.
  Clock::time_point previous = start;
  for (std::size_t i = count; i-- > last;) {
    report += logsink::Sprintf("flusher %d took %v, source:\n%s\n", i, run->finished[i] - previous,
                               stackdump::Symbolize(run->actions[i].source));
    previous = run->finished[i];
  }
  const std::size_t running = last - 1;
  report += logsink::Sprintf("flusher %d is taking %v, source:\n%s\n", running, now - previous,
                             stackdump::Symbolize(run->actions[running].source));
  return Fail(logsink::Sprintf(
      "vantle.FlushWithTimeout: timed out, executing flush handlers exceeded %v (%d flushers "
      "remaining), profile:\n%s",
      limit, running, report));
}

bool FlushRegistry::IsFlushing() const {
  if (!flushing_->try_lock()) return true;
  flushing_->unlock();
  return false;
}

FlushRegistry& ProcessFlushRegistry() {
  static auto* registry = new FlushRegistry;
  return *registry;
}

void OnFlush(std::function<void()> action) { ProcessFlushRegistry().OnFlush(std::move(action)); }
Status FlushWithTimeout(Clock::duration limit) {
  return ProcessFlushRegistry().FlushWithTimeout(limit);
}
bool IsFlushing() { return ProcessFlushRegistry().IsFlushing(); }

}  // namespace base::vantle
