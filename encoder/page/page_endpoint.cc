#include "encoder/page/page_endpoint.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>

#include "browser/browserabstractions/hvx_client/holder.h"
#include "base/log/log.h"
#include "base/timer.h"

namespace encoder {
namespace {

// Without a set-up deadline, how long the page endpoint may take before a session is tried.
constexpr std::chrono::seconds kPageDialTimeout{15};

}  // namespace

base::Result<std::string> BrowserWSToPageWS(std::string_view browser_url,
                                            std::string_view target_id) {
  auto parsed = boost::urls::parse_uri_reference(browser_url);
  if (!parsed) {
    return base::Fail("parse \"" + std::string(browser_url) + "\": " + parsed.error().message());
  }
  boost::urls::url url(*parsed);
  std::string path = "/devtools/page/";
  path.append(target_id);
  url.set_path(path);  // escapes what a path may not hold as it is
  return std::string(url.buffer());
}

base::Result<std::shared_ptr<hvxclient::Holder>> NewHolderForPage(const base::Context& ctx,
                                                                  std::string_view browser_url,
                                                                  std::string_view target_id) {
  auto page_url = BrowserWSToPageWS(browser_url, target_id);
  if (!page_url) return base::Fail(page_url.error());
  return hvxclient::NewHolder(ctx, *page_url);
}

base::Result<std::shared_ptr<hvxclient::Holder>> OpenTabHolder(
    const base::Context& setup, std::shared_ptr<hvxclient::Holder> browser,
    std::string_view browser_url, const std::string& target_id, BrowserSessions mode) {
  std::optional<std::string> page_failure;
  if (mode != BrowserSessions::kFlatten) {
    const auto now = base::Clock::now();
    const auto deadline = setup.Deadline();
    auto [page_ctx, cancel_page] =
        mode == BrowserSessions::kPage
            ? base::WithCancel(setup)
            : base::WithDeadline(setup,
                                 deadline ? now + (*deadline - now) / 2 : now + kPageDialTimeout);
    auto page = NewHolderForPage(page_ctx, browser_url, target_id);
    cancel_page();
    if (page) return page;
    // Once the set-up itself is over (its deadline, a signal), there is no time left to attach.
    if (mode == BrowserSessions::kPage || setup.IsDone()) {
      return base::Fail("connect HVX to hidden tab", page.error());
    }
    page_failure = page.error().message();
  }
  auto session = hvxclient::NewSessionHolder(setup, std::move(browser), target_id);
  if (!session) return base::Fail("attach to hidden tab", session.error());
  // Said once the session works, and once a run: the tabs of parallel recording all take this
  // way, and a browser going away under a set-up is no news about the page endpoint.
  static std::atomic<bool> said{false};
  if (page_failure && !said.exchange(true)) {
    base::log::Warningf(
        "webm encoder: page endpoint unavailable (%v): using a session on the browser connection",
        *page_failure);
  }
  return session;
}

}  // namespace encoder
