/*
 * Sends one version request under a time limit and reads a missing answer as a lost browser.
 */
#include "encoder/recording/browser_probe.h"

#include "base/context.h"
#include "browser/browserabstractions/hvx_client/holder.h"

namespace encoder {

bool browserGone(hvxclient::Holder& browser) {
  // Without a connection there is nothing to ask, so no time is spent waiting.
  if (browser.conn() == nullptr) return true;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kBrowserProbeTimeout);
  const auto answered = browser.conn()->SessionRequest(ctx, browser.session_id(),
                                                       "Browser.getVersion", nullptr, nullptr);
  cancel();
  return !answered;
}

}  // namespace encoder
