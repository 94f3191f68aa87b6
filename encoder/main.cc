// qel_encoder: PNG images on standard input, one WebM (VP9) video on standard output. Command-line
// arguments are ignored. This file only wires the real parts into the driver.
#include <memory>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/log/log.h"
#include "browser/browserabstractions/hvx_client/holder.h"
#include "encoder/driver.h"
#include "encoder/orvane_launcher.h"
#include "encoder/settings.h"
#include "encoder/webm_encoder.h"

int main() {
  // Checked before anything starts, so a bad value launches no browser.
  const auto settings = encoder::settingsFromEnv();
  if (!settings) {
    base::log::Errorf("webm encoder: %v", settings.error());
    return 1;
  }
  encoder::DriverDeps deps = encoder::ProcessDriverDeps();
  deps.launch_private_browser = encoder::launchPrivateHeadlessOrvane;
  deps.new_holder = [](const base::Context& ctx, const std::string& url) {
    return hvxclient::NewHolder(ctx, url);
  };
  deps.encode = [options = encoder::EncoderOptions{.frame_rate = settings->frame_rate,
                                                  .frame_feed = settings->frame_feed}](
                    const base::Context& ctx, std::shared_ptr<hvxclient::Holder> browser,
                    const std::string& url, std::shared_ptr<encoder::FrameQueue> frames) {
    return encoder::EncodeWebM(ctx, std::move(browser), url, std::move(frames), options);
  };
  // Returning runs the exit functions (the log's flush). Tasks still running are detached and
  // touch nothing that static destruction takes away.
  return encoder::RunDriver(std::move(deps));
}
