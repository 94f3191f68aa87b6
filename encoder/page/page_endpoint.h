// Stage page: everything that speaks to the hidden tab (its endpoint and sessions, the recorder
// script and its options, the frame route and the frame feed, the binding's messages, base64). It
// may include common, input, base/ and browser/; not the launch, the output or anything above.
//
// A tab's own DevTools endpoint, derived from the browser endpoint, and the page-level Holder
// opened on it, or a session on the browser connection where that endpoint cannot be reached.
//
//   auto url = encoder::BrowserWSToPageWS("ws://127.0.0.1:9222/devtools/browser/b1", "T1");
//   // "ws://127.0.0.1:9222/devtools/page/T1"
#ifndef ENCODER_PAGE_PAGE_ENDPOINT_H_
#define ENCODER_PAGE_PAGE_ENDPOINT_H_

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "encoder/common/choices.h"

namespace hvxclient {
class Holder;  // passed by pointer or reference only: no Boost.JSON for includers
}  // namespace hvxclient

namespace encoder {

// Any thread. The browser endpoint with its path replaced by "/devtools/page/" + `target_id`
// (percent-escaped where URL syntax requires, so a blank becomes %20); scheme, user information,
// host, port, query and fragment stay as they were. Error: the URL does not parse
// ("parse \"<url>\": <reason>").
base::Result<std::string> BrowserWSToPageWS(std::string_view browser_url,
                                            std::string_view target_id);

// Caller's thread. Opens a Holder on the tab's page endpoint. Errors: that of BrowserWSToPageWS
// unchanged, or that of hvxclient::NewHolder ("dial HVX WebSocket endpoint: …").
base::Result<std::shared_ptr<hvxclient::Holder>> NewHolderForPage(const base::Context& ctx,
                                                                  std::string_view browser_url,
                                                                  std::string_view target_id);

// Caller's thread. The hidden tab's Holder as QEL_BROWSER_SESSIONS (`mode`) says: kPage, its page
// endpoint; kFlatten, a flattened session on `browser`'s connection; kAuto, the page endpoint and,
// where it cannot be opened (a pool that routes only the browser endpoint: refused, 404, another
// status, no answer), a session, with one warning "webm encoder: page endpoint unavailable (…):
// using a session on the browser connection". In the automatic case the page endpoint gets half
// of the set-up time that `setup` has left, so that the attach keeps the other half. Errors:
// "connect HVX to hidden tab: …", "attach to hidden tab: …".
base::Result<std::shared_ptr<hvxclient::Holder>> OpenTabHolder(
    const base::Context& setup, std::shared_ptr<hvxclient::Holder> browser,
    std::string_view browser_url, const std::string& target_id, BrowserSessions mode);

}  // namespace encoder

#endif  // ENCODER_PAGE_PAGE_ENDPOINT_H_
