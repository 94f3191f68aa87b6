// An ordered, bounded pool of worker threads: a producer hands in jobs (bytes) one after another,
// several workers turn them into results at once, and a consumer takes the results in the order
// the jobs came in. At most `max_frames` jobs are in the pool at a time (handed in, not yet taken
// out), and no job is handed in while `max_bytes` or more are held (the job's bytes until it is
// done, then its result's), so the pool's memory is bounded by both. A job that fails comes out as
// its error, in its place. Close() is the cancellation: it wakes every wait at once and drops
// whatever is still in the pool.
//
//   pixels::OrderedPool<Frame> pool({.workers = 4}, [] { return MakeWork(); });
//   producer: while (auto png = images->Pop()) if (!pool.Submit(std::move(*png))) break;
//             pool.Finish();
//   consumer: while (auto out = pool.Next()) if (out->result) Use(*out->result); else Log(...);
//
// `Out` must have a free function `std::size_t HeldBytes(const Out&)` (found by argument-dependent
// lookup): what a result holds, for the byte bound.
#ifndef ENCODER_INPUT_PIXELS_ORDERED_POOL_H_
#define ENCODER_INPUT_PIXELS_ORDERED_POOL_H_

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/byte_budget.h"
#include "base/error.h"
#include "base/queue.h"
#include "base/select.h"
#include "base/signal.h"

namespace encoder::pixels {

struct OrderedPoolOptions {
  std::size_t workers = 1;     // at least 1
  std::size_t max_frames = 8;  // jobs in the pool at most; at least 1
  std::size_t max_bytes = std::numeric_limits<std::size_t>::max();
};

template <typename Out>
class OrderedPool {
 public:
  // The work on one job, called on a worker thread. The factory makes one for each worker, so
  // that per-thread state (a converter's set-up) needs no lock.
  using Work = std::function<base::Result<Out>(std::string job)>;
  using WorkFactory = std::function<Work()>;

  struct Output {
    std::uint64_t index;  // the job's place in the input, from 0
    base::Result<Out> result;
  };

  OrderedPool(OrderedPoolOptions options, const WorkFactory& factory)
      : frames_(std::max<std::size_t>(options.max_frames, 1)),
        bytes_(options.max_bytes),
        order_(std::make_shared<base::Queue<std::shared_ptr<Slot>>>(frames_.limit())),
        jobs_(std::make_shared<base::Queue<Job>>(frames_.limit())) {
    const std::size_t workers = std::max<std::size_t>(options.workers, 1);
    for (std::size_t i = 0; i < workers; ++i) {
      workers_.emplace_back([this, work = factory()] { runWorker(work); });
    }
  }
  OrderedPool(const OrderedPool&) = delete;
  OrderedPool& operator=(const OrderedPool&) = delete;

  // Closes the pool and joins the workers (a job in progress is finished first).
  ~OrderedPool() {
    Close();
    for (auto& worker : workers_) worker.join();
  }

  // The producer's thread only. Hands in the next job, waiting while the pool is full. False,
  // dropping the job, once the pool is closed or finished.
  bool Submit(std::string job) {
    // Select returns on the first ready case: both bounds are checked again together. (Workers
    // add to the bytes as results replace jobs, so the byte bound is as of this check.)
    while (!closed_.Fired() && !(frames_.HasRoom() && bytes_.HasRoom())) {
      base::Select(base::Fired(closed_), base::Within(frames_));
      base::Select(base::Fired(closed_), base::Within(bytes_));
    }
    if (closed_.Fired()) return false;
    auto slot = std::make_shared<Slot>(next_index_, job.size());
    // Neither push waits: both queues have room for every job the frame bound lets in.
    if (!order_->Push(slot)) return false;
    ++next_index_;
    frames_.Add(1);
    bytes_.Add(slot->bytes);
    return jobs_->Push(Job{std::move(job), slot});
  }

  // The producer's thread only. No more jobs: Next() ends after the last result.
  void Finish() {
    order_->Close();
    jobs_->Close();
  }

  // The consumer's thread only. The next result in input order, waiting for it; nullopt after the
  // last one once the producer has finished, or at once when the pool is closed.
  std::optional<Output> Next() {
    std::optional<std::shared_ptr<Slot>> slot = std::move(front_);
    front_.reset();
    if (!slot && (base::Select(base::Fired(closed_), base::Take(*order_, slot)) == 0 || !slot)) {
      return std::nullopt;
    }
    if (base::Select(base::Fired(closed_), base::Fired((*slot)->done)) == 0) return std::nullopt;
    Output output{(*slot)->index, std::move(*(*slot)->result)};
    bytes_.Release((*slot)->bytes);
    frames_.Release(1);
    return output;
  }

  // The consumer's thread only. Fires once the next result is ready, so that Next() would not
  // wait for it: for a consumer that waits for other things too (Select). Never fires while no
  // job is in the pool.
  base::Signal NextReady() {
    if (!front_) {
      std::optional<std::shared_ptr<Slot>> slot;
      using Status = typename base::Queue<std::shared_ptr<Slot>>::TryStatus;
      const Status status = order_->TryPop(slot);
      if (status != Status::kDone || !slot) {
        // Closed or finished with nothing left: Next() would not wait either.
        if (status == Status::kClosed || closed_.Fired()) return closed_fired_;
        return base::Signal();
      }
      front_ = std::move(slot);
    }
    return (*front_)->done;
  }

  // Any thread. Cancels: every wait in Submit and Next returns, workers skip the jobs left.
  void Close() {
    closed_.Close();
    order_->Close();
    jobs_->Close();
    frames_.Close();
    bytes_.Close();
  }

  // Any thread. What the pool holds now: jobs handed in and not yet taken out, and their bytes.
  std::size_t FramesHeld() const { return frames_.InTransit(); }
  std::size_t BytesHeld() const { return bytes_.InTransit(); }

 private:
  struct Slot {
    Slot(std::uint64_t i, std::size_t b) : index(i), bytes(b) {}
    const std::uint64_t index;
    std::size_t bytes;                        // what it holds: its job's, then its result's
    std::optional<base::Result<Out>> result;  // written by the worker before `done` fires
    base::Signal done;
  };
  struct Job {
    std::string bytes;
    std::shared_ptr<Slot> slot;
  };

  void runWorker(const Work& work) {
    while (auto job = jobs_->Pop()) {
      if (closed_.Fired()) continue;
      Slot& slot = *job->slot;
      const std::size_t in = job->bytes.size();
      base::Result<Out> result = runJob(work, std::move(job->bytes));
      const std::size_t out = result ? HeldBytes(*result) : 0;
      // One net change, so that the count neither dips below what is held (letting a job in past
      // the bound) nor rises above it for a moment (which a reader of BytesHeld would see).
      if (out >= in) {
        bytes_.Add(out - in);
      } else {
        bytes_.Release(in - out);
      }
      slot.bytes = out;
      slot.result.emplace(std::move(result));
      slot.done.Close();
    }
  }

  // Nothing is thrown across the pool: a job that throws (out of memory) fails as an error.
  static base::Result<Out> runJob(const Work& work, std::string bytes) {
    try {
      return work(std::move(bytes));
    } catch (const std::exception& e) {
      return base::Fail(std::string("job failed: ") + e.what());
    }
  }

  base::ByteBudget frames_;  // jobs, counted one each
  base::ByteBudget bytes_;
  base::Signal closed_;
  std::uint64_t next_index_ = 0;                // the producer's
  std::optional<std::shared_ptr<Slot>> front_;  // the consumer's: taken from order_ by NextReady
  const base::Signal closed_fired_ = [] {
    base::Signal fired;
    fired.Close();
    return fired;
  }();
  const std::shared_ptr<base::Queue<std::shared_ptr<Slot>>> order_;  // slots in input order
  const std::shared_ptr<base::Queue<Job>> jobs_;
  std::vector<std::thread> workers_;
};

}  // namespace encoder::pixels

#endif  // ENCODER_INPUT_PIXELS_ORDERED_POOL_H_
