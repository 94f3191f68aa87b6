/*
 * Judges the endpoint by its URL text alone, with no name lookup, and lets that verdict pick the
 * route only when the setting is automatic.
 */
#include "encoder/page/frame_route.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace encoder {

bool IsLoopbackEndpoint(std::string_view ws_url) {
  auto url = boost::urls::parse_uri(ws_url);
  if (!url) return false;
  switch (url->host_type()) {
    case boost::urls::host_type::ipv4:
      return url->host_ipv4_address().to_bytes()[0] == 127;
    case boost::urls::host_type::ipv6:
      return url->host_ipv6_address().is_loopback();
    case boost::urls::host_type::name: {
      std::string name = url->host_name();
      // Folds ASCII letters only, whatever the locale.
      for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      return name == "localhost";
    }
    default:
      return false;
  }
}

FrameRoute ChooseFrameRoute(FrameRoute setting, std::string_view browser_ws_url) {
  if (setting != FrameRoute::kAuto) return setting;
  return IsLoopbackEndpoint(browser_ws_url) ? FrameRoute::kHttp : FrameRoute::kDevTools;
}

}  // namespace encoder
