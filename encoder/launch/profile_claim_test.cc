#include "encoder/launch/profile_claim.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "encoder/launch/orvane_test_support.h"

namespace encoder {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Another encoder's hold on a lock file: util-linux flock(1) in a process of its own, holding it
// until the end of the test.
class OtherHolder {
 public:
  explicit OtherHolder(const std::string& lock_file) {
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::dup2(out[1], STDOUT_FILENO);
      // -o: the lock stays with flock itself, so that it goes when flock is killed.
      ::execl("/usr/bin/flock", "flock", "-o", lock_file.c_str(), "-c",
              "echo locked; exec sleep 60", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    char said[8] = {};
    EXPECT_EQ(::read(out[0], said, 7), 7) << "flock did not take the lock";
    ::close(out[0]);
  }
  ~OtherHolder() { Release(); }
  void Release() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// The names in `dir`, each followed by a blank, in order.
std::string Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename());
  }
  std::sort(names.begin(), names.end());
  std::string text;
  for (const std::string& name : names) text += name + " ";
  return text;
}

TEST(ProfileClaimTest, FreeLockTakesTheFixedProfileAfresh) {
  TempDir root;
  const std::string fixed = root / "tmp/qel_encoder_orvane_profile";
  WriteFile(fixed + "/Default/old", "old");
  for (int run = 0; run < 2; ++run) {  // a second launch in one process finds its own lock
    auto claim = claimProfileDir(fixed);
    ASSERT_TRUE(claim) << claim.error().message();
    EXPECT_EQ(claim->dir, fixed);
    EXPECT_FALSE(claim->own);
    EXPECT_EQ(Entries(fixed), "tmp ") << "not fresh";
    releaseProfileDir(*claim);
    EXPECT_TRUE(std::filesystem::exists(fixed)) << "the fixed profile stays on disk";
  }
  EXPECT_TRUE(std::filesystem::exists(fixed + ".lock"));
}

// A live encoder holds the fixed profile: its files are left alone, this run gets its own
// directory beside it, and only that one goes at the end.
TEST(ProfileClaimTest, HeldLockGivesADirectoryOfItsOwn) {
  TempDir root;
  const std::string fixed = root / "tmp/qel_encoder_orvane_profile";
  WriteFile(fixed + "/Default/live", "in use");
  OtherHolder other(fixed + ".lock");
  auto claim = claimProfileDir(fixed);
  ASSERT_TRUE(claim) << claim.error().message();
  EXPECT_TRUE(claim->own);
  EXPECT_TRUE(claim->dir.starts_with(fixed + ".")) << claim->dir;
  EXPECT_NE(claim->dir, fixed + ".lock");
  EXPECT_TRUE(std::filesystem::is_directory(claim->dir));
  EXPECT_EQ(Entries(claim->dir), "tmp ") << "not fresh";
  EXPECT_EQ(ReadFile(fixed + "/Default/live"), "in use");

  WriteFile(claim->dir + "/Default/Cache/data", "x");
  releaseProfileDir(*claim);
  EXPECT_FALSE(std::filesystem::exists(claim->dir));
  EXPECT_EQ(ReadFile(fixed + "/Default/live"), "in use");

  // Once the other run has ended, the fixed profile is taken again.
  other.Release();
  auto later = claimProfileDir(fixed);
  ASSERT_TRUE(later) << later.error().message();
  EXPECT_EQ(later->dir, fixed);
  EXPECT_FALSE(later->own);
}

// A tree planted at the fixed path that is too deep to remove: the run neither fails nor walks
// it to the bottom; it takes a directory of its own, with the reason, and leaves the tree be.
TEST(ProfileClaimTest, TooDeepTreeAtTheFixedPathGivesADirectoryOfItsOwn) {
  TempDir root;
  const std::string fixed = root / "tmp/qel_encoder_orvane_profile";
  std::string deep = fixed;
  for (int level = 0; level < 200; ++level) deep += "/d";
  std::filesystem::create_directories(deep);
  auto claim = claimProfileDir(fixed);
  ASSERT_TRUE(claim) << claim.error().message();
  EXPECT_TRUE(claim->own);
  EXPECT_TRUE(claim->dir.starts_with(fixed + ".")) << claim->dir;
  EXPECT_EQ(claim->fallback_reason, "mkdir " + fixed + ": File exists");
  EXPECT_EQ(Entries(claim->dir), "tmp ");
  releaseProfileDir(*claim);
  EXPECT_FALSE(std::filesystem::exists(claim->dir));
  EXPECT_EQ(Entries(root / "tmp"), "qel_encoder_orvane_profile qel_encoder_orvane_profile.lock ");
}

}  // namespace
}  // namespace encoder
