/*
 * Settles, before a run starts, whether the command has anything to do besides encoding. The
 * arguments are classified first, then the usage or version text is built as a string and written
 * to standard output, with the result of that write becoming the exit status. Only when no known
 * argument is present is standard output checked for a terminal, so --help and --version still
 * print on one. An empty optional is the sole outcome that lets the run go on.
 */
#include "encoder/command/command_line.h"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "base/log/stderr_sink.h"
#include "base/log/writer.h"
#include "encoder/command/endpoint_display.h"
#include "encoder/launch/orvane_path.h"
#include "encoder/output/chunk_writer.h"

#ifndef QEL_ENCODER_VERSION
// Pasted between string literals below, so a value set by the build must itself be a quoted
// literal.
#define QEL_ENCODER_VERSION "unknown"
#endif

namespace encoder {
namespace {

// Writes all of `text` to standard output; false when that fails.
bool writeToStdout(std::string_view text) {
  FdSink out(STDOUT_FILENO);
  return writeAll(out, text).has_value();
}

// The entries of a QEL_BROWSER_WS_URL list, separated by white space.
std::string endpointsForDisplay(std::string_view list) {
  std::string out;
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  for (std::size_t at = list.find_first_not_of(kSpace); at != std::string_view::npos;) {
    // The last entry may have no space after it: find_first_of then gives npos, which min turns
    // into the list's size. For " a  b " the entries are [1,2) and [4,5), joined as "a b" with
    // each in its display form.
    const std::size_t end = std::min(list.find_first_of(kSpace, at), list.size());
    if (!out.empty()) out += ' ';
    out += endpointForDisplay(std::string(list.substr(at, end - at)));
    at = list.find_first_not_of(kSpace, end);
  }
  return out;
}

}  // namespace

CommandAction commandAction(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    // A string_view cannot be built from a null pointer, so null entries are passed over.
    if (argv[i] == nullptr) continue;
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") return CommandAction::kHelp;
    if (arg == "--version") return CommandAction::kVersion;
  }
  return CommandAction::kRun;
}

std::string usageText() {
  return "usage: qel_encoder < frames.png > out.webm\n"
         "\n"
         "Reads PNG images written back to back on standard input and writes one video to\n"
         "standard output as it goes: WebM (VP9) by default. Diagnostics go to standard error.\n"
         "For example: cat frames/*.png | qel_encoder > out.webm\n"
         "\n"
         "It takes no arguments; the environment sets it. The most used settings:\n"
         "  QEL_FRAME_RATE=30     frames per second the video plays at (default: the pace the\n"
         "                        frames arrive)\n"
         "  QEL_CONTAINER=mp4     webm (default) or mp4\n"
         "  QEL_CODEC=av1         vp9 (default), vp8, av1, or h264 (MP4 only)\n"
         "\n"
         "Every setting, exit statuses and more: the README (README.md, under Environment).\n";
}

std::string versionText() {
  std::string text = "qel_encoder " QEL_ENCODER_VERSION "\n";
  const char* endpoints = std::getenv("QEL_BROWSER_WS_URL");
  // A blank list counts as unset. The characters match kSpace above, so a list that gets past this
  // test has at least one entry to show.
  if (endpoints != nullptr &&
      std::string_view(endpoints).find_first_not_of(" \t\n\r\f\v") != std::string_view::npos) {
    return text + "browser: QEL_BROWSER_WS_URL " + endpointsForDisplay(endpoints) + "\n";
  }
  return text + "browser: " + getOrvaneExecutablePath() + "\n";
}

std::string terminalOutputRefusal(int stdout_fd) {
  // isatty gives 1 only for a terminal; a file, a pipe or a bad descriptor gives 0 and is not
  // refused.
  if (::isatty(stdout_fd) != 1) return "";
  return std::string(kTerminalOutputLine);
}

std::optional<int> answerCommandLine(int argc, const char* const* argv) {
  switch (commandAction(argc, argv)) {
    case CommandAction::kHelp:
      return writeToStdout(usageText()) ? 0 : 1;
    case CommandAction::kVersion:
      return writeToStdout(versionText()) ? 0 : 1;
    case CommandAction::kRun:
      break;
  }
  const std::string refusal = terminalOutputRefusal(STDOUT_FILENO);
  if (refusal.empty()) return std::nullopt;
  // The write's result is dropped because the status is 1 whether or not the line got out.
  base::log::stderrSink().WithLock([&refusal] { (void)base::log::StderrWriter().Write(refusal); });
  return 1;
}

}  // namespace encoder
