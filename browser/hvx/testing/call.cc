/*
 * Sends one request with ready-made JSON params and returns its result; the timeout form only
 * wraps the context form in a context of its own.
 */
#include "browser/hvx/testing/call.h"

#include <boost/json/serialize.hpp>
#include <string>

namespace hvx::testing {

base::Result<boost::json::value> Call(const base::Context& ctx, Conn& conn, std::string_view method,
                                      const boost::json::object& params) {
  const std::string text = boost::json::serialize(params);
  // Refers to `text`, which must therefore live until Request returns.
  const JSONWriter writer = [&text](std::string& out) { out.append(text); };
  boost::json::value result;
  if (auto status = conn.Request(ctx, method, &writer, &result); !status) {
    return base::Fail(status.error());
  }
  return result;
}

base::Result<boost::json::value> Call(Conn& conn, std::string_view method,
                                      const boost::json::object& params,
                                      std::chrono::milliseconds timeout) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), timeout);
  auto result = Call(ctx, conn, method, params);
  // The wait is over by now, so the context is ended rather than left to run until its timeout.
  cancel();
  return result;
}

}  // namespace hvx::testing
