// A secure page for the hidden tab: the browser's VideoEncoder exists only in a secure context,
// and the tab's about:blank is none. A browser on this host is sent to a page of our own frame
// feed (http://127.0.0.1:<port>/<token>/page), whose origin the frames then come from. A browser
// elsewhere cannot reach us, so the tab is sent to http://localhost:9/ and the browser's own
// request interception (Fetch.requestPaused) answers with a tiny page: http://localhost is a
// secure context, and no byte goes over any network.
//
//   if (auto ok = encoder::OpenFeedPage(ctx, *page, feed->PageURL()); !ok) return ok.error();
//   if (auto ok = encoder::OpenInterceptedPage(ctx, *page); !ok) return ok.error();
#ifndef ENCODER_PAGE_SECURE_PAGE_H_
#define ENCODER_PAGE_SECURE_PAGE_H_

#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace hvxclient {
class Holder;  // passed by reference only: no Boost.JSON for includers
}  // namespace hvxclient

namespace encoder {

// Where the interception's page is; it answers with the frame feed's page (frame_feed::kPageHTML).
inline constexpr char kInterceptedPageURL[] = "http://localhost:9/qel_encoder";

// Set-up. Navigates the tab to `url` (a page the frame feed serves) and checks that it became a
// secure context. Errors: "navigate to the frame feed's page: …", "the page is not a secure
// context".
base::Status OpenFeedPage(const base::Context& ctx, hvxclient::Holder& page, std::string_view url);

// Set-up. Navigates the tab to kInterceptedPageURL, answering its request (and any other the
// page makes there meanwhile) with frame_feed::kPageHTML through Fetch.fulfillRequest, then turns
// the interception off and checks that the page is a secure context. Errors: "intercept the page's
// request: …", "navigate to the intercepted page: …", "the page is not a secure context".
base::Status OpenInterceptedPage(const base::Context& ctx, hvxclient::Holder& page);

}  // namespace encoder

#endif  // ENCODER_PAGE_SECURE_PAGE_H_
