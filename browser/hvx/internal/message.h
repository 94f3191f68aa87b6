// The texts of the protocol: the request message and the error of an error reply.
#ifndef BROWSER_HVX_INTERNAL_MESSAGE_H_
#define BROWSER_HVX_INTERNAL_MESSAGE_H_

#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "browser/hvx/conn.h"

namespace hvx::internal {

// {"id":N,"sessionId":"…","method":"…","params":…}\n, with no "params" when `params` is null and
// no "sessionId" when `session_id` is empty. The parameters are written by `params` straight into
// the message, which is built once and never copied.
std::string BuildRequest(std::uint64_t id, std::string_view method, const JSONWriter* params,
                         std::string_view session_id = {});

// "rpc error: <message> (code = <code>)", with ", data = <data>" before the parenthesis closes
// when the reply's error has non-empty data.
base::Error RPCError(const boost::json::value& error);

}  // namespace hvx::internal

#endif  // BROWSER_HVX_INTERNAL_MESSAGE_H_
