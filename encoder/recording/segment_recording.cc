#include "encoder/recording/segment_recording.h"

#include <exception>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/log/log.h"
#include "base/select.h"
#include "encoder/output/webm_writer/segment_merger.h"

namespace encoder::internal {
namespace {

// A recorder's own frame-record queue: the segment keeps its frames, so the recorder needs only
// the next one or two in hand.
constexpr std::size_t kRecorderQueueCapacity = 2;

}  // namespace

namespace {

// An attempt on `browser`'s current connection, not yet set up.
Attempt attemptOn(Run& run, std::size_t browser) {
  return Attempt{
      .browser = browser,
      .generation = run.pool.Generation(browser),
      .closed = run.options.browser_closed ? run.options.browser_closed(browser) : base::Signal(),
      .frames = std::make_shared<FrameQueue>(kRecorderQueueCapacity),
      .chunks = nullptr};
}

}  // namespace

base::Result<Attempt> startAttempt(Run& run, std::size_t browser, std::uint64_t index) {
  Attempt attempt = attemptOn(run, browser);
  auto chunks = run.encode_segment(run.ctx, browser, index, attempt.frames);
  if (!chunks) return std::unexpected(chunks.error());
  attempt.chunks = std::move(*chunks);
  return attempt;
}

namespace {

// The frames of a recording, or an error when it is not a whole recorder's stream: coded frames
// count one each, container bytes as the joiner reads them.
base::Result<std::uint64_t> recordedFrames(const std::vector<OutputChunk>& recording) {
  SegmentJoiner counter;
  std::string scratch;
  counter.BeginSegment();
  std::uint64_t coded = 0;
  for (const OutputChunk& chunk : recording) {
    if (const auto* bytes = std::get_if<std::string>(&chunk)) {
      QEL_RETURN_IF_ERROR(counter.Push(*bytes, scratch));
      scratch.clear();
    } else {
      ++coded;
    }
  }
  if (coded > 0) {
    if (coded != recording.size()) return base::Fail("coded frames and container bytes mixed");
    return coded;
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
                    std::vector<OutputChunk>& recording, std::size_t& recording_bytes,
                    std::uint64_t& recorded) {
  bool recorder_ended = false;
  const auto collect = [&](std::optional<OutputChunk>& chunk) {
    if (!chunk) {
      recorder_ended = true;
      return;
    }
    run.memory().Add(BytesOf(*chunk));
    recording_bytes += BytesOf(*chunk);
    recording.push_back(std::move(*chunk));
  };
  const auto stop = [&] {
    attempt.frames->Close();
    // Its connection closed: the recorder cannot finish, and waiting for it would wait for the
    // next frame's call to fail.
    return attempt.closed.Fired() && !run.ctx.IsDone() && !run.failed.Fired() ? Recorded::kFailed
                                                                              : Recorded::kStopped;
  };
  for (std::size_t next = 0; !recorder_ended;) {
    if (next == frames.kept.size()) {
      if (frames.input_ended) break;
      std::optional<ScreencastFrame> incoming;
      std::optional<OutputChunk> chunk;
      switch (base::Select(base::Done(run.ctx), base::Fired(run.failed),
                           base::Take(*segment.frames, incoming),
                           base::Take(*attempt.chunks, chunk), base::Fired(attempt.closed))) {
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
      std::optional<OutputChunk> chunk;
      switch (base::Select(base::Done(run.ctx), base::Fired(run.failed),
                           base::Put(*attempt.frames, frame, &delivered),
                           base::Take(*attempt.chunks, chunk), base::Fired(attempt.closed))) {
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
    std::optional<OutputChunk> chunk;
    switch (base::Select(base::Done(run.ctx), base::Take(*attempt.chunks, chunk),
                         base::Fired(attempt.closed))) {
      case 0:
        return Recorded::kStopped;
      case 2:
        return Recorded::kFailed;
      default:
        break;
    }
    collect(chunk);
  }
  auto counted = recordedFrames(recording);
  recorded = counted ? *counted : 0;
  if (frames.kept.empty() && recording.empty()) return Recorded::kWhole;  // no frame, no output
  return frames.input_ended && counted && *counted == frames.kept.size() ? Recorded::kWhole
                                                                         : Recorded::kFailed;
}

// The re-dial's task: after a pause that grows with the dials in a row, dials `browser` again
// and hands its recorders out again, or drops it; either way said in one line.
void redialBrowser(std::shared_ptr<Run> run, std::size_t browser) {
  const int in_a_row = run->redials_in_a_row[browser].fetch_add(1) + 1;
  const std::string name = run->browserName(browser);
  const auto drop = [&](const std::string& why) {
    if (run->pool.EndRedial(browser, false) && !run->ctx.IsDone() && !run->failed.Fired()) {
      base::log::Warningf(
          "webm encoder: browser %s is gone (%v): its segments are recorded "
          "again on the others",
          name, why);
    }
  };
  if (in_a_row > kRedialsInARow) {
    return drop("it went away " + std::to_string(kRedialsInARow) +
                " times in a row soon after being dialled again");
  }
  if (in_a_row > 1) {
    const auto pause = kRedialFirstPause * (1 << (in_a_row - 2));
    if (base::Select(base::Done(run->ctx), base::Fired(run->failed),
                     base::Fired(base::After(pause))) != 2) {
      return drop("the run ended");
    }
  }
  auto dialled = run->options.redial(run->ctx, browser);
  if (!dialled) return drop("dialling it again: " + dialled.error().message());
  (void)run->pool.EndRedial(browser, true);
  base::log::Warningf("webm encoder: browser %s went away: dialled it again", name);
}

// After a failed attempt: true when the browser itself went away (said once per loss). One that
// can be dialled again is, on a task of its own, while its recorders wait; else it is lost.
bool browserLost(const std::shared_ptr<Run>& run, const Attempt& attempt) {
  const std::size_t browser = attempt.browser;
  if (run->pool.Lost(browser)) return true;
  // Dialled again since this attempt started, or being dialled: the new connection is tried.
  if (run->pool.Generation(browser) != attempt.generation) return true;
  if (!attempt.closed.Fired() &&
      (!run->options.browser_gone || !run->options.browser_gone(browser))) {
    return false;
  }
  if (!run->options.redial) {
    if (run->pool.MarkLost(browser)) {
      base::log::Warningf(
          "webm encoder: browser %s is gone: its segments are recorded again on the others",
          run->browserName(browser));
    }
    return true;
  }
  if (run->pool.BeginRedial(browser, attempt.generation)) {
    try {
      std::thread(redialBrowser, run, browser).detach();
    } catch (const std::exception& e) {
      if (run->pool.EndRedial(browser, false)) {
        base::log::Warningf(
            "webm encoder: browser %s is gone (start its dial: %v): its "
            "segments are recorded again on the others",
            run->browserName(browser), e.what());
      }
    }
  }
  return true;
}

// The segment's task: records the segment, again from its first frame after a failure, until a
// recording is whole or the retries run out, and hands the result to the output task.
void recordSegment(std::shared_ptr<Run> run, std::shared_ptr<Segment> segment,
                   std::optional<Attempt> first) {
  SegmentFrames frames;
  std::vector<OutputChunk> recording;
  std::size_t recording_bytes = 0;
  std::optional<std::string> failure;
  // A recording cut by its browser going away is no fault of the segment: it does not count
  // against kSegmentRetries (a pool ends every session at about the same time, so a segment may
  // lose two browsers in a row), only against its own, wider bound; the re-dials' bounds end a
  // run whose browsers keep going away.
  int losses = 0;
  for (int attempts = 0; attempts <= kSegmentRetries; ++attempts) {
    std::optional<Attempt> attempt = std::move(first);
    first.reset();
    if (!attempt) {
      const auto browser = run->pool.Acquire(run->ctx, run->failed);
      if (!browser) {
        if (run->pool.NoneLeft().Fired()) failure = failure.value_or("no browser is left");
        break;
      }
      const Attempt tried = attemptOn(*run, *browser);
      auto started = startAttempt(*run, *browser, segment->index);
      if (!started) {
        failure = started.error().message();
        if (run->ctx.IsDone() || run->failed.Fired()) {  // the run is over: nothing to say
          run->pool.Release(*browser);
          break;
        }
        const bool lost = browserLost(run, tried);
        run->pool.Release(*browser);
        if (lost && ++losses <= kSegmentLosses) --attempts;
        if (!lost && attempts < kSegmentRetries) {
          base::log::Warningf("webm encoder: segment %d%v: %v: recording it again", segment->index,
                              run->onBrowser(*browser), *failure);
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
      if (result == Recorded::kWhole) run->redials_in_a_row[attempt->browser].store(0);
      run->pool.Release(attempt->browser);
      break;
    }
    const bool lost = browserLost(run, *attempt);
    run->pool.Release(attempt->browser);
    if (lost && ++losses <= kSegmentLosses) --attempts;
    if (!lost && attempts < kSegmentRetries) {
      base::log::Warningf(
          "webm encoder: segment %d%v: its recording stopped after %d of its frames: recording "
          "it again",
          segment->index, run->onBrowser(attempt->browser), recorded);
    }
  }
  segment->recording = std::move(recording);
  segment->recording_bytes = recording_bytes;
  segment->failure = std::move(failure);
  segment->recorded.Close();
}

}  // namespace

void startSegmentTask(const std::shared_ptr<Run>& run, const std::shared_ptr<Segment>& segment,
                      std::optional<Attempt> first) {
  try {
    std::thread(recordSegment, run, segment, std::move(first)).detach();
  } catch (const std::exception& e) {
    segment->failure = std::string("start segment task: ") + e.what();
    segment->recorded.Close();
  }
}

}  // namespace encoder::internal
