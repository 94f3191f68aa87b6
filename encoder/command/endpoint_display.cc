#include "encoder/command/endpoint_display.h"

#include <algorithm>

namespace encoder {

std::string endpointForDisplay(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  const std::size_t scheme_end = url.find("://");
  const std::size_t authority = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const std::size_t authority_end = std::min(url.find('/', authority), url.size());
  const std::size_t at = url.substr(0, authority_end).rfind('@');
  std::string shown(url.substr(0, authority));
  shown.append(url.substr(at == std::string_view::npos || at < authority ? authority : at + 1));
  return shown;
}

}  // namespace encoder
