// qel_encoder: PNG images on standard input, one WebM (VP9) video on standard output. Command-line
// arguments are ignored. This file only wires the real parts into the driver.
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/log/log.h"
#include "base/timer.h"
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
  deps.frame_rate = settings->frame_rate;
  // QEL_CONNECT_TIMEOUT bounds the browser connection's dial and the encoder's set-up calls in
  // all, from the first dial on: the driver's task makes both calls, one after the other.
  auto setup_deadline = std::make_shared<base::Clock::time_point>();
  deps.new_holder = [setup_deadline, timeout = settings->connect_timeout](const base::Context& ctx,
                                                                          const std::string& url) {
    *setup_deadline =
        base::Clock::now() + std::chrono::duration_cast<base::Clock::duration>(timeout);
    auto [dial_ctx, cancel_dial] = base::WithDeadline(ctx, *setup_deadline);
    auto holder = hvxclient::NewHolder(dial_ctx, url);
    cancel_dial();
    return holder;
  };
  encoder::EncoderOptions options;
  options.frame_rate = settings->frame_rate;
  options.browser_sessions = settings->browser_sessions;
  options.codec = settings->codec;
  options.video_bitrate = settings->video_bitrate;
  options.keyframe_interval = settings->keyframe_interval;
  deps.encode = [setup_deadline, options](
                    const base::Context& ctx, std::shared_ptr<hvxclient::Holder> browser,
                    const std::string& url, std::shared_ptr<encoder::FrameQueue> frames) {
    encoder::EncoderOptions with_deadline = options;
    with_deadline.setup_deadline = *setup_deadline;
    return encoder::EncodeWebM(ctx, std::move(browser), url, std::move(frames), with_deadline);
  };
  // Returning runs the exit functions (the log's flush). Tasks still running are detached and
  // touch nothing that static destruction takes away.
  return encoder::RunDriver(std::move(deps));
}
