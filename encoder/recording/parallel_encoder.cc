#include "encoder/recording/parallel_encoder.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "base/log/log.h"
#include "base/queue.h"
#include "base/select.h"
#include "base/signal.h"
#include "encoder/output/webm_writer/segment_merger.h"

namespace encoder {
namespace {

struct Segment {
  std::uint64_t index = 0;
  std::shared_ptr<FrameQueue> frames;
  std::shared_ptr<ChunkQueue> chunks;  // null: its set-up failed
  std::atomic<std::uint64_t> given{0};
  // Every frame of the segment was given and its queue closed: what it records should be whole.
  std::atomic<bool> complete{false};
};

using SegmentQueue = base::Queue<std::shared_ptr<Segment>>;

// What the two tasks share.
struct Run {
  explicit Run(std::int64_t recorders)
      : slots(static_cast<std::size_t>(recorders)), segments(static_cast<std::size_t>(recorders)) {}
  base::Queue<int> slots;  // one element per open segment
  SegmentQueue segments;   // from the frame task to the output task, in order
  base::Signal failed;     // the output has ended early: no more frames
};

// A segment's frame-record queue holds all of its frames: handing them over must not wait for its
// recorder, or the frames would go in at one recorder's pace. The N segments open bound them.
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

// The next segment's set-up, made on a task of its own while the one before it takes its frames,
// so that a tab's set-up does not hold the frames back.
struct Opening {
  std::shared_ptr<Segment> segment;
  std::optional<base::Error> error;  // set before `ready` fires
  base::Signal ready;
};

std::shared_ptr<Opening> startOpening(const base::Context& ctx, const EncodeSegment& encode_segment,
                                      std::uint64_t index, std::int64_t frames) {
  auto opening = std::make_shared<Opening>();
  opening->segment = newSegment(index, frames);
  try {
    std::thread([ctx, encode_segment, opening] {
      auto chunks = encode_segment(ctx, opening->segment->index, opening->segment->frames);
      if (chunks) {
        opening->segment->chunks = std::move(*chunks);
      } else {
        opening->error = chunks.error();
      }
      opening->ready.Close();
    }).detach();
  } catch (const std::exception& e) {
    opening->error = base::Error(std::string("start segment set-up task: ") + e.what());
    opening->ready.Close();
  }
  return opening;
}

// The frame task: hands each frame to its segment's recorder, moving on to the next segment
// (once fewer than N are open) when the current one is full.
void distributeFrames(base::Context ctx, EncodeSegment encode_segment,
                      std::shared_ptr<FrameQueue> frames, ParallelOptions options,
                      std::shared_ptr<base::ByteBudget> budget, std::shared_ptr<Run> run,
                      std::shared_ptr<Segment> current) {
  bool input_ended = false;
  std::optional<ScreencastFrameMetadata> first_size;
  std::shared_ptr<Opening> next =
      startOpening(ctx, encode_segment, current->index + 1, options.segment_frames);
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
    if (budget &&
        base::Select(base::Done(ctx), base::Fired(run->failed), base::Within(*budget)) != 2) {
      break;
    }
    if (current->given.load(std::memory_order_relaxed) ==
        static_cast<std::uint64_t>(options.segment_frames)) {
      endSegment(*current, true);
      int slot = 0;
      if (base::Select(base::Done(ctx), base::Fired(run->failed), base::Put(run->slots, slot)) !=
          2) {
        current.reset();
        break;
      }
      if (base::Select(base::Done(ctx), base::Fired(run->failed), base::Fired(next->ready)) != 2) {
        current.reset();
        break;
      }
      current = next->segment;
      if (next->error) {
        base::log::Errorf("webm encoder: segment %d: %v", current->index, next->error->message());
      }
      next = current->chunks
                 ? startOpening(ctx, encode_segment, current->index + 1, options.segment_frames)
                 : nullptr;
      auto handed = current;
      if (base::Select(base::Done(ctx), base::Fired(run->failed),
                       base::Put(run->segments, handed)) != 2 ||
          !current->chunks) {
        break;
      }
    }
    bool delivered = false;
    if (base::Select(base::Done(ctx), base::Fired(run->failed),
                     base::Put(*current->frames, *frame, &delivered)) != 2 ||
        !delivered) {
      break;
    }
    current->given.fetch_add(1, std::memory_order_relaxed);
  }
  if (current) endSegment(*current, input_ended);
  // A segment set up ahead and never used: its recorder ends with no frame and closes its tab.
  // Its set-up is waited for, so that no tab is left half made behind us.
  if (next) {
    (void)base::Select(base::Done(ctx), base::Fired(next->ready));
    endSegment(*next->segment, false);
  }
  run->segments.Close();
}

// The output task: joins the segments' recordings in segment order onto `output`.
void joinSegments(std::shared_ptr<Run> run, std::shared_ptr<ChunkQueue> output,
                  std::shared_ptr<base::ByteBudget> budget) {
  SegmentJoiner joiner;
  bool ok = true;
  const auto emit = [&](std::string& bytes) {
    if (bytes.empty()) return;
    if (budget) budget->Add(bytes.size());
    (void)output->Push(std::move(bytes));
    bytes.clear();
  };
  while (auto segment = run->segments.Pop()) {
    Segment& s = **segment;
    const bool was_ok = ok;
    if (ok && !s.chunks) ok = false;  // its set-up failed: logged
    if (ok) {
      joiner.BeginSegment();
      std::string out;
      while (auto chunk = s.chunks->Pop()) {
        auto joined = joiner.Push(*chunk, out);
        emit(out);
        if (!joined) {
          base::log::Errorf("webm encoder: segment %d: %v", s.index, joined.error().message());
          ok = false;
          break;
        }
      }
      // No frame at all (an input with none): nothing was recorded, and nothing is missing.
      const bool empty = s.given.load(std::memory_order_relaxed) == 0 &&
                         s.complete.load(std::memory_order_acquire);
      if (ok && !empty) {
        auto ended = joiner.EndSegment(out);
        emit(out);
        if (!ended) {
          base::log::Errorf("webm encoder: segment %d: %v", s.index, ended.error().message());
          ok = false;
        }
      }
      const std::uint64_t given = s.given.load(std::memory_order_relaxed);
      if (ok && joiner.blocks() != given) {
        base::log::Errorf(
            "webm encoder: segment %d recorded %d of its %d frames: the recording ends there",
            s.index, joiner.blocks(), given);
        ok = false;
      } else if (ok && !s.complete.load(std::memory_order_acquire)) {
        ok = false;  // the recording was cut short there: nothing may follow
      }
    }
    if (was_ok && !ok) {
      run->failed.Close();
      output->Close();
    }
    // The rest of a failed or skipped segment's output is dropped, so that its recorder ends.
    if (s.chunks) {
      while (s.chunks->Pop()) {
      }
    }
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
  auto run = std::make_shared<Run>(options.recorders);
  auto first = newSegment(0, options.segment_frames);
  auto chunks = encode_segment(ctx, 0, first->frames);
  if (!chunks) return std::unexpected(chunks.error());
  first->chunks = std::move(*chunks);
  (void)run->slots.Push(0);
  (void)run->segments.Push(first);

  auto output = std::make_shared<ChunkQueue>(kChunkQueueCapacity);
  try {
    std::thread(joinSegments, run, output, output_budget).detach();
  } catch (const std::exception& e) {
    endSegment(*first, false);
    return base::Fail(std::string("start segment output task: ") + e.what());
  }
  try {
    std::thread(distributeFrames, ctx, std::move(encode_segment), std::move(frames), options,
                output_budget, run, first)
        .detach();
  } catch (const std::exception& e) {
    endSegment(*first, false);
    run->segments.Close();
    return base::Fail(std::string("start segment frame task: ") + e.what());
  }
  return output;
}

}  // namespace encoder
