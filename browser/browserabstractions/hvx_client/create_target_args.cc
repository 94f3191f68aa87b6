/*
 * Writes the parameters object for creating a tab: the base record's members first, then the
 * hidden flag inside the same braces.
 */
#include "browser/browserabstractions/hvx_client/create_target_args.h"

#include "browser/hvx/json_writer.h"

namespace hvxclient {

void createTargetArgsWithHidden::WriteJSON(std::string& out) const {
  out.push_back('{');
  WriteMembers(out);
  if (Hidden) {
    bool first = false;  // url is always written before
    hvx::json::AppendKey(out, "hidden", first);
    hvx::json::AppendBool(out, *Hidden);
  }
  out.push_back('}');
}

}  // namespace hvxclient
