// A real headless Chromium for tests, started through the repository's no-sandbox wrapper with a
// fresh profile; its browser endpoint is read from DevToolsActivePort. The browser and its
// children are killed and the profile removed when the object goes.
//
//   auto browser = hvx::testing::Chromium::Start();
//   auto conn = hvx::Conn::Dial(ctx, (*browser)->ws_url(), {});
#ifndef BROWSER_HVX_TESTING_CHROMIUM_H_
#define BROWSER_HVX_TESTING_CHROMIUM_H_

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace hvx::testing {

class Chromium {
 public:
  // Starts the browser, with `extra_flags` after its own, and waits (up to `timeout`) for its
  // DevTools endpoint.
  static base::Result<std::unique_ptr<Chromium>> Start(
      std::chrono::milliseconds timeout = std::chrono::seconds(30),
      const std::vector<std::string>& extra_flags = {});
  ~Chromium();

  // Test thread. Kills the browser and its children at once (SIGKILL) and reaps it, as a crash
  // would end it; the profile stays until the object goes. Later calls do nothing.
  void Kill();

  // "ws://127.0.0.1:<port>/devtools/browser/<id>"
  const std::string& ws_url() const { return ws_url_; }
  // "ws://127.0.0.1:<port>/devtools/page/<target_id>"
  std::string PageURL(std::string_view target_id) const;

 private:
  Chromium() = default;
  pid_t pid_ = -1;
  std::string profile_dir_;
  std::string ws_url_;
  std::string port_;
};

// The no-sandbox wrapper in this source tree.
std::string WrapperPath();

}  // namespace hvx::testing

#endif  // BROWSER_HVX_TESTING_CHROMIUM_H_
