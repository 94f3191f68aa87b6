/*
 * Brings the tab to a document and then asks it whether the browser counts it as a secure context,
 * failing if not. There are two ways there: navigating to a URL the caller gives, or navigating to
 * a fixed one and answering its request from here with the frame feed's page, so that no server
 * takes part. The second way depends on order: subscribe to paused requests, switch interception
 * on, then navigate on a second thread while this one answers.
 */
#include "encoder/page/secure_page.h"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <exception>
#include <string>
#include <thread>

#include "base/scope_exit.h"
#include "base/select.h"
#include "base/signal.h"
#include "browser/browserabstractions/hvx_client/holder.h"
#include "browser/hvx/runtime.h"
#include "encoder/page/base64.h"
#include "encoder/page/frame_feed/frame_feed.h"

namespace encoder {
namespace {

base::Status request(const base::Context& ctx, hvxclient::Holder& page, std::string_view method,
                     const boost::json::object& params, boost::json::value* result = nullptr) {
  const std::string text = boost::json::serialize(params);
  const hvx::JSONWriter writer = [&text](std::string& out) { out.append(text); };
  return page.conn()->Request(ctx, method, &writer, result);
}

// Page.navigate, which answers once the new document is committed, or with errorText.
base::Status navigate(const base::Context& ctx, hvxclient::Holder& page, std::string_view url) {
  boost::json::value result;
  QEL_RETURN_IF_ERROR(request(ctx, page, "Page.navigate", {{"url", url}}, &result));
  if (const auto* object = result.if_object()) {
    if (const auto* error = object->if_contains("errorText");
        error && error->is_string() && !error->as_string().empty()) {
      return base::Fail(std::string(error->as_string()));
    }
  }
  return base::Ok();
}

base::Status checkSecure(const base::Context& ctx, hvxclient::Holder& page) {
  hvx::runtime::EvaluateArgs args;
  args.expression = "self.isSecureContext === true";
  args.returnByValue = true;
  auto reply = page.Client.Runtime.Evaluate(ctx, args);
  if (!reply) return base::Fail("ask whether the page is a secure context", reply.error());
  if (reply->exceptionDetails || !reply->result.value.is_bool() || !reply->result.value.as_bool()) {
    return base::Fail("the page is not a secure context");
  }
  return base::Ok();
}

}  // namespace

base::Status OpenFeedPage(const base::Context& ctx, hvxclient::Holder& page, std::string_view url) {
  if (auto navigated = navigate(ctx, page, url); !navigated) {
    return base::Fail("navigate to the frame feed's page", navigated.error());
  }
  return checkSecure(ctx, page);
}

base::Status OpenInterceptedPage(const base::Context& ctx, hvxclient::Holder& page) {
  // Subscribed before interception is switched on, so that a request cannot be paused while nobody
  // listens for it.
  auto paused = page.conn()->Subscribe(ctx, "Fetch.requestPaused");
  if (!paused) return base::Fail("intercept the page's request", paused.error());
  const boost::json::object patterns{
      {"patterns", boost::json::array{boost::json::object{{"urlPattern", "http://localhost:9/*"},
                                                          {"requestStage", "Request"}}}}};
  if (auto enabled = request(ctx, page, "Fetch.enable", patterns); !enabled) {
    return base::Fail("intercept the page's request", enabled.error());
  }
  base::ScopeExit disable;
  // Set up only after Fetch.enable succeeded, so the later returns, a failed thread start
  // included, switch interception off again.
  disable.Defer([&] { (void)request(ctx, page, "Fetch.disable", {}); });

  std::string body;
  // Fetch.fulfillRequest takes the body in base64. It is encoded once, as the loop below may
  // answer more than one request.
  AppendBase64(frame_feed::kPageHTML, body);
  // Page.navigate answers only once the request is answered, so it waits on a thread of its own.
  const base::Signal navigated;
  // Written by the navigating thread and read here only after the join, so it needs no lock.
  base::Status navigation = base::Ok();
  std::thread navigator;
  try {
    navigator = std::thread([&] {
      navigation = navigate(ctx, page, kInterceptedPageURL);
      navigated.Close();
    });
  } catch (const std::exception& e) {
    return base::Fail(std::string("intercept the page's request: start navigation: ") + e.what());
  }
  base::Status answered = base::Ok();
  // The result is the position of what fired: 1 is a paused request to answer, 0 the end of the
  // navigation, which ends the loop.
  while (base::Select(base::Fired(navigated), base::Fired((*paused)->Ready())) == 1) {
    auto event = (*paused)->Recv();
    if (!event) break;  // the context or the connection ended: so does the navigation
    const auto* object = event->if_object();
    const auto* id = object ? object->if_contains("requestId") : nullptr;
    if (!id || !id->is_string()) continue;
    const boost::json::object fulfil{
        {"requestId", id->as_string()},
        {"responseCode", 200},
        {"responseHeaders", boost::json::array{boost::json::object{
                                {"name", "Content-Type"}, {"value", "text/html; charset=utf-8"}}}},
        {"body", body}};
    // Only the first failure is kept, and the loop goes on, because the navigation thread is still
    // running and has to be waited for in any case.
    if (auto done = request(ctx, page, "Fetch.fulfillRequest", fulfil); !done && answered) {
      answered = base::Fail("intercept the page's request", done.error());
    }
  }
  // Has to come before navigation is read and before this function returns: the thread uses its
  // locals by reference, and destroying a thread that is still joinable ends the program.
  navigator.join();
  (*paused)->Close();
  // When both went wrong, the navigation's error is the one reported.
  if (!navigation) return base::Fail("navigate to the intercepted page", navigation.error());
  if (!answered) return answered;
  return checkSecure(ctx, page);
}

}  // namespace encoder
