/*
 * Draws a recording's running totals from a thread of its own. Start builds a State shared by that
 * thread and the log hooks; the thread then waits, reads the counters, formats them and writes
 * under the sink's lock until the stop signal closes. In the rewritten style the hooks wipe the
 * line before a log line and put it back afterwards. Stop closes the signal and joins the thread
 * before it clears the line, so no drawing can follow the clear.
 */
#include "encoder/command/progress.h"

#include <cstdio>
#include <string_view>
#include <utility>

#include "base/log/stderr_sink.h"
#include "base/select.h"
#include "base/timer.h"

namespace encoder {
namespace {

// Back to the start of the line, and everything from there to its end erased.
constexpr std::string_view kClearLine = "\r\x1b[K";

// The unit is chosen from the exact count, before rounding: 1048575 reads "1024.0 KiB" and 1048576
// reads "1.0 MiB".
std::string formatBytes(std::uint64_t bytes) {
  char text[32];
  const double b = static_cast<double>(bytes);
  if (bytes < 1024) {
    std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
  } else if (bytes < (1u << 20)) {
    std::snprintf(text, sizeof text, "%.1f KiB", b / 1024);
  } else if (bytes < (1u << 30)) {
    std::snprintf(text, sizeof text, "%.1f MiB", b / (1 << 20));
  } else {
    std::snprintf(text, sizeof text, "%.2f GiB", b / (1 << 30));
  }
  return text;
}

// Part seconds are dropped, so 1999 ms reads "0:01". Hours appear from 3600 s on: 3725 s gives 1,
// 62 % 60 = 2 and 5, hence "1:02:05".
std::string formatElapsed(std::chrono::milliseconds elapsed) {
  const long long s = elapsed.count() / 1000;
  char text[32];
  if (s < 3600) {
    std::snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
  }
  return text;
}

}  // namespace

// Everything but the figures is guarded by the log's standard-error lock: the drawing task writes
// under WithLock and the hooks run under the same lock.
struct ProgressLine::State {
  ProgressStyle style;
  std::shared_ptr<const RunStats> stats;
  // Borrowed: the writer has to stay valid until Stop has returned.
  base::log::Writer* out;
  ProgressTimes times;
  base::Clock::time_point start;
  bool drawn = false;  // a rewritten line is on the screen
  std::string line;    // what it shows

  void Write(std::string_view bytes) const { (void)out->Write(bytes); }
  // Clear and text go out in one Write, and the erase keeps the tail of a longer earlier line from
  // showing.
  void Redraw() const {
    std::string text(kClearLine);
    text.append(line);
    Write(text);
  }
};

ProgressStyle progressStyle(Progress setting, bool stderr_is_terminal) {
  switch (setting) {
    case Progress::kOff:
      return ProgressStyle::kNone;
    case Progress::kOn:
      return stderr_is_terminal ? ProgressStyle::kRewritten : ProgressStyle::kLines;
    // Leaves the switch for the shared return below, where a terminal gets the rewritten line and
    // anything else gets nothing.
    case Progress::kAuto:
      break;
  }
  return stderr_is_terminal ? ProgressStyle::kRewritten : ProgressStyle::kNone;
}

std::string formatProgress(const ProgressFigures& f) {
  const double seconds = static_cast<double>(f.elapsed.count()) / 1000;
  // The mean over the whole run, not since the last drawing: 118 frames in 4000 ms give 29.5. With
  // no time elapsed the rate is 0 instead of a division by zero.
  const double rate = seconds > 0 ? static_cast<double>(f.frames_recorded) / seconds : 0;
  char text[160];
  std::snprintf(text, sizeof text, "read %llu frames, recorded %llu, output %s, %.1f frames/s, %s elapsed",
                static_cast<unsigned long long>(f.frames_read),
                static_cast<unsigned long long>(f.frames_recorded), formatBytes(f.output_bytes).c_str(),
                rate, formatElapsed(f.elapsed).c_str());
  return text;
}

std::unique_ptr<ProgressLine> ProgressLine::Start(ProgressStyle style,
                                                  std::shared_ptr<const RunStats> stats,
                                                  base::log::Writer& out, ProgressTimes times) {
  std::unique_ptr<ProgressLine> progress(new ProgressLine());
  // The caller still gets an object, one without state or thread, on which Stop returns at once.
  if (style == ProgressStyle::kNone || !stats) return progress;
  auto state = std::make_shared<State>();
  state->style = style;
  state->stats = std::move(stats);
  state->out = &out;
  state->times = times;
  state->start = base::Clock::now();
  progress->state_ = state;
  if (style == ProgressStyle::kRewritten) {
    // Installed before the thread starts, so the first drawn line is already covered. Until
    // something is drawn the hooks write nothing and log lines stay bare.
    base::log::stderrSink().SetLineHooks(
        [state] {
          if (state->drawn) state->Write(kClearLine);
        },
        [state] {
          if (state->drawn) state->Redraw();
        });
  }
  // The thread holds copies of the state pointer and the signal, not the ProgressLine itself;
  // closing stop_ reaches it through the copied signal.
  progress->task_ = std::thread([state, stop = progress->stop_] {
    auto wait = state->times.first;
    const auto period =
        state->style == ProgressStyle::kRewritten ? state->times.rewrite : state->times.line;
    for (;;) {
      // Index 0 is the stop signal. Waiting on both lets Stop end the thread without sitting out
      // the rest of the interval.
      if (base::Select(base::Fired(stop), base::Fired(base::After(wait))) == 0) return;
      wait = period;
      // The counters are loaded one after another with relaxed order, so the figures may come from
      // slightly different moments; nothing else is read on the strength of them.
      const std::string line = formatProgress(
          {.frames_read = state->stats->frames_read.load(std::memory_order_relaxed),
           .frames_recorded = state->stats->frames_recorded.load(std::memory_order_relaxed),
           .output_bytes = state->stats->output_bytes.load(std::memory_order_relaxed),
           .elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(base::Clock::now() -
                                                                            state->start)});
      base::log::stderrSink().WithLock([&] {
        if (stop.Fired()) return;  // Stop may be clearing: draw nothing after it
        if (state->style == ProgressStyle::kLines) {
          state->Write("qel_encoder: " + line + "\n");
          // Returns from the locked function alone; the loop goes on to its next wait.
          return;
        }
        state->line = line;
        state->drawn = true;
        state->Redraw();
      });
    }
  });
  return progress;
}

void ProgressLine::Stop() {
  if (!state_) return;
  stop_.Close();
  // Joined without holding the sink's lock: the thread takes that lock to draw, and waiting for it
  // with the lock held could deadlock.
  if (task_.joinable()) task_.join();
  if (state_->style == ProgressStyle::kRewritten) {
    base::log::stderrSink().SetLineHooks({}, {});
    base::log::stderrSink().WithLock([this] {
      if (state_->drawn) state_->Write(kClearLine);
      state_->drawn = false;
    });
  }
  // The empty pointer is what makes a second Stop, including the destructor's, return at its first
  // line.
  state_.reset();
}

// The thread must be joined before its member is destroyed, since destroying a joinable
// std::thread ends the program.
ProgressLine::~ProgressLine() { Stop(); }

}  // namespace encoder
