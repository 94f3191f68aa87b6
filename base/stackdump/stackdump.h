// Stack capture for the diagnostic log: the calling task's stack as text, for the reports of the
// start-up checks, the sink failure and the second exit, and for the crash report of the abort
// path. Frames are
// named from the executable's dynamic symbol table (executables that link this library export
// their symbols for that reason), so static functions may show only as addresses.
//
//   base::stackdump::ArgStack stack = base::stackdump::CallerWithArgs(0);
//   std::fputs(stack.text.c_str(), stderr);  // starts at the caller of CallerWithArgs
#ifndef BASE_STACKDUMP_STACKDUMP_H_
#define BASE_STACKDUMP_STACKDUMP_H_

#include <cstdint>
#include <string>
#include <vector>

namespace base::stackdump {

// A task's stack: the code addresses of its frames, innermost first, and their text (two lines a
// frame: the function with its offset, then the module and the address). Formatted as a log
// argument it prints its text.
struct ArgStack {
  std::string text;
  std::vector<std::uintptr_t> pc;
};

// Any thread. The calling task's stack, starting at the caller of CallerWithArgs and leaving out
// `skip` further frames (a helper that captures on behalf of its caller passes 1). Inlined frames
// have no frame of their own and do not count.
ArgStack CallerWithArgs(int skip);

// Any thread, async-signal-safe once Prepare has run: writes the calling task's stack to `fd`,
// one frame a line.
void WriteStack(int fd);

// Any thread. Loads what stack capture needs (the unwinder is loaded on first use, which is not
// safe inside a signal handler). Call once early, before WriteStack may run in a handler.
void Prepare();

}  // namespace base::stackdump

#endif  // BASE_STACKDUMP_STACKDUMP_H_
