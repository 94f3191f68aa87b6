// The typed Runtime domain: the methods and the event the encoder uses. Errors read
// "hvx.Runtime: <Operation>: cause" (for instance "hvx.Runtime: CallFunctionOn: context
// canceled").
//
//   hvx::runtime::Domain runtime(conn);
//   auto reply = runtime.Evaluate(ctx, {.expression = "1+1", .returnByValue = false});
#ifndef BROWSER_HVX_RUNTIME_H_
#define BROWSER_HVX_RUNTIME_H_

#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/signal.h"
#include "browser/hvx/conn.h"

namespace hvx::runtime {

struct RemoteObject {
  std::string type{};
  std::optional<std::string> subtype{};
  std::optional<std::string> className{};
  boost::json::value value{};  // null when absent
  std::optional<std::string> objectId{};
  std::optional<std::string> description{};
};

struct ExceptionDetails {
  std::int64_t exceptionId = 0;
  std::string text{};
  std::int64_t lineNumber = 0;
  std::int64_t columnNumber = 0;
  std::optional<RemoteObject> exception{};
};

struct EvaluateArgs {
  std::string expression{};
  std::optional<bool> returnByValue{};  // left out when unset
  std::optional<bool> awaitPromise{};   // left out when unset
};

struct EvaluateReply {
  RemoteObject result{};
  std::optional<ExceptionDetails> exceptionDetails{};
};

// One call argument; `value` writes its JSON as it is ({} when empty). `size_hint` is about how
// many bytes `value` appends, so that the whole request is sized once and never copied.
struct CallArgument {
  JSONWriter value{};
  std::size_t size_hint = 0;
};

struct CallFunctionOnArgs {
  std::string functionDeclaration{};
  std::string objectId{};
  std::optional<std::vector<CallArgument>> arguments{};  // left out when unset
  std::optional<bool> awaitPromise{};                    // left out when unset
};

struct CallFunctionOnReply {
  RemoteObject result{};
  std::optional<ExceptionDetails> exceptionDetails{};
};

struct BindingCalledEvent {
  std::string name{};
  std::string payload{};
  std::int64_t executionContextId = 0;
};

// Typed view of a Runtime.bindingCalled subscription.
class BindingCalledClient {
 public:
  explicit BindingCalledClient(std::unique_ptr<Subscription> sub) : sub_(std::move(sub)) {}
  // Any thread. See Subscription::Ready.
  base::Signal Ready() { return sub_->Ready(); }
  // Any thread. The next event, or the subscription's end error (see Subscription::Recv), or
  // "decode Runtime.bindingCalled event: …".
  base::Result<BindingCalledEvent> Recv();
  // Any thread. Ends the subscription.
  void Close() { sub_->Close(); }

 private:
  std::unique_ptr<Subscription> sub_;
};

// The Runtime operations on one connection, which must outlive the group. Any thread.
class Domain {
 public:
  explicit Domain(Conn* conn) : conn_(conn) {}
  base::Status Enable(const base::Context& ctx) const;
  base::Status AddBinding(const base::Context& ctx, const std::string& name) const;
  base::Result<EvaluateReply> Evaluate(const base::Context& ctx, const EvaluateArgs& args) const;
  base::Result<CallFunctionOnReply> CallFunctionOn(const base::Context& ctx,
                                                   const CallFunctionOnArgs& args) const;
  base::Status ReleaseObject(const base::Context& ctx, const std::string& objectId) const;
  // Subscribes to Runtime.bindingCalled on this connection (see Conn::Subscribe).
  base::Result<std::unique_ptr<BindingCalledClient>> BindingCalled(const base::Context& ctx) const;

 private:
  Conn* conn_;
};

// Any thread. Decoders of the replies and the event; members they do not know are ignored.
// Errors: "decode <method> reply: …" / "decode Runtime.bindingCalled event: …".
base::Result<EvaluateReply> DecodeEvaluateReply(const boost::json::value& result);
base::Result<CallFunctionOnReply> DecodeCallFunctionOnReply(const boost::json::value& result);
base::Result<BindingCalledEvent> DecodeBindingCalledEvent(const boost::json::value& params);

}  // namespace hvx::runtime

#endif  // BROWSER_HVX_RUNTIME_H_
