/*
 * Presents one session as a Conn by forwarding requests and subscriptions to the browser
 * connection with a fixed session id. Its only changing state is an atomic flag, which Close sets
 * and the other two methods read before they forward.
 */
#include "browser/hvx/session.h"

#include <atomic>

namespace hvx {
namespace {

class SessionConn final : public Conn {
 public:
  SessionConn(std::shared_ptr<Conn> browser, std::string session_id)
      : browser_(std::move(browser)), session_id_(std::move(session_id)) {}

  base::Status Request(const base::Context& ctx, std::string_view method, const JSONWriter* params,
                       boost::json::value* result) override {
    // Checked on entry only, so a request already forwarded carries on when Close is called
    // meanwhile.
    if (closed_.load()) return base::Fail(ConnectionClosedError());
    return browser_->SessionRequest(ctx, session_id_, method, params, result);
  }
  base::Result<std::unique_ptr<Subscription>> Subscribe(const base::Context& ctx,
                                                        std::string_view event) override {
    if (closed_.load()) return base::Fail(ConnectionClosedError());
    return browser_->SessionSubscribe(ctx, session_id_, event);
  }
  base::Status Close() override {
    // The exchange lets exactly one of several simultaneous Close calls succeed.
    if (closed_.exchange(true)) return base::Fail(ConnectionClosedError());
    return base::Ok();
  }

 private:
  const std::shared_ptr<Conn> browser_;
  const std::string session_id_;
  std::atomic<bool> closed_{false};
};

}  // namespace

std::shared_ptr<Conn> NewSessionConn(std::shared_ptr<Conn> browser, std::string session_id) {
  return std::make_shared<SessionConn>(std::move(browser), std::move(session_id));
}

}  // namespace hvx
