// A private headless browser started by this process: its DevTools endpoint and its process.
#ifndef ENCODER_LAUNCH_PRIVATE_BROWSER_H_
#define ENCODER_LAUNCH_PRIVATE_BROWSER_H_

#include <sys/types.h>

#include <string>

namespace encoder {

struct PrivateBrowser {
  std::string ws_url;  // "ws://127.0.0.1:<port><path>"
  pid_t pid = -1;      // owned by the driver, which kills it at the end of the run
};

}  // namespace encoder

#endif  // ENCODER_LAUNCH_PRIVATE_BROWSER_H_
