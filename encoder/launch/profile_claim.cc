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
#include <vector>

namespace encoder {
namespace {

constexpr mode_t kDirMode = 0755;

std::string errnoText(int err) { return std::system_category().message(err); }

// Removes `name` (relative to `dir_fd`) and everything under it, as far as it can; failures are
// left for the exclusive mkdir afterwards to report. Works on directory descriptors opened with
// O_NOFOLLOW, so a symbolic link anywhere in the tree is removed itself and never entered, even if
// it replaces a directory while the walk runs.
void removeTree(int dir_fd, const std::string& name) {
  // Removes files and symbolic links; a directory fails with EISDIR.
  if (::unlinkat(dir_fd, name.c_str(), 0) == 0 || errno == ENOENT) return;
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
      for (const std::string& child : children) removeTree(::dirfd(dir), child);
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
    if (::mkdir(parent.c_str(), kDirMode) != 0 && errno != EEXIST) {
      return base::Fail("mkdir " + parent + ": " + errnoText(errno));
    }
  }
  return base::Ok();
}

// `dir` itself, exclusively: anything still at its path is an error, so a profile that could not
// be removed is never reused.
base::Status makeFreshDir(const std::string& dir) {
  QEL_RETURN_IF_ERROR(makeParents(dir));
  if (::mkdir(dir.c_str(), kDirMode) != 0) {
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

}  // namespace

base::Result<ProfileClaim> claimProfileDir(const std::string& profile_dir) {
  // The parents first: the lock file lives beside the profile. A failure here is reported by the
  // profile's own mkdir below.
  (void)makeParents(profile_dir);
  if (lockFixedProfile(profile_dir) != Lock::kHeldElsewhere) {
    removeTree(AT_FDCWD, profile_dir);
    QEL_RETURN_IF_ERROR(makeFreshDir(profile_dir));
    return ProfileClaim{.dir = profile_dir, .own = false};
  }
  std::string own = profile_dir + ".XXXXXX";
  if (::mkdtemp(own.data()) == nullptr) return base::Fail("mkdir " + own + ": " + errnoText(errno));
  return ProfileClaim{.dir = own, .own = true};
}

void releaseProfileDir(const ProfileClaim& claim) {
  if (claim.own) removeTree(AT_FDCWD, claim.dir);
}

}  // namespace encoder
