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
#include <variant>

#include "base/log/log.h"
#include "base/logsink/format.h"
#include "base/queue.h"
#include "base/select.h"
#include "base/signal.h"
#include "encoder/output/webm_writer/segment_merger.h"
#include "encoder/recording/internal/parallel_run.h"
#include "encoder/recording/recorder_pool.h"
#include "encoder/recording/segment_recording.h"
#include "encoder/recording/transparency_watch.h"

namespace encoder {
namespace {

using internal::endSegment;
using internal::newSegment;
using internal::Run;
using internal::Segment;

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
  internal::startSegmentTask(run, next, std::nullopt);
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
    if (!first_size) {
      first_size = frame->metadata;
      if (run->options.stream_transparency) {
        run->options.stream_transparency->Set(FrameShowsTransparency(frame->data));
      }
    }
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

// Whether two segments' tracks describe the same video, as one writer can take it.
bool sameVideo(const VideoTrack& a, const VideoTrack& b) {
  return a.codec == b.codec && a.codec_string == b.codec_string && a.width == b.width &&
         a.height == b.height && a.description == b.description &&
         a.colour.matrix == b.colour.matrix && a.colour.full_range == b.colour.full_range &&
         a.colour.transfer == b.colour.transfer && a.colour.primaries == b.colour.primaries;
}

// The joining of segments recorded as coded frames: every frame on the first segment's track,
// each later segment's times (which start at 0 again) after the last frame of the one before,
// so that they rise across segments (with a frame rate the writer times frames by their count).
class CodedJoiner {
 public:
  // An error when the frame's track is not the first segment's.
  base::Status Add(CodedFrame& frame) {
    if (!track_) {
      track_ = frame.track;
    } else if (frame.track != track_ && !sameVideo(*frame.track, *track_)) {
      return base::Fail("its track differs from the first segment's");
    }
    frame.track = track_;
    frame.chunk.timestamp_us += offset_us_;
    if (last_us_) gap_us_ = std::max<std::int64_t>(frame.chunk.timestamp_us - *last_us_, 1000);
    last_us_ = frame.chunk.timestamp_us;
    ++frames_;
    return base::Ok();
  }
  void EndSegment() {
    if (last_us_) offset_us_ = *last_us_ + gap_us_;
    frames_ = 0;
  }
  // Frames of the current segment passed on so far.
  std::uint64_t frames() const { return frames_; }

 private:
  std::shared_ptr<const VideoTrack> track_;
  std::int64_t offset_us_ = 0;
  std::int64_t gap_us_ = 1000;
  std::optional<std::int64_t> last_us_;
  std::uint64_t frames_ = 0;
};

// The output task: joins the segments' recordings in segment order onto `output`.
void joinSegments(std::shared_ptr<Run> run, std::shared_ptr<OutputQueue> output,
                  std::shared_ptr<base::ByteBudget> budget) {
  SegmentJoiner joiner;
  CodedJoiner coded;
  // Which form the first recorded segment came in: every segment must come in it.
  std::optional<bool> in_coded_frames;
  bool ok = true;
  // The first failure ends the output, said once: the driver need not say it again.
  const auto end_here = [&](const std::string& why) {
    if (!why.empty()) base::log::Errorf("%v", why);
    ok = false;
    if (run->options.stats) run->options.stats->end_said = true;
    run->failed.Close();
    output->Close();
  };
  const auto emit = [&](OutputChunk item) {
    if (!ok) return;
    const std::size_t size = BytesOf(item);
    if (budget) budget->Add(size);
    if (!output->Push(std::move(item))) {
      // Nobody takes the output any more: nothing recorded from here on can go anywhere.
      if (budget) budget->Release(size);
      end_here("");
    }
  };
  const auto emit_bytes = [&](std::string& bytes) {
    if (!bytes.empty()) emit(std::move(bytes));
    bytes.clear();
  };
  const auto fail_segment = [&](const Segment& s, const std::string& why) {
    end_here(base::logsink::Sprintf("webm encoder: segment %d: %v", s.index, why));
  };
  while (auto next = run->segments.Pop()) {
    Segment& s = **next;
    s.recorded.Wait();  // every segment's task ends by itself once the run has failed
    if (ok && s.failure && s.recording.empty()) fail_segment(s, *s.failure);
    if (ok) {
      joiner.BeginSegment();
      std::string out;
      for (OutputChunk& chunk : s.recording) {
        const bool is_coded = std::holds_alternative<CodedFrame>(chunk);
        if (!in_coded_frames) in_coded_frames = is_coded;
        if (*in_coded_frames != is_coded) {
          fail_segment(s, "recorded on another route than the first segment");
          break;
        }
        if (is_coded) {
          CodedFrame& frame = std::get<CodedFrame>(chunk);
          if (auto added = coded.Add(frame); !added) {
            fail_segment(s, added.error().message());
            break;
          }
          emit(std::move(frame));
          continue;
        }
        auto joined = joiner.Push(std::get<std::string>(chunk), out);
        emit_bytes(out);
        if (!joined) {
          fail_segment(s, joined.error().message());
          break;
        }
      }
      // No frame at all (an input with none): nothing was recorded, and nothing is missing.
      const bool empty = s.given.load(std::memory_order_relaxed) == 0 &&
                         s.complete.load(std::memory_order_acquire);
      const bool coded_segment = in_coded_frames.value_or(false);
      if (ok && !empty && !coded_segment) {
        auto ended = joiner.EndSegment(out);
        emit_bytes(out);
        if (!ended && ok) fail_segment(s, ended.error().message());
      }
      const std::uint64_t given = s.given.load(std::memory_order_relaxed);
      const std::uint64_t recorded = coded_segment ? coded.frames() : joiner.blocks();
      coded.EndSegment();
      if (ok && recorded != given) {
        end_here(base::logsink::Sprintf(
            "webm encoder: segment %d recorded %d of its %d frames: the recording ends there",
            s.index, recorded, given));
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

base::Result<std::shared_ptr<OutputQueue>> EncodeParallel(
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
  auto first_attempt = internal::startAttempt(*run, *browser, 0);
  if (!first_attempt) return std::unexpected(first_attempt.error());
  auto first = newSegment(0, run->options.segment_frames);
  (void)run->slots.Push(0);
  (void)run->segments.Push(first);

  auto output = std::make_shared<OutputQueue>(kOutputQueueCapacity);
  try {
    std::thread(joinSegments, run, output, output_budget).detach();
  } catch (const std::exception& e) {
    first_attempt->frames->Close();
    return base::Fail(std::string("start segment output task: ") + e.what());
  }
  internal::startSegmentTask(run, first, std::move(*first_attempt));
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
