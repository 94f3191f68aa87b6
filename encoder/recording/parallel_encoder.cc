#include "encoder/recording/parallel_encoder.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "base/log/log.h"
#include "base/logsink/format.h"
#include "base/queue.h"
#include "base/select.h"
#include "base/signal.h"
#include "encoder/output/webm_writer/segment_merger.h"
#include "encoder/recording/recorder_pool.h"

namespace encoder {
namespace {

// A recorder's own frame-record queue: the segment keeps its frames, so the recorder needs only
// the next one or two in hand.
constexpr std::size_t kRecorderQueueCapacity = 2;

struct Segment {
  std::uint64_t index = 0;
  // From the frame task to the segment's task; the memory budget, not its capacity, bounds it.
  std::shared_ptr<FrameQueue> frames;
  std::atomic<std::uint64_t> given{0};
  std::atomic<std::size_t> frame_bytes{0};
  // Every frame of the segment was given and its queue closed: what it records should be whole.
  std::atomic<bool> complete{false};
  // Set by the segment's task before `recorded` fires: the recording (the last attempt's when
  // none was whole) and, when no attempt started recording, why.
  std::vector<std::string> recording;
  std::size_t recording_bytes = 0;
  std::optional<std::string> failure;
  base::Signal recorded;
};

using SegmentQueue = base::Queue<std::shared_ptr<Segment>>;

// What the tasks share.
struct Run {
  Run(const base::Context& context, EncodeSegment encode, ParallelOptions opts)
      : ctx(context),
        encode_segment(std::move(encode)),
        options(std::move(opts)),
        slots(static_cast<std::size_t>(options.recorders)),
        segments(static_cast<std::size_t>(options.recorders)),
        pool(options.browsers, options.recorders) {}
  const base::Context ctx;
  const EncodeSegment encode_segment;
  const ParallelOptions options;
  base::Queue<int> slots;  // one element per open segment
  SegmentQueue segments;   // from the frame task to the output task, in order
  base::Signal failed;     // the output has ended early: no more frames
  RecorderPool pool;
  // Segments joined so far: the index of the oldest open one. Raised before the budget is
  // released, so that a wait for room or for the oldest wakes to see it.
  std::atomic<std::uint64_t> joined{0};

  base::ByteBudget& memory() const { return *options.memory_budget; }
  std::string browserName(std::size_t browser) const {
    if (browser < options.browser_names.size()) return options.browser_names[browser];
    return std::to_string(browser + 1) + " of " + std::to_string(pool.browsers());
  }
};

std::shared_ptr<Segment> newSegment(std::uint64_t index, std::int64_t frames) {
  auto segment = std::make_shared<Segment>();
  segment->index = index;
  segment->frames = std::make_shared<FrameQueue>(static_cast<std::size_t>(frames));
  return segment;
}

void endSegment(Segment& segment, bool complete) {
  segment.complete.store(complete, std::memory_order_release);
  segment.frames->Close();
}

// One recorder at work on a segment.
struct Attempt {
  std::size_t browser = 0;
  std::shared_ptr<FrameQueue> frames;
  std::shared_ptr<ChunkQueue> chunks;
};

// Sets up a recorder on `browser`; the error is the set-up's.
base::Result<Attempt> startAttempt(Run& run, std::size_t browser, std::uint64_t index) {
  Attempt attempt{.browser = browser,
                  .frames = std::make_shared<FrameQueue>(kRecorderQueueCapacity),
                  .chunks = nullptr};
  auto chunks = run.encode_segment(run.ctx, browser, index, attempt.frames);
  if (!chunks) return std::unexpected(chunks.error());
  attempt.chunks = std::move(*chunks);
  return attempt;
}

// The frames of a recording, or an error when it is not a whole recorder's stream.
base::Result<std::uint64_t> recordedFrames(const std::vector<std::string>& recording) {
  SegmentJoiner counter;
  std::string scratch;
  counter.BeginSegment();
  for (const std::string& chunk : recording) {
    QEL_RETURN_IF_ERROR(counter.Push(chunk, scratch));
    scratch.clear();
  }
  QEL_RETURN_IF_ERROR(counter.EndSegment(scratch));
  return counter.blocks();
}

// A segment's own frames, and the input it still waits for.
struct SegmentFrames {
  std::vector<ScreencastFrame> kept;  // until the segment is joined
  bool input_ended = false;
};

enum class Recorded { kWhole, kFailed, kStopped };

// Feeds the segment's frames, the kept ones first, to one recorder while collecting its
// recording into `recording`, counted into the memory budget. Whole when the recorder recorded
// every frame of the segment.
Recorded recordOnce(Run& run, Segment& segment, const Attempt& attempt, SegmentFrames& frames,
                    std::vector<std::string>& recording, std::size_t& recording_bytes,
                    std::uint64_t& recorded) {
  bool recorder_ended = false;
  const auto collect = [&](std::optional<std::string>& chunk) {
    if (!chunk) {
      recorder_ended = true;
      return;
    }
    run.memory().Add(chunk->size());
    recording_bytes += chunk->size();
    recording.push_back(std::move(*chunk));
  };
  const auto stop = [&] {
    attempt.frames->Close();
    return Recorded::kStopped;
  };
  for (std::size_t next = 0; !recorder_ended;) {
    if (next == frames.kept.size()) {
      if (frames.input_ended) break;
      std::optional<ScreencastFrame> incoming;
      std::optional<std::string> chunk;
      switch (base::Select(base::Done(run.ctx), base::Fired(run.failed),
                           base::Take(*segment.frames, incoming),
                           base::Take(*attempt.chunks, chunk))) {
        case 2:
          if (!incoming) {
            frames.input_ended = true;
          } else {
            frames.kept.push_back(std::move(*incoming));
          }
          continue;
        case 3:
          collect(chunk);
          continue;
        default:
          return stop();
      }
    }
    ScreencastFrame frame = frames.kept[next];
    bool delivered = false;
    while (!delivered && !recorder_ended) {
      std::optional<std::string> chunk;
      switch (base::Select(base::Done(run.ctx), base::Fired(run.failed),
                           base::Put(*attempt.frames, frame, &delivered),
                           base::Take(*attempt.chunks, chunk))) {
        case 2:
          if (!delivered) recorder_ended = true;  // closed under us: it takes no more
          break;
        case 3:
          collect(chunk);
          break;
        default:
          return stop();
      }
    }
    if (delivered) ++next;
  }
  attempt.frames->Close();
  while (!recorder_ended) {
    std::optional<std::string> chunk;
    if (base::Select(base::Done(run.ctx), base::Take(*attempt.chunks, chunk)) == 0) {
      return Recorded::kStopped;
    }
    collect(chunk);
  }
  auto counted = recordedFrames(recording);
  recorded = counted ? *counted : 0;
  if (frames.kept.empty() && recording.empty()) return Recorded::kWhole;  // no frame, no output
  return frames.input_ended && counted && *counted == frames.kept.size() ? Recorded::kWhole
                                                                         : Recorded::kFailed;
}

// After a failed attempt: true when the browser is gone, said once per browser.
bool browserLost(Run& run, std::size_t browser) {
  if (run.pool.Lost(browser)) return true;
  if (!run.options.browser_gone || !run.options.browser_gone(browser)) return false;
  if (run.pool.MarkLost(browser)) {
    base::log::Warningf(
        "webm encoder: browser %s is gone: its segments are recorded again on "
        "the others",
        run.browserName(browser));
  }
  return true;
}

// The segment's task: records the segment, again from its first frame after a failure, until a
// recording is whole or the retries run out, and hands the result to the output task.
void recordSegment(std::shared_ptr<Run> run, std::shared_ptr<Segment> segment,
                   std::optional<Attempt> first) {
  SegmentFrames frames;
  std::vector<std::string> recording;
  std::size_t recording_bytes = 0;
  std::optional<std::string> failure;
  for (int attempts = 0; attempts <= kSegmentRetries; ++attempts) {
    std::optional<Attempt> attempt = std::move(first);
    first.reset();
    if (!attempt) {
      const auto browser = run->pool.Acquire(run->ctx, run->failed);
      if (!browser) {
        if (run->pool.NoneLeft().Fired()) failure = failure.value_or("no browser is left");
        break;
      }
      auto started = startAttempt(*run, *browser, segment->index);
      if (!started) {
        failure = started.error().message();
        const bool lost = browserLost(*run, *browser);
        run->pool.Release(*browser);
        if (!lost && attempts < kSegmentRetries) {
          base::log::Warningf("webm encoder: segment %d: %v: recording it again", segment->index,
                              *failure);
        }
        continue;
      }
      attempt = std::move(*started);
    }
    // A failed attempt's recording is dropped for the next one; the last one's is kept.
    run->memory().Release(recording_bytes);
    recording.clear();
    recording_bytes = 0;
    failure.reset();
    std::uint64_t recorded = 0;
    const Recorded result =
        recordOnce(*run, *segment, *attempt, frames, recording, recording_bytes, recorded);
    if (result != Recorded::kFailed) {
      run->pool.Release(attempt->browser);
      break;
    }
    const bool lost = browserLost(*run, attempt->browser);
    run->pool.Release(attempt->browser);
    if (!lost && attempts < kSegmentRetries) {
      base::log::Warningf(
          "webm encoder: segment %d: its recording stopped after %d of its frames: recording it "
          "again",
          segment->index, recorded);
    }
  }
  segment->recording = std::move(recording);
  segment->recording_bytes = recording_bytes;
  segment->failure = std::move(failure);
  segment->recorded.Close();
}

void startSegmentTask(const std::shared_ptr<Run>& run, const std::shared_ptr<Segment>& segment,
                      std::optional<Attempt> first) {
  try {
    std::thread(recordSegment, run, segment, std::move(first)).detach();
  } catch (const std::exception& e) {
    segment->failure = std::string("start segment task: ") + e.what();
    segment->recorded.Close();
  }
}

// Ready while the memory budget has room, or once segment `index` is the oldest open one.
class RoomOrOldestCase {
 public:
  RoomOrOldestCase(Run& run, std::uint64_t index) : run_(run), index_(index) {}
  bool TryFire() { return run_.memory().HasRoom() || isOldest(); }
  bool isOldest() const { return run_.joined.load(std::memory_order_acquire) >= index_; }
  void AddWaiter(base::internal::Waiter* w) { run_.memory().AddWaiter(w); }
  void RemoveWaiter(base::internal::Waiter* w) { run_.memory().RemoveWaiter(w); }

 private:
  Run& run_;
  std::uint64_t index_;
};

// Opens the segment after `current`: waits for a slot, hands it to the output task and starts
// its task. Null when the run ends first.
std::shared_ptr<Segment> openNext(const std::shared_ptr<Run>& run, const Segment& current) {
  int slot = 0;
  if (base::Select(base::Done(run->ctx), base::Fired(run->failed), base::Put(run->slots, slot)) !=
      2) {
    return nullptr;
  }
  auto next = newSegment(current.index + 1, run->options.segment_frames);
  auto handed = next;
  if (base::Select(base::Done(run->ctx), base::Fired(run->failed),
                   base::Put(run->segments, handed)) != 2) {
    return nullptr;
  }
  startSegmentTask(run, next, std::nullopt);
  return next;
}

// The frame task: hands each frame to its segment, moving on to the next segment (once fewer
// than N are open) when the current one is full or the memory budget is.
void distributeFrames(std::shared_ptr<Run> run, std::shared_ptr<FrameQueue> frames,
                      std::shared_ptr<base::ByteBudget> output_budget,
                      std::shared_ptr<Segment> current) {
  const base::Context& ctx = run->ctx;
  const auto segment_frames = static_cast<std::uint64_t>(run->options.segment_frames);
  bool input_ended = false;
  std::optional<ScreencastFrameMetadata> first_size;
  for (;;) {
    std::optional<ScreencastFrame> frame;
    if (base::Select(base::Done(ctx), base::Fired(run->failed), base::Take(*frames, frame)) != 2) {
      break;
    }
    if (!frame) {
      input_ended = true;
      break;
    }
    // Every recorder takes its canvas size from its first frame: all take the video's first, so
    // that the segments' Tracks agree and later sizes are drawn into it as with one recorder.
    if (!first_size) first_size = frame->metadata;
    frame->metadata.deviceWidth = first_size->deviceWidth;
    frame->metadata.deviceHeight = first_size->deviceHeight;
    // While too much output waits for a stalled reader, no frame goes in.
    if (output_budget && base::Select(base::Done(ctx), base::Fired(run->failed),
                                      base::Within(*output_budget)) != 2) {
      break;
    }
    bool next_segment = current->given.load(std::memory_order_relaxed) == segment_frames;
    bool stopped = false;
    for (;;) {
      if (next_segment) {
        endSegment(*current, true);
        current = openNext(run, *current);
        if (!current) {
          stopped = true;
          break;
        }
        next_segment = false;
      }
      RoomOrOldestCase room(*run, current->index);
      if (run->memory().HasRoom()) break;
      if (room.isOldest()) {
        // The oldest takes at least one frame; past that it ends here rather than wait for
        // itself.
        if (current->given.load(std::memory_order_relaxed) == 0) break;
        next_segment = true;
        continue;
      }
      if (base::Select(base::Done(ctx), base::Fired(run->failed), room) != 2) {
        stopped = true;
        break;
      }
    }
    if (stopped) break;
    const std::size_t bytes = frame->data.size();
    bool delivered = false;
    if (base::Select(base::Done(ctx), base::Fired(run->failed),
                     base::Put(*current->frames, *frame, &delivered)) != 2 ||
        !delivered) {
      break;
    }
    run->memory().Add(bytes);
    current->frame_bytes.fetch_add(bytes, std::memory_order_relaxed);
    current->given.fetch_add(1, std::memory_order_relaxed);
  }
  if (current) endSegment(*current, input_ended);
  run->segments.Close();
}

// The output task: joins the segments' recordings in segment order onto `output`.
void joinSegments(std::shared_ptr<Run> run, std::shared_ptr<ChunkQueue> output,
                  std::shared_ptr<base::ByteBudget> budget) {
  SegmentJoiner joiner;
  bool ok = true;
  // The first failure ends the output, said once: the driver need not say it again.
  const auto end_here = [&](const std::string& why) {
    if (!why.empty()) base::log::Errorf("%v", why);
    ok = false;
    if (run->options.stats) run->options.stats->end_said = true;
    run->failed.Close();
    output->Close();
  };
  const auto emit = [&](std::string& bytes) {
    if (bytes.empty() || !ok) return;
    if (budget) budget->Add(bytes.size());
    const std::size_t size = bytes.size();
    if (!output->Push(std::move(bytes))) {
      // Nobody takes the output any more: nothing recorded from here on can go anywhere.
      if (budget) budget->Release(size);
      end_here("");
    }
    bytes.clear();
  };
  while (auto next = run->segments.Pop()) {
    Segment& s = **next;
    s.recorded.Wait();  // every segment's task ends by itself once the run has failed
    if (ok && s.failure && s.recording.empty()) {
      end_here(base::logsink::Sprintf("webm encoder: segment %d: %v", s.index, *s.failure));
    }
    if (ok) {
      joiner.BeginSegment();
      std::string out;
      for (const std::string& chunk : s.recording) {
        auto joined = joiner.Push(chunk, out);
        emit(out);
        if (!joined) {
          end_here(base::logsink::Sprintf("webm encoder: segment %d: %v", s.index,
                                          joined.error().message()));
          break;
        }
      }
      // No frame at all (an input with none): nothing was recorded, and nothing is missing.
      const bool empty = s.given.load(std::memory_order_relaxed) == 0 &&
                         s.complete.load(std::memory_order_acquire);
      if (ok && !empty) {
        auto ended = joiner.EndSegment(out);
        emit(out);
        if (!ended && ok) {
          end_here(base::logsink::Sprintf("webm encoder: segment %d: %v", s.index,
                                          ended.error().message()));
        }
      }
      const std::uint64_t given = s.given.load(std::memory_order_relaxed);
      if (ok && joiner.blocks() != given) {
        end_here(base::logsink::Sprintf(
            "webm encoder: segment %d recorded %d of its %d frames: the recording ends there",
            s.index, joiner.blocks(), given));
      } else if (ok && !s.complete.load(std::memory_order_acquire)) {
        end_here("");  // the recording was cut short there: nothing may follow
      }
    }
    run->joined.store(s.index + 1, std::memory_order_release);
    run->memory().Release(s.frame_bytes.load(std::memory_order_relaxed) + s.recording_bytes);
    s.recording.clear();
    (void)run->slots.Pop();
  }
  output->Close();
}

}  // namespace

std::int64_t defaultSegmentFrames(double frame_rate, std::optional<double> keyframe_interval) {
  const double seconds = keyframe_interval.value_or(2.0);
  const double frames = std::round(seconds * frame_rate);
  if (!std::isfinite(frames) || frames < 1) return 1;
  return static_cast<std::int64_t>(std::min(frames, 1e12));
}

base::Result<std::shared_ptr<ChunkQueue>> EncodeParallelWebM(
    const base::Context& ctx, EncodeSegment encode_segment, std::shared_ptr<FrameQueue> frames,
    ParallelOptions options, std::shared_ptr<base::ByteBudget> output_budget) {
  options.recorders = std::max<std::int64_t>(1, options.recorders);
  options.segment_frames = std::max<std::int64_t>(1, options.segment_frames);
  options.browsers = std::max<std::size_t>(1, options.browsers);
  if (!options.memory_budget) {
    options.memory_budget =
        std::make_shared<base::ByteBudget>(std::numeric_limits<std::size_t>::max());
  }
  auto run = std::make_shared<Run>(ctx, std::move(encode_segment), std::move(options));
  // The first set-up is the start-up's: its failure is returned, not retried.
  const auto browser = run->pool.Acquire(ctx, run->failed);
  if (!browser) return base::Fail("no recorder free");
  auto first_attempt = startAttempt(*run, *browser, 0);
  if (!first_attempt) return std::unexpected(first_attempt.error());
  auto first = newSegment(0, run->options.segment_frames);
  (void)run->slots.Push(0);
  (void)run->segments.Push(first);

  auto output = std::make_shared<ChunkQueue>(kChunkQueueCapacity);
  try {
    std::thread(joinSegments, run, output, output_budget).detach();
  } catch (const std::exception& e) {
    first_attempt->frames->Close();
    return base::Fail(std::string("start segment output task: ") + e.what());
  }
  startSegmentTask(run, first, std::move(*first_attempt));
  try {
    std::thread(distributeFrames, run, std::move(frames), output_budget, first).detach();
  } catch (const std::exception& e) {
    endSegment(*first, false);
    run->segments.Close();
    return base::Fail(std::string("start segment frame task: ") + e.what());
  }
  return output;
}

}  // namespace encoder
