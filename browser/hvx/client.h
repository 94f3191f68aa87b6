// The DevTools protocol client on one connection: one typed group per domain, all sending over
// the same connection, which must outlive the client. Any thread may call the groups.
//
//   hvx::Client client(conn.get());
//   auto tab = client.Target.CreateTarget(ctx, {.url = "about:blank"});
#ifndef BROWSER_HVX_CLIENT_H_
#define BROWSER_HVX_CLIENT_H_

#include "browser/hvx/conn.h"
#include "browser/hvx/runtime.h"
#include "browser/hvx/target.h"

namespace hvx {

struct Client {
  explicit Client(Conn* conn) : Target(conn), Runtime(conn) {}
  target::Domain Target;
  runtime::Domain Runtime;
};

}  // namespace hvx

#endif  // BROWSER_HVX_CLIENT_H_
