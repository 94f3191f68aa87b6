// The typed Target domain: parameter and reply records of the methods the encoder uses, and the
// group of operations on a connection. Errors read "hvx.Target: <Operation>: cause", for
// instance "hvx.Target: CloseTarget: context canceled".
//
//   hvx::target::Domain target(conn);
//   auto created = target.CreateTarget(ctx, hvx::target::CreateTargetArgs{.url = "about:blank"});
#ifndef BROWSER_HVX_TARGET_H_
#define BROWSER_HVX_TARGET_H_

#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "browser/hvx/conn.h"

namespace hvx::target {

// Parameters of Target.createTarget. Unset optionals are left out of the JSON, never null.
struct CreateTargetArgs {
  std::string url{};
  std::optional<int> width{};
  std::optional<int> height{};
  std::optional<std::string> browserContextId{};
  std::optional<bool> enableBeginFrameControl{};
  std::optional<bool> newWindow{};
  std::optional<bool> background{};
  std::optional<bool> forTab{};

  CreateTargetArgs& SetWidth(int v) {
    width = v;
    return *this;
  }
  CreateTargetArgs& SetHeight(int v) {
    height = v;
    return *this;
  }
  CreateTargetArgs& SetBrowserContextID(std::string v) {
    browserContextId = std::move(v);
    return *this;
  }
  CreateTargetArgs& SetEnableBeginFrameControl(bool v) {
    enableBeginFrameControl = v;
    return *this;
  }
  CreateTargetArgs& SetNewWindow(bool v) {
    newWindow = v;
    return *this;
  }
  CreateTargetArgs& SetBackground(bool v) {
    background = v;
    return *this;
  }
  CreateTargetArgs& SetForTab(bool v) {
    forTab = v;
    return *this;
  }

  // Any thread. Appends the members (no braces) in the protocol's order, e.g.
  // "url":"about:blank","background":true
  void WriteMembers(std::string& out) const;
};

struct CreateTargetReply {
  std::string targetId{};
};

// Any thread. Decodes a createTarget result object; members it does not know are ignored.
// Error: "decode Target.createTarget reply: …" when the result is not an object or targetId is
// not a string.
base::Result<CreateTargetReply> DecodeCreateTargetReply(const boost::json::value& result);

// The Target operations on one connection, which must outlive the group. Any thread.
class Domain {
 public:
  explicit Domain(Conn* conn) : conn_(conn) {}
  base::Result<CreateTargetReply> CreateTarget(const base::Context& ctx,
                                               const CreateTargetArgs& args) const;
  base::Status ActivateTarget(const base::Context& ctx, const std::string& targetId) const;
  base::Status CloseTarget(const base::Context& ctx, const std::string& targetId) const;
  // Target.attachToTarget {targetId, flatten: true}: the new session's id. Error also "decode
  // Target.attachToTarget reply: …".
  base::Result<std::string> AttachToTarget(const base::Context& ctx,
                                           const std::string& targetId) const;
  base::Status DetachFromTarget(const base::Context& ctx, const std::string& sessionId) const;

 private:
  Conn* conn_;
};

}  // namespace hvx::target

#endif  // BROWSER_HVX_TARGET_H_
