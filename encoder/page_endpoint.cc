/*
 * Derives a page's WebSocket URL from the browser's by replacing the path, then opens a holder on
 * it. A URL that cannot be parsed ends the call before any connection is tried.
 */
#include "encoder/page_endpoint.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace encoder {

base::Result<std::string> BrowserWSToPageWS(std::string_view browser_url,
                                            std::string_view target_id) {
  auto parsed = boost::urls::parse_uri_reference(browser_url);
  if (!parsed) {
    return base::Fail("parse \"" + std::string(browser_url) + "\": " + parsed.error().message());
  }
  // An owning copy, since the parse result is only a view of `browser_url` and cannot be edited.
  boost::urls::url url(*parsed);
  std::string path = "/devtools/page/";
  path.append(target_id);
  // Replaces the whole path; a query would stay.
  url.set_path(path);  // escapes what a path may not hold as it is
  return std::string(url.buffer());
}

base::Result<std::shared_ptr<hvxclient::Holder>> NewHolderForPage(const base::Context& ctx,
                                                                  std::string_view browser_url,
                                                                  std::string_view target_id) {
  auto page_url = BrowserWSToPageWS(browser_url, target_id);
  if (!page_url) return std::unexpected(page_url.error());
  return hvxclient::NewHolder(ctx, *page_url);
}

}  // namespace encoder
