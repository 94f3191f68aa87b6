// Which route the frames take into the page: the loopback frame feed (frame_feed/frame_feed.h) when
// the browser runs on this host, else base64 data URLs over the DevTools connection, as for any
// browser elsewhere. A privately started browser always has a loopback endpoint, so the endpoint's
// host alone decides.
//
//   options.frame_route = encoder::ChooseFrameRoute(settings.frame_route, browser_ws_url);
#ifndef ENCODER_PAGE_FRAME_ROUTE_H_
#define ENCODER_PAGE_FRAME_ROUTE_H_

#include <string_view>

#include "encoder/common/choices.h"

namespace encoder {

// Any thread. True when `ws_url`'s host is 127.0.0.0/8, ::1 or "localhost" (any case); false for
// any other host and for a URL that does not parse.
bool IsLoopbackEndpoint(std::string_view ws_url);

// Any thread. kDevTools or kHttp: the setting itself when it forces one, else kHttp for a loopback
// endpoint and kDevTools for any other.
FrameRoute ChooseFrameRoute(FrameRoute setting, std::string_view browser_ws_url);

}  // namespace encoder

#endif  // ENCODER_PAGE_FRAME_ROUTE_H_
