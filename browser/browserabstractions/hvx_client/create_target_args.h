// The parameters of Target.createTarget as this package sends them: the protocol client's record
// extended by `Hidden`, which the record lacks. Used inside the package only.
#ifndef BROWSER_BROWSERABSTRACTIONS_HVX_CLIENT_CREATE_TARGET_ARGS_H_
#define BROWSER_BROWSERABSTRACTIONS_HVX_CLIENT_CREATE_TARGET_ARGS_H_

#include <optional>
#include <string>

#include "browser/hvx/target.h"

namespace hvxclient {

// Members are written in the order url, width, height, browserContextId,
// enableBeginFrameControl, newWindow, background, forTab, hidden; unset ones are left out, never
// written as null. The base record's setters work on this record too.
struct createTargetArgsWithHidden : hvx::target::CreateTargetArgs {
  std::optional<bool> Hidden{};

  createTargetArgsWithHidden& SetHidden(bool v) {
    Hidden = v;
    return *this;
  }

  // Any thread. Appends the whole parameters object, braces included.
  void WriteJSON(std::string& out) const;
};

}  // namespace hvxclient

#endif  // BROWSER_BROWSERABSTRACTIONS_HVX_CLIENT_CREATE_TARGET_ARGS_H_
