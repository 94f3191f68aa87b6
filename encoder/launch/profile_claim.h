// The profile directory of one run. The first run under a TMPDIR takes the fixed profile path and
// holds a lock on it (flock on "<profile>.lock" beside it) until it ends; a run that finds that
// lock held by a live encoder takes a fresh directory of its own next to it instead
// ("<profile>.XXXXXX"), which it removes at its end, so that runs side by side never remove each
// other's live profile. A fixed profile that cannot be emptied and made afresh (another user's,
// a tree too deep to remove, a name taken again meanwhile) sends the run to a directory of its own
// in the same way, with the reason kept for the caller to tell at a terminal.
//
//   auto claim = encoder::claimProfileDir(orvaneProfileDir());
//   start the browser with --user-data-dir=claim->dir; at the end: claim->release();
#ifndef ENCODER_LAUNCH_PROFILE_CLAIM_H_
#define ENCODER_LAUNCH_PROFILE_CLAIM_H_

#include <string>

#include "base/error.h"

namespace encoder {

struct ProfileClaim {
  std::string dir;  // the profile directory to use, fresh and empty but for `tmp_dir`
  // "<dir>/tmp" (mode 0700), for the browser's own temporary files; empty where it could not be
  // made (the browser then keeps the TMPDIR it inherits).
  std::string tmp_dir;
  bool own = false;  // a directory of this run's own, to be removed at its end
  // Why the fixed profile was not used although its lock was free ("mkdir <dir>: File exists");
  // empty when it was used or another encoder held it.
  std::string fallback_reason;
};

// The driver's task. With the lock: removes whatever is at `profile_dir` (a symbolic link itself,
// never what it points to) and creates it afresh with mode 0700, missing parents first with mode
// 0755; the lock is then held until the process ends. Without a lock file (one cannot be made
// there) the same, unlocked. With the lock held elsewhere, or a fixed profile that cannot be made
// afresh: a fresh directory "<profile_dir>.XXXXXX" (mode 0700). Errors: not even that directory
// can be made ("mkdir <dir>: …", the fixed path's reason when there was one).
base::Result<ProfileClaim> claimProfileDir(const std::string& profile_dir);

// Any thread, once the browser that used it has gone. Removes an own directory with everything in
// it; of the fixed one only its temporary directory, since the profile stays on disk for the next
// run to replace.
void releaseProfileDir(const ProfileClaim& claim);

}  // namespace encoder

#endif  // ENCODER_LAUNCH_PROFILE_CLAIM_H_
