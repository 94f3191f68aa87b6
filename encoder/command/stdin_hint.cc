/*
 * Decides with two isatty checks whether the hint is due and writes it to standard error while
 * holding the log sink's lock.
 */
#include "encoder/command/stdin_hint.h"

#include <unistd.h>

#include "base/log/stderr_sink.h"
#include "base/log/writer.h"

namespace encoder {

std::string stdinHint(int stdin_fd, int stderr_fd) {
  // A closed descriptor makes isatty return 0, so it counts as no terminal.
  if (::isatty(stdin_fd) != 1 || ::isatty(stderr_fd) != 1) return "";
  return std::string(kStdinHint);
}

void hintWhenInputIsATerminal() {
  const std::string line = stdinHint(STDIN_FILENO, STDERR_FILENO);
  if (line.empty()) return;
  base::log::stderrSink().WithLock([&line] { (void)base::log::StderrWriter().Write(line); });
}

}  // namespace encoder
