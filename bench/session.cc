/*
 * Starts a private browser, opens one tab in it and runs protocol commands there. Open builds the
 * session in stages: process, browser-level connection, tab, then the tab's own connection. Each
 * stage is stored in the Session as soon as it exists, so a failure on the way lets the destructor
 * undo just what was reached. Evaluate and Call then work on whichever Holder they are given and
 * keep no state of their own.
 */
#include "bench/session.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <utility>

#include "browser/hvx/conn.h"
#include "encoder/launch/orvane_launcher.h"
#include "encoder/page/page_endpoint.h"

namespace qelbench {

base::Result<std::unique_ptr<Session>> Session::Open(const base::Context& ctx,
                                                     const SessionOptions& options) {
  auto launched = encoder::launchPrivateHeadlessOrvane();
  if (!launched) return base::Fail(launched.error());
  auto session = std::make_unique<Session>();
  // Stored before anything else can fail: from here on, an early return destroys the session, and
  // the destructor kills the process.
  session->process = *launched;
  auto browser = hvxclient::NewHolder(ctx, session->process.ws_url);
  if (!browser) return base::Fail("connect to browser", browser.error());
  session->browser = std::move(*browser);
  if (options.hidden) {
    auto tab = session->browser->CreateHiddenTarget(ctx, "about:blank");
    if (!tab) return base::Fail("create hidden tab", tab.error());
    session->target_id = tab->targetId;
    (void)session->browser->Client.Target.ActivateTarget(ctx, session->target_id);
  } else {
    auto tab = session->browser->Client.Target.CreateTarget(ctx, {.url = "about:blank"});
    if (!tab) return base::Fail("create tab", tab.error());
    session->target_id = tab->targetId;
  }
  auto page = encoder::NewHolderForPage(ctx, session->process.ws_url, session->target_id);
  if (!page) return base::Fail("connect to tab", page.error());
  session->page = std::move(*page);
  // A tab whose runtime cannot be enabled is not handed out; returning here closes both
  // connections and ends the browser.
  if (auto enabled = session->page->Client.Runtime.Enable(ctx); !enabled) {
    return base::Fail("enable Runtime", enabled.error());
  }
  return session;
}

Session::~Session() {
  // Either pointer is null when Open stopped before that connection was made. The page goes first,
  // while the browser behind it is still running.
  if (page) (void)page->Close();
  if (browser) (void)browser->Close();
  if (process.pid > 0) {
    ::kill(process.pid, SIGKILL);
    // Waiting reaps the killed child so that it does not stay a zombie; a wait interrupted by a
    // signal (EINTR) is started again.
    while (::waitpid(process.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

base::Result<boost::json::value> Evaluate(const base::Context& ctx, hvxclient::Holder& page,
                                          const std::string& expression,
                                          const EvaluateOptions& options) {
  auto reply = page.Client.Runtime.Evaluate(ctx, {.expression = expression,
                                                  .returnByValue = options.return_by_value,
                                                  .awaitPromise = options.await_promise});
  if (!reply) return base::Fail(reply.error());
  // A script that throws still produces a successful protocol reply, so the exception has to be
  // looked for apart from the call's own error.
  if (reply->exceptionDetails) {
    const auto& details = *reply->exceptionDetails;
    std::string text = details.text;
    // The thrown object's description is preferred when present; otherwise the general text of the
    // details is used.
    if (details.exception && details.exception->description) {
      text = *details.exception->description;
    }
    return base::Fail("exception: " + text);
  }
  if (!options.return_by_value) {
    // Only objects have a remote id. A primitive such as 2 has none and gives an empty string
    // here, not its value.
    return boost::json::value(reply->result.objectId.value_or(""));
  }
  return std::move(reply->result.value);
}

base::Result<boost::json::value> Call(const base::Context& ctx, hvxclient::Holder& holder,
                                      std::string_view method, std::string_view params) {
  // The text is appended as it stands, so `params` must already be a complete JSON value.
  const hvx::JSONWriter writer = [params](std::string& out) { out.append(params); };
  boost::json::value result;
  if (auto sent = holder.conn()->Request(ctx, method, params.empty() ? nullptr : &writer, &result);
      !sent) {
    return base::Fail(sent.error());
  }
  return result;
}

}  // namespace qelbench
