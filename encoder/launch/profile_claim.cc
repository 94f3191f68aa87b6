#include "encoder/launch/profile_claim.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace encoder {
namespace {

// Parents are shared with whatever else lives under TMPDIR; the profile holds this user's browser
// state and is nobody else's business.
constexpr mode_t kParentMode = 0755;
constexpr mode_t kProfileMode = 0700;

std::string errnoText(int err) { return std::system_category().message(err); }

// Removes `name` (relative to `dir_fd`) and everything under it, as far as it can; failures are
// left for the exclusive mkdir afterwards to report. Works on directory descriptors opened with
// O_NOFOLLOW, so a symbolic link anywhere in the tree is removed itself and never entered, even if
// it replaces a directory while the walk runs. A tree deeper than any profile (planted) is left
// where it is: the walk would hold a descriptor and a stack frame per level.
constexpr int kMaxRemoveDepth = 64;

void removeTree(int dir_fd, const std::string& name, int depth = 0) {
  // Removes files and symbolic links; a directory fails with EISDIR.
  if (::unlinkat(dir_fd, name.c_str(), 0) == 0 || errno == ENOENT) return;
  if (depth >= kMaxRemoveDepth) return;
  int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      ::close(fd);
    } else {
      // Names first: whether readdir sees entries removed during the walk is unspecified.
      std::vector<std::string> children;
      while (const dirent* entry = ::readdir(dir)) {
        std::string_view child = entry->d_name;
        if (child != "." && child != "..") children.emplace_back(child);
      }
      for (const std::string& child : children) removeTree(::dirfd(dir), child, depth + 1);
      ::closedir(dir);
    }
  }
  ::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR);
}

// Creates the missing directories above `dir`.
base::Status makeParents(const std::string& dir) {
  for (size_t slash = dir.find('/', 1); slash != std::string::npos;
       slash = dir.find('/', slash + 1)) {
    std::string parent = dir.substr(0, slash);
    if (::mkdir(parent.c_str(), kParentMode) != 0 && errno != EEXIST) {
      return base::Fail("mkdir " + parent + ": " + errnoText(errno));
    }
  }
  return base::Ok();
}

// `dir` itself, exclusively: anything still at its path is an error, so a profile that could not
// be removed is never reused.
base::Status makeFreshDir(const std::string& dir) {
  QEL_RETURN_IF_ERROR(makeParents(dir));
  if (::mkdir(dir.c_str(), kProfileMode) != 0) {
    return base::Fail("mkdir " + dir + ": " + errnoText(errno));
  }
  return base::Ok();
}

enum class Lock { kTaken, kHeldElsewhere, kNoLockFile };

// Takes the lock beside the fixed profile for the rest of the process's life: the descriptor is
// never closed (close-on-exec keeps it from the browser), and the lock goes with the process. The
// lock file stays: removing it would let two runs lock two different files of one name.
// A lock is held per open file, so a second launch in this process (tests) finds its own lock by
// the path it took it on.
Lock lockFixedProfile(const std::string& profile_dir) {
  static std::mutex mu;
  static std::set<std::string> held;
  std::lock_guard guard(mu);
  const std::string lock_file = profile_dir + ".lock";
  if (held.contains(lock_file)) return Lock::kTaken;
  int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  // Another user's lock file is still a lock: reading is enough for flock.
  if (fd < 0 && errno == EACCES) fd = ::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Lock::kNoLockFile;
  int locked;
  while ((locked = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (locked == 0) {
    held.insert(lock_file);
    return Lock::kTaken;
  }
  const int err = errno;
  ::close(fd);
  return err == EWOULDBLOCK ? Lock::kHeldElsewhere : Lock::kNoLockFile;
}

// The claim of `dir`, with its temporary directory made inside it.
ProfileClaim claimOf(std::string dir, bool own, std::string fallback_reason = {}) {
  std::string tmp_dir = dir + "/tmp";
  if (::mkdir(tmp_dir.c_str(), kProfileMode) != 0) tmp_dir.clear();
  return ProfileClaim{.dir = std::move(dir),
                      .tmp_dir = std::move(tmp_dir),
                      .own = own,
                      .fallback_reason = std::move(fallback_reason)};
}

}  // namespace

base::Result<ProfileClaim> claimProfileDir(const std::string& profile_dir) {
  // The parents first: the lock file lives beside the profile. A failure here is reported by the
  // profile's own mkdir below.
  (void)makeParents(profile_dir);
  std::string fallback_reason;
  if (lockFixedProfile(profile_dir) != Lock::kHeldElsewhere) {
    removeTree(AT_FDCWD, profile_dir);
    auto made = makeFreshDir(profile_dir);
    if (made) return claimOf(profile_dir, /*own=*/false);
    // Whatever blocks the fixed path (another user's profile, a planted or too deep tree) must
    // not block the run: one of its own works as well.
    fallback_reason = made.error().message();
  }
  std::string own = profile_dir + ".XXXXXX";
  if (::mkdtemp(own.data()) == nullptr) {
    if (!fallback_reason.empty()) return base::Fail(fallback_reason);
    return base::Fail("mkdir " + own + ": " + errnoText(errno));
  }
  return claimOf(std::move(own), /*own=*/true, std::move(fallback_reason));
}

void releaseProfileDir(const ProfileClaim& claim) {
  if (claim.own) {
    removeTree(AT_FDCWD, claim.dir);
  } else if (!claim.tmp_dir.empty()) {
    removeTree(AT_FDCWD, claim.tmp_dir);
  }
}

}  // namespace encoder
