// The one line for someone who typed the command at a prompt with nothing piped in: it would
// otherwise start a browser and wait in silence for PNG bytes from the keyboard. Shown only when
// standard input and standard error are both terminals; the run then goes on as usual.
//
//   encoder::hintWhenInputIsATerminal();  // in main, before anything starts
#ifndef ENCODER_COMMAND_STDIN_HINT_H_
#define ENCODER_COMMAND_STDIN_HINT_H_

#include <string>
#include <string_view>

namespace encoder {

// What the line says, newline included.
inline constexpr std::string_view kStdinHint =
    "qel_encoder: reading PNG images from standard input, for example: "
    "cat frames/*.png | qel_encoder > out.webm\n";

// Any thread. kStdinHint when both `stdin_fd` and `stderr_fd` are terminals, else "".
std::string stdinHint(int stdin_fd, int stderr_fd);

// The main thread, before any task starts: writes stdinHint(0, 2) to standard error under the
// log's lock. A failed write is ignored, as for the log's own lines.
void hintWhenInputIsATerminal();

}  // namespace encoder

#endif  // ENCODER_COMMAND_STDIN_HINT_H_
