// Stage launch: finding the browser's executable and starting, finding and ending the private
// browser. It may include common, input and base/; not the page, the output or anything above.
//
// Starting the private headless browser used when no running browser is named. It gets a fresh
// profile directory at a fixed place under the temporary directory, is started with a fixed set of
// switches, and reports its DevTools endpoint in the profile's "DevToolsActivePort" file, which
// the launcher polls for a while (four seconds at least). The caller owns the returned process and kills it at
// the end of the run.
//
//   auto browser = encoder::launchPrivateHeadlessOrvane();
//   if (!browser) return 1;
//   cleanup.Defer([pid = browser->pid] { ::kill(pid, SIGKILL); });
//   Dial(browser->ws_url);
#ifndef ENCODER_LAUNCH_ORVANE_LAUNCHER_H_
#define ENCODER_LAUNCH_ORVANE_LAUNCHER_H_

#include <chrono>
#include <string>

#include "base/error.h"
#include "encoder/launch/private_browser.h"

namespace encoder {

// The profile directory: "qel_encoder_orvane_profile" in TMPDIR (when set and not empty, else
// "/tmp"), the joined path cleaned. The same for every run that sees the same TMPDIR. Reads the
// environment, so call it from the driver's task only.
std::string orvaneProfileDir();

// Removes whatever is at the profile directory (a symbolic link itself, never what it points to),
// creates it afresh, starts the browser from getOrvaneExecutablePath() with its standard streams on
// the null device, no signal blocked, in a process group of its own (so that Ctrl-C at a terminal
// leaves it to the encoder to end) and tied to the calling thread by PR_SET_PDEATHSIG (SIGKILL),
// so that it dies with the process whatever kills it; and reads the port file every 100 ms for
// `start_timeout`, at least 40 times (a loaded machine can take longer than 4 s to start a
// browser, so the encoder gives it its QEL_CONNECT_TIMEOUT). Returns the endpoint
// "ws://127.0.0.1:<port><path>" and the running process. Blocks the caller meanwhile; call it from
// the driver's task before other tasks start (it reads the environment).
// Errors, as they come, with nothing left running: the profile directory cannot be created or is
// still there after the removal ("mkdir <dir>: ..."); the browser cannot be started ("start ...");
// "timeout waiting for private Orvane to start", after which the process has been killed.
base::Result<PrivateBrowser> launchPrivateHeadlessOrvane(
    std::chrono::nanoseconds start_timeout = std::chrono::seconds(4));

}  // namespace encoder

#endif  // ENCODER_LAUNCH_ORVANE_LAUNCHER_H_
