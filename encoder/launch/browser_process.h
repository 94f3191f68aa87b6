// Starting the browser's process: fork and exec with the standard streams on the null device, in a
// process group of its own, tied to this process by its death signal, optionally with the two
// DevTools pipes on its descriptors 3 and 4; and a descriptor that becomes readable when it ends
// (a pidfd), so that the launcher can wait for its readiness and its end together.
//
//   auto child = encoder::startBrowserProcess(file_text, args, /*with_pipes=*/true);
//   poll({child->exit_fd, POLLIN}, ...);
//   std::string why = encoder::describeExit(encoder::reapBrowserProcess(child->pid));
//   encoder::endProcessGroup(child->pid);  // at the end: the browser and all its helpers
#ifndef ENCODER_LAUNCH_BROWSER_PROCESS_H_
#define ENCODER_LAUNCH_BROWSER_PROCESS_H_

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace encoder {

struct BrowserProcess {
  pid_t pid = -1;
  int exit_fd = -1;       // readable once the process has ended; -1 where pidfds are missing
  int to_browser = -1;    // with pipes: the write end of the pipe on the browser's descriptor 3
  int from_browser = -1;  // with pipes: the read end of the pipe on the browser's descriptor 4
};

// The driver's task. Starts `text` (looked up on PATH when it holds no "/") with `args` after
// argument zero, in this process's environment with `tmpdir`, when not empty, as its TMPDIR.
// Every descriptor of ours is close-on-exec; the child gets only its standard streams (the null
// device) and, `with_pipes`, descriptors 3 and 4. This process becomes the subreaper of its
// descendants, so that the browser's helpers, orphaned when it dies, can be waited for too.
// Errors, with no process left: "start browser: …" from the PATH search; "start browser
// \"<file>\": <errno text>".
base::Result<BrowserProcess> startBrowserProcess(const std::string& text,
                                                 const std::vector<std::string>& args,
                                                 bool with_pipes, const std::string& tmpdir = "");

// Waits for the ended (or killed) child `pid` and returns its wait status; -1 when it cannot be
// waited for. Blocks until the process has ended.
int reapBrowserProcess(pid_t pid);

// Any thread. Kills every process of the group `pgid` (the browser started above leads one) and
// waits until none of them that this process can wait for is left: the browser and the helpers it
// orphans. Returns at once for a pgid of 0 or less. Blocks until they have gone, which SIGKILL
// makes short.
void endProcessGroup(pid_t pgid);

// "exited with status N", "was killed by signal N (name)" for a wait status.
std::string describeExit(int wait_status);

}  // namespace encoder

#endif  // ENCODER_LAUNCH_BROWSER_PROCESS_H_
