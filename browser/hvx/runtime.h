// The typed Runtime domain: the methods and the event the encoder uses. Errors read
// "hvx.Runtime.<Op>: cause" (for instance "hvx.Runtime.CallFunctionOn: context canceled").
#ifndef BROWSER_HVX_RUNTIME_H_
#define BROWSER_HVX_RUNTIME_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "browser/hvx/conn.h"

namespace hvx::runtime {

struct RemoteObject {
  std::string type;
  std::optional<std::string> objectId;
  std::optional<std::string> description;
};

struct ExceptionDetails {
  std::string text;
  std::optional<RemoteObject> exception;
};

struct EvaluateArgs {
  std::string expression;
  std::optional<bool> returnByValue;
  std::optional<bool> awaitPromise;
};

struct EvaluateReply {
  RemoteObject result;
  std::optional<ExceptionDetails> exceptionDetails;
};

// One call argument; `value` writes its JSON as it is (left out when empty).
struct CallArgument {
  JSONWriter value;
};

struct CallFunctionOnArgs {
  std::string functionDeclaration;
  std::string objectId;
  std::optional<std::vector<CallArgument>> arguments;  // left out when unset
  std::optional<bool> awaitPromise;                    // left out when unset
};

struct CallFunctionOnReply {
  RemoteObject result;
  std::optional<ExceptionDetails> exceptionDetails;
};

struct BindingCalledEvent {
  std::string name;
  std::string payload;
  std::int64_t executionContextId = 0;
};

// Typed view of a Runtime.bindingCalled subscription.
class BindingCalledClient {
 public:
  explicit BindingCalledClient(std::unique_ptr<Subscription> sub) : sub_(std::move(sub)) {}
  base::Signal Ready() { return sub_->Ready(); }
  base::Result<BindingCalledEvent> Recv();
  void Close() { sub_->Close(); }

 private:
  std::unique_ptr<Subscription> sub_;
};

class Domain {
 public:
  explicit Domain(Conn* conn) : conn_(conn) {}
  base::Status Enable(const base::Context& ctx) const;
  base::Status AddBinding(const base::Context& ctx, const std::string& name) const;
  base::Result<EvaluateReply> Evaluate(const base::Context& ctx, const EvaluateArgs& args) const;
  base::Result<CallFunctionOnReply> CallFunctionOn(const base::Context& ctx,
                                                   const CallFunctionOnArgs& args) const;
  base::Status ReleaseObject(const base::Context& ctx, const std::string& objectId) const;
  base::Result<std::unique_ptr<BindingCalledClient>> BindingCalled(const base::Context& ctx) const;

 private:
  Conn* conn_;
};

}  // namespace hvx::runtime

#endif  // BROWSER_HVX_RUNTIME_H_
