// Stage launch: finding the browser's executable and starting, finding and ending the private
// browser. It may include common, input and base/; not the page, the output or anything above.
//
// Starting the private headless browser used when no running browser is named. It gets a fresh
// profile directory at a fixed place under the temporary directory, is started with a fixed set of
// switches, and is ready once it reports its DevTools endpoint in the profile's
// "DevToolsActivePort" file, or, over a pipe, once it answers there. The caller owns the returned
// process and kills it at the end of the run.
//
//   auto browser = encoder::launchPrivateHeadlessOrvane();
//   if (!browser) return 1;
//   cleanup.Defer(browser->after_kill);  // the browser and its helpers, waited for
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

// Claims the profile directory (profile_claim.h: the fixed one, removed and created afresh, or one
// of this run's own when a live encoder holds the fixed one or it cannot be made afresh, said in
// the result's `notice`), starts the browser from
// getOrvaneExecutablePath() (browser_process.h: standard streams on the null device, no signal
// blocked, a process group of its own so that Ctrl-C at a terminal leaves it to the encoder to end,
// PR_SET_PDEATHSIG so that it dies with the process whatever kills it, the profile's "tmp" as its
// TMPDIR, switches that keep it off the network) and waits for it to be
// ready, for `start_timeout` but at least 4 s (a loaded machine can take longer than 4 s to start
// a browser, so the encoder gives it its QEL_CONNECT_TIMEOUT):
// - kPort: with --remote-debugging-port=0, until the port file names the endpoint; returns
//   "ws://127.0.0.1:<port><path>".
// - kPipe: with --remote-debugging-pipe and the two pipes on its descriptors 3 and 4, until it
//   answers Browser.getVersion on the pipe; returns the connection, and no endpoint.
// A browser that ends first is reported at once. Blocks the caller meanwhile; call it from the
// driver's task before other tasks start (it reads the environment, and the death signal is tied
// to the thread that starts the browser).
// The result's after_kill ends the browser's whole process group and gives up its directories.
// Errors, as they come, with nothing left running: not even a profile directory of this run's own
// can be made ("mkdir <dir>: ..."); the browser cannot be started ("start ...");
// "private Orvane exited with status N before it was ready" (with what to do when root's browser
// refused to run); "timeout waiting for private Orvane to start", after which the process has been
// killed.
base::Result<PrivateBrowser> launchPrivateHeadlessOrvane(
    std::chrono::nanoseconds start_timeout = std::chrono::seconds(4),
    BrowserTransport transport = BrowserTransport::kPort);

}  // namespace encoder

#endif  // ENCODER_LAUNCH_ORVANE_LAUNCHER_H_
