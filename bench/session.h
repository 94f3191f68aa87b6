// A private headless browser with one tab of its own, for the benchmark tools: the browser is
// started the way qel_encoder starts it (ORVANE_PATH, TMPDIR), the tab is opened through the
// browser-level connection (which must stay open: a hidden tab dies with it) and reached through
// its own endpoint. Everything is undone when the session is destroyed.
//
//   auto session = qelbench::Session::Open(ctx, {.hidden = true});
//   auto value = qelbench::Evaluate(ctx, *(*session)->page, "1 + 1", {});
#ifndef BENCH_SESSION_H_
#define BENCH_SESSION_H_

#include <boost/json/value.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "browser/browserabstractions/hvx_client/holder.h"
#include "encoder/launch/private_browser.h"

namespace qelbench {

struct SessionOptions {
  // A hidden background tab, as the encoder uses; otherwise an ordinary tab, which renders (for
  // screenshots).
  bool hidden = false;
};

class Session {
 public:
  // Caller's thread. Starts the browser, opens the tab on about:blank and enables its runtime.
  // Errors: the launcher's, the dial's or the protocol call's, wrapped with what was being done.
  static base::Result<std::unique_ptr<Session>> Open(const base::Context& ctx,
                                                     const SessionOptions& options);
  // Closes both connections and kills the browser, waiting for it to end.
  ~Session();

  encoder::PrivateBrowser process;
  std::shared_ptr<hvxclient::Holder> browser;
  std::shared_ptr<hvxclient::Holder> page;
  std::string target_id;
};

struct EvaluateOptions {
  bool await_promise = false;
  bool return_by_value = true;
};

// Any thread. Runtime.evaluate of `expression` in the page; returns the value (return_by_value)
// or the remote object's id as a string. Errors: the call's, or "exception: <description>".
base::Result<boost::json::value> Evaluate(const base::Context& ctx, hvxclient::Holder& page,
                                          const std::string& expression,
                                          const EvaluateOptions& options);

// Any thread. Sends `method` with `params` (JSON text, or empty for none) on the Holder's own
// connection and returns the reply's result.
base::Result<boost::json::value> Call(const base::Context& ctx, hvxclient::Holder& holder,
                                      std::string_view method, std::string_view params);

}  // namespace qelbench

#endif  // BENCH_SESSION_H_
