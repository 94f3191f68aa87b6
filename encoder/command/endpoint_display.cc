#include "encoder/command/endpoint_display.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace encoder {

std::string endpointForDisplay(std::string_view url) {
  // A URL with an authority, and a path after it that starts as one must: the parser takes
  // "ws://a@b@host" as user "a", host "b" and path "@host", and "b" may be part of a password.
  if (auto parsed = boost::urls::parse_uri(url);
      parsed && parsed->has_authority() &&
      (parsed->encoded_path().empty() || parsed->encoded_path().starts_with('/'))) {
    boost::urls::url shown(*parsed);
    shown.remove_userinfo().remove_query().remove_fragment();
    return std::string(shown.buffer());
  }
  // Anything else: what follows a '?' or '#' goes, and so does everything between the scheme and
  // the last '@', behind which a user name and password would be.
  url = url.substr(0, url.find_first_of("?#"));
  const std::size_t at = url.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const std::size_t scheme_end = url.find("://");
  std::string shown(scheme_end < at ? url.substr(0, scheme_end + 3) : std::string_view());
  shown.append(url.substr(at + 1));
  return shown;
}

}  // namespace encoder
