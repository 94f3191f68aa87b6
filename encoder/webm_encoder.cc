/*
 * Prepares a hidden browser tab for one recording and starts a detached task that records into it.
 * The set-up runs in a fixed order: tab, page connection, binding, subscription, thread. Frames
 * then flow from the caller's queue through the page, and come back as binding calls that end up
 * as chunks in the returned queue.
 */
#include "encoder/webm_encoder.h"

#include <exception>
#include <thread>
#include <utility>

#include "base/log/log.h"
#include "base/scope_exit.h"
#include "encoder/frame_route.h"
#include "encoder/page_endpoint.h"
#include "encoder/webm_recorder.h"

namespace encoder {
namespace {

// The page binding through which the recorder script sends its chunks.
constexpr char kBindingName[] = "sendWebMChunk";

}  // namespace

// Returns before any frame is taken, so a later failure reaches the caller only as the closing of
// the chunk queue.
base::Result<std::shared_ptr<ChunkQueue>> EncodeWebM(const base::Context& ctx,
                                                     std::shared_ptr<hvxclient::Holder> browser,
                                                     const std::string& browser_ws_url,
                                                     std::shared_ptr<FrameQueue> frames,
                                                     const EncoderOptions& options) {
  auto tab = browser->CreateHiddenTarget(ctx, "about:blank");
  if (!tab) return base::WrapFail("create hidden tab", tab.error());
  const std::string target_id = tab->targetId;

  if (auto activated = browser->Client.Target.ActivateTarget(ctx, target_id); !activated) {
    base::log::Warningf("webm encoder: failed to activate target: %v", activated.error().message());
  }

  // On a failure below, what exists is undone in reverse: the page connection, then the tab.
  bool handed_over = false;
  // Declared before unwind, so it is still alive when the deferred close runs on return.
  std::shared_ptr<hvxclient::Holder> page;
  base::ScopeExit unwind;
  unwind.Defer([&] {
    if (!handed_over) (void)browser->Client.Target.CloseTarget(ctx, target_id);
  });

  auto opened = NewHolderForPage(ctx, browser_ws_url, target_id);
  if (!opened) return base::WrapFail("connect HVX to hidden tab", opened.error());
  page = std::move(*opened);
  unwind.Defer([&] {
    if (!handed_over) (void)page->Close();
  });

  if (auto enabled = page->Client.Runtime.Enable(ctx); !enabled) {
    return base::WrapFail("enable Runtime on hidden tab", enabled.error());
  }
  if (auto added = page->Client.Runtime.AddBinding(ctx, kBindingName); !added) {
    return base::WrapFail("add runtime binding", added.error());
  }
  // Subscribed before the task starts the recorder script, so that its first chunk is not missed.
  auto bindings = page->Client.Runtime.BindingCalled(ctx);
  if (!bindings) return base::WrapFail("subscribe to BindingCalled", bindings.error());

  auto chunks = std::make_shared<ChunkQueue>(1);
  EncoderOptions recording = options;
  recording.frame_feed = ChooseFrameFeed(options.frame_feed, browser_ws_url);
  try {
    // The thread gets its own copies, as it outlives this call. If it cannot start, the
    // constructor throws and handed_over stays false, so both clean-ups run.
    std::thread(runWebMRecorder, ctx, browser, target_id, page, std::string(kBindingName),
                std::move(frames), std::move(*bindings), chunks, recording)
        .detach();
  } catch (const std::exception& e) {
    return base::Fail(std::string("start recorder task: ") + e.what());
  }
  handed_over = true;  // the recorder task owns the tab and the page connection now
  return chunks;
}

}  // namespace encoder
