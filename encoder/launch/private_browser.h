// A private headless browser started by this process: how it is reached and its process.
#ifndef ENCODER_LAUNCH_PRIVATE_BROWSER_H_
#define ENCODER_LAUNCH_PRIVATE_BROWSER_H_

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>

namespace hvxclient {
class Holder;  // held by pointer only: no Boost.JSON for includers
}  // namespace hvxclient

namespace encoder {

// How the encoder speaks DevTools with a browser it starts itself (QEL_BROWSER_TRANSPORT).
enum class BrowserTransport {
  kPipe,  // "pipe": --remote-debugging-pipe, the browser's descriptors 3 and 4; nothing listens
  kPort,  // "port": --remote-debugging-port=0 and the port file; a WebSocket on 127.0.0.1
};

struct PrivateBrowser {
  std::string ws_url;  // over a port: "ws://127.0.0.1:<port><path>"; over a pipe: empty
  pid_t pid = -1;      // owned by the driver, which kills it at the end of the run
  // Over a pipe: the browser-level connection, which has answered once already.
  std::shared_ptr<hvxclient::Holder> connection = nullptr;
  // Optional. Run at the end of the run, after the driver's kill, on any thread and as often as
  // wanted (the first call does the work, later ones wait for it): kills the browser's whole
  // process group, waits for all of it to go and gives up what the run took for it (its temporary
  // directory, a profile directory of its own).
  std::function<void()> after_kill = nullptr;
  // Something the user at a terminal should know about the start that did not fail it ("the
  // profile ... cannot be used (...); this run uses ... instead"); empty for most starts.
  std::string notice = {};
};

}  // namespace encoder

#endif  // ENCODER_LAUNCH_PRIVATE_BROWSER_H_
