// The profile directory of one run. The first run under a TMPDIR takes the fixed profile path and
// holds a lock on it (flock on "<profile>.lock" beside it) until it ends; a run that finds that
// lock held by a live encoder takes a fresh directory of its own next to it instead
// ("<profile>.XXXXXX"), which it removes at its end, so that runs side by side never remove each
// other's live profile.
//
//   auto claim = encoder::claimProfileDir(orvaneProfileDir());
//   start the browser with --user-data-dir=claim->dir; at the end: claim->release();
#ifndef ENCODER_LAUNCH_PROFILE_CLAIM_H_
#define ENCODER_LAUNCH_PROFILE_CLAIM_H_

#include <string>

#include "base/error.h"

namespace encoder {

struct ProfileClaim {
  std::string dir;   // the profile directory to use, fresh and empty
  bool own = false;  // a directory of this run's own, to be removed at its end
};

// The driver's task. With the lock: removes whatever is at `profile_dir` (a symbolic link itself,
// never what it points to) and creates it afresh, parents first, with mode 0755; the lock is then
// held until the process ends. Without a lock file (one cannot be made there) the same, unlocked.
// With the lock held elsewhere: a fresh directory "<profile_dir>.XXXXXX" (mode 0700). Errors: the
// directory cannot be made, or something is still at the fixed path after the removal ("mkdir
// <dir>: …").
base::Result<ProfileClaim> claimProfileDir(const std::string& profile_dir);

// Any thread, once the browser that used it has gone. Removes an own directory with everything in
// it; does nothing for the fixed one, which stays on disk for the next run to replace.
void releaseProfileDir(const ProfileClaim& claim);

}  // namespace encoder

#endif  // ENCODER_LAUNCH_PROFILE_CLAIM_H_
