#include "encoder/command/endpoint_options.h"

namespace encoder {

EncoderOptions optionsForEndpoint(EncoderOptions options, std::string_view browser_ws_url) {
  if (!browser_ws_url.empty()) return options;
  options.browser_sessions = BrowserSessions::kFlatten;
  if (options.frame_route == FrameRoute::kAuto) options.frame_route = FrameRoute::kHttp;
  return options;
}

}  // namespace encoder
