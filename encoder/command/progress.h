// The progress line on standard error, in the spirit of ffmpeg's status line: frames read, frames
// recorded, output bytes, frames per second and elapsed time. On a terminal it is one line,
// rewritten in place at most twice a second and cleared at the end; forced on without a terminal
// (QEL_PROGRESS=1) it is a plain line once a second. Nothing is drawn in the first second, so
// short runs print nothing. The log's own lines never land inside it: hooks on the log's
// standard-error sink clear the line before each log line and redraw it after.
//
//   auto progress = encoder::ProgressLine::Start(encoder::progressStyle(setting, isatty(2)), stats);
//   ... the run ...
//   progress->Stop();  // clears the line
#ifndef ENCODER_COMMAND_PROGRESS_H_
#define ENCODER_COMMAND_PROGRESS_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "base/log/writer.h"
#include "base/signal.h"
#include "encoder/common/run_stats.h"
#include "encoder/command/settings.h"

namespace encoder {

enum class ProgressStyle {
  kNone,       // nothing is drawn
  kRewritten,  // one line rewritten in place (a terminal)
  kLines,      // a line each time (a file or a pipe)
};

// QEL_PROGRESS unset: rewritten on a terminal, else none; "0": none; "1": rewritten on a
// terminal, else lines.
ProgressStyle progressStyle(Progress setting, bool stderr_is_terminal);

struct ProgressFigures {
  std::uint64_t frames_read = 0;
  std::uint64_t frames_recorded = 0;
  std::uint64_t output_bytes = 0;
  std::chrono::milliseconds elapsed{0};
};

// "read 120 frames, recorded 118, output 2.3 MiB, 29.5 frames/s, 0:04 elapsed" (frames recorded
// per second of the run).
std::string formatProgress(const ProgressFigures& figures);

struct ProgressTimes {
  std::chrono::milliseconds first{1000};     // nothing before this
  std::chrono::milliseconds rewrite{500};    // between redraws on a terminal
  std::chrono::milliseconds line{1000};      // between plain lines
};

class ProgressLine {
 public:
  // Starts the drawing task (none for kNone). It writes to `out` under the log's standard-error
  // lock, which the log's own lines also take; elapsed time counts from now.
  static std::unique_ptr<ProgressLine> Start(ProgressStyle style,
                                             std::shared_ptr<const RunStats> stats,
                                             base::log::Writer& out = base::log::StderrWriter(),
                                             ProgressTimes times = {});
  ~ProgressLine();  // Stop
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // The owner's task. Ends the drawing task, clears a drawn line and removes the log hooks;
  // calling it again does nothing.
  void Stop();

  struct State;

 private:
  ProgressLine() = default;
  std::shared_ptr<State> state_;
  base::Signal stop_;
  std::thread task_;
};

}  // namespace encoder

#endif  // ENCODER_COMMAND_PROGRESS_H_
