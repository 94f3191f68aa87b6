// Test support: one DevTools request with its parameters as a JSON object, for tests that drive
// a browser of their own beside the code under test.
//
//   auto targets = hvx::testing::Call(*conn, "Target.getTargets", {});
//   auto closed = hvx::testing::Call(*conn, "Target.closeTarget", {{"targetId", id}});
#ifndef BROWSER_HVX_TESTING_CALL_H_
#define BROWSER_HVX_TESTING_CALL_H_

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "browser/hvx/conn.h"

namespace hvx::testing {

// Any thread. The reply's result, or the request's error (see Conn::Request); `ctx` bounds the
// wait.
base::Result<boost::json::value> Call(const base::Context& ctx, Conn& conn, std::string_view method,
                                      const boost::json::object& params);

// Any thread. Call, waiting `timeout` at most.
base::Result<boost::json::value> Call(Conn& conn, std::string_view method,
                                      const boost::json::object& params,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace hvx::testing

#endif  // BROWSER_HVX_TESTING_CALL_H_
