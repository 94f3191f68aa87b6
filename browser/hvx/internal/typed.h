// Shared pieces of the typed domain groups: the error form and the call.
#ifndef BROWSER_HVX_INTERNAL_TYPED_H_
#define BROWSER_HVX_INTERNAL_TYPED_H_

#include <string_view>

#include "base/error.h"
#include "browser/hvx/conn.h"
#include "browser/hvx/internal/str.h"

namespace hvx::internal {

// "hvx.<domain>: <operation>: cause", keeping the cause's code.
inline base::Error TypedError(std::string_view domain, std::string_view operation,
                              const base::Error& cause) {
  return base::Wrap(internal::Cat("hvx.", domain, ": ", operation), cause);
}

// Request on `conn`, which every group is made with.
inline base::Status Call(Conn* conn, const base::Context& ctx, std::string_view method,
                         const JSONWriter* params, boost::json::value* result) {
  return conn->Request(ctx, method, params, result);
}

}  // namespace hvx::internal

#endif  // BROWSER_HVX_INTERNAL_TYPED_H_
