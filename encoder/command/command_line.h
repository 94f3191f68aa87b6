// What the command does before a run: the few arguments every command-line tool answers (--help,
// -h, --version; any other argument is ignored, the command takes none), and the refusal to write
// a video to a terminal, as tools that write binary data do.
//
//   if (const auto status = encoder::answerCommandLine(argc, argv)) return *status;
#ifndef ENCODER_COMMAND_COMMAND_LINE_H_
#define ENCODER_COMMAND_COMMAND_LINE_H_

#include <optional>
#include <string>
#include <string_view>

namespace encoder {

enum class CommandAction { kRun, kHelp, kVersion };

// Any thread. The first of --help, -h and --version among argv[1..argc-1] decides; without one
// the command runs. Every other argument is ignored.
CommandAction commandAction(int argc, const char* const* argv);

// Any thread. The usage --help prints: what the command reads and writes, its most used settings
// and where all of them are told.
std::string usageText();

// The version --version prints, and the browser a run would use: the endpoints of
// QEL_BROWSER_WS_URL (their secrets left out) or the executable the private browser would be
// started from. Reads the environment: the main thread, before any task starts.
std::string versionText();

// What the line says when standard output is a terminal, newline included.
inline constexpr std::string_view kTerminalOutputLine =
    "qel_encoder: standard output is a terminal: redirect it to a file or a pipe\n";

// Any thread. kTerminalOutputLine when `stdout_fd` is a terminal, else "".
std::string terminalOutputRefusal(int stdout_fd);

// The main thread, first thing: prints the usage or the version to standard output (status 0, or
// 1 when that write fails), or refuses a terminal on standard output with its line on standard
// error (status 1, nothing written to the terminal). nullopt: the run goes on.
std::optional<int> answerCommandLine(int argc, const char* const* argv);

}  // namespace encoder

#endif  // ENCODER_COMMAND_COMMAND_LINE_H_
