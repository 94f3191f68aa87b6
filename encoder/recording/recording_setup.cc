#include "encoder/recording/recording_setup.h"

#include <chrono>
#include <exception>
#include <thread>
#include <utility>

#include "base/log/log.h"
#include "base/scope_exit.h"
#include "browser/browserabstractions/hvx_client/holder.h"
#include "encoder/page/codec_script.h"
#include "encoder/page/frame_feed/frame_feed.h"
#include "encoder/page/frame_route.h"
#include "encoder/page/page_endpoint.h"
#include "encoder/page/recorder_script.h"
#include "encoder/page/secure_page.h"
#include "encoder/recording/recorder.h"
#include "encoder/recording/recorder_choice.h"

namespace encoder {
namespace {

using namespace std::chrono_literals;

// The page binding through which the recorder script sends its chunks.
constexpr char kBindingName[] = "sendWebMChunk";

// Undoing a failed set-up is bounded on its own: the set-up deadline may be what failed it.
constexpr auto kUnwindTimeout = 5s;

// The size at which the set-up asks whether the page's VideoEncoder takes the codec; the first
// frame's own size is asked again before it is coded.
constexpr std::int64_t kProbeWidth = 640;
constexpr std::int64_t kProbeHeight = 480;

// Gives the tab a secure page, where VideoEncoder exists, and asks it whether it takes the codec.
// A browser on this host comes to the frame feed's own page, and `feed` keeps that feed for the
// recording; a browser elsewhere, or one whose feed page fails, gets the intercepted page.
base::Status prepareCoderPage(const base::Context& ctx, hvxclient::Holder& page, FrameRoute route,
                              const EncoderOptions& options,
                              std::unique_ptr<frame_feed::FrameFeed>& feed) {
  bool secure = false;
  if (route == FrameRoute::kHttp) {
    if (auto started = frame_feed::FrameFeed::Start(); started) {
      if (OpenFeedPage(ctx, page, (*started)->PageURL())) {
        feed = std::move(*started);
        secure = true;
      }
    }
  }
  if (!secure) QEL_RETURN_IF_ERROR(OpenInterceptedPage(ctx, page));
  return checkVideoEncoder(ctx, page, options, kProbeWidth, kProbeHeight);
}

}  // namespace

base::Result<std::shared_ptr<OutputQueue>> StartRecording(
    const base::Context& ctx, std::shared_ptr<hvxclient::Holder> browser,
    const std::string& browser_ws_url, std::shared_ptr<FrameQueue> frames,
    const EncoderOptions& options) {
  // The set-up calls share one deadline; the subscription and the recorder run on `ctx` itself.
  auto [setup, cancel_setup] = options.setup_deadline
                                   ? base::WithDeadline(ctx, *options.setup_deadline)
                                   : base::WithCancel(ctx);
  base::ScopeExit end_setup;
  end_setup.Defer(cancel_setup);

  auto tab = browser->CreateHiddenTarget(setup, "about:blank");
  if (!tab) return base::Fail("create hidden tab", tab.error());
  const std::string target_id = tab->targetId;

  if (auto activated = browser->Client.Target.ActivateTarget(setup, target_id);
      !activated && options.say_failures) {
    base::log::Warningf("webm encoder: failed to activate target: %v", activated.error().message());
  }

  // On a failure below, what exists is undone in reverse: the page connection (or the session's
  // detach), then the tab.
  bool handed_over = false;
  std::shared_ptr<hvxclient::Holder> page;
  base::ScopeExit unwind;
  unwind.Defer([&] {
    if (handed_over) return;
    auto [unwind_ctx, cancel_unwind] = base::WithTimeout(ctx, kUnwindTimeout);
    (void)browser->Client.Target.CloseTarget(unwind_ctx, target_id);
    cancel_unwind();
  });

  auto opened = OpenTabHolder(setup, browser, browser_ws_url, target_id, options.browser_sessions);
  if (!opened) return base::Fail(opened.error());
  page = std::move(*opened);
  unwind.Defer([&] {
    if (!handed_over) (void)page->Close();
  });

  if (auto enabled = page->Client.Runtime.Enable(setup); !enabled) {
    return base::Fail("enable Runtime on hidden tab", enabled.error());
  }
  if (auto added = page->Client.Runtime.AddBinding(setup, kBindingName); !added) {
    return base::Fail("add runtime binding", added.error());
  }
  EncoderOptions recording = options;
  recording.frame_route = ChooseFrameRoute(options.frame_route, browser_ws_url);
  std::unique_ptr<frame_feed::FrameFeed> feed;
  const std::string_view needs = whatNeedsWebCodecs(options);
  const bool needs_coder = !needs.empty();
  if (options.recorder != Recorder::kMediaRecorder || needs_coder) {
    auto coder = prepareCoderPage(setup, *page, recording.frame_route, options, feed);
    if (!coder && needs_coder) {
      // The user asked for what this browser cannot do: one line, and status 1. A segment's
      // set-up is the parallel recording's to say (it records the segment again elsewhere).
      if (options.say_failures) {
        base::log::Errorf("webm encoder: %s: %v", needs, coder.error().message());
      }
      if (options.stats) options.stats->end_said = true;
      return base::Fail(coder.error());
    }
    if (!coder) recording.recorder = Recorder::kMediaRecorder;
  }
  // A codec the browser lacks ends the set-up here, before any frame, with status 1.
  if (recording.recorder == Recorder::kMediaRecorder) {
    if (auto supported = checkRecorderMimeType(setup, *page, codecMimeType(options.codec));
        !supported) {
      if (options.say_failures) base::log::Errorf("webm encoder: %v", supported.error().message());
      if (options.stats) options.stats->end_said = true;
      return base::Fail(supported.error());
    }
  }
  auto bindings = page->Client.Runtime.BindingCalled(ctx);
  if (!bindings) return base::Fail("subscribe to BindingCalled", bindings.error());

  auto chunks = std::make_shared<OutputQueue>(kOutputQueueCapacity);
  try {
    std::thread(runRecorder, ctx, browser, target_id, page, std::string(kBindingName),
                std::move(frames), std::move(*bindings), chunks, recording, std::move(feed))
        .detach();
  } catch (const std::exception& e) {
    return base::Fail(std::string("start recorder task: ") + e.what());
  }
  handed_over = true;  // the recorder task owns the tab and the page connection now
  return chunks;
}

}  // namespace encoder
