// A flattened session (Target.attachToTarget with flatten: true) seen as a connection of its own:
// its requests and subscriptions go over the browser-level connection with the session's id, so
// that the typed groups (hvx::Client) work on it unchanged.
//
//   auto session = hvx::NewSessionConn(browser_conn, "S1");
//   hvx::Client page(session.get());
//   page.Runtime.Enable(ctx);   // {"id":N,"sessionId":"S1","method":"Runtime.enable"}
#ifndef BROWSER_HVX_SESSION_H_
#define BROWSER_HVX_SESSION_H_

#include <memory>
#include <string>

#include "browser/hvx/conn.h"

namespace hvx {

// Any thread. A connection whose Request and Subscribe are the browser connection's
// SessionRequest and SessionSubscribe for `session_id`. Its Close neither detaches nor closes the
// browser connection: it only fails the view's later requests and subscriptions with the
// connection-closed error (a second Close returns it too). The browser connection is kept alive.
std::shared_ptr<Conn> NewSessionConn(std::shared_ptr<Conn> browser, std::string session_id);

}  // namespace hvx

#endif  // BROWSER_HVX_SESSION_H_
