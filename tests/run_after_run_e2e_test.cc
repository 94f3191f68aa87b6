// Runs one after another under one TMPDIR, as a script's loop makes them: every start succeeds,
// whoever left the profile there, and nothing is left behind but the profile and its lock.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/child_process.h"
#include "tests/indexed_frames.h"
#include "tests/process.h"

namespace qeltest {
namespace {

constexpr int kWidth = 64;
constexpr int kHeight = 48;
constexpr int kFrames = 6;
constexpr char kProfile[] = "qel_encoder_orvane_profile";

std::vector<std::string> SmallFrames() {
  std::vector<std::string> frames;
  for (int i = 0; i < kFrames; ++i) frames.push_back(IndexedPNG(kWidth, kHeight, i));
  return frames;
}

// The names in `dir`, sorted.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename());
  }
  std::sort(names.begin(), names.end());
  return names;
}

const std::vector<std::string> kProfileAndLock = {kProfile, std::string(kProfile) + ".lock"};

// One encoder run under `tmpdir`, as root or, with `user`, as that user (setpriv).
// The other user's HOME is `home`.
RunResult EncodeIn(const std::string& tmpdir, const std::string& wrapper,
                   std::optional<passwd> user = std::nullopt, const std::string& home = "") {
  RunSpec spec;
  spec.argv = {EncoderBinary()};
  if (user) {
    spec.argv = {"/usr/bin/setpriv",
                 "--reuid=" + std::to_string(user->pw_uid),
                 "--regid=" + std::to_string(user->pw_gid),
                 "--clear-groups",
                 "--",
                 EncoderBinary()};
  }
  spec.env = {"TMPDIR=" + tmpdir, "ORVANE_PATH=" + wrapper};
  if (user) spec.env.push_back("HOME=" + home);
  spec.unset_env = {"QEL_BROWSER_WS_URL"};
  spec.input = SmallFrames();
  return Run(spec);
}

void ExpectVideo(const RunResult& r, const std::string& what) {
  EXPECT_FALSE(r.timed_out) << what;
  EXPECT_EQ(r.exit_code, 0) << what << ": " << r.err;
  EXPECT_EQ(DecodeIndices(r.out, kWidth, kHeight), Range(kFrames)) << what;
}

// The loop that used to fail one run in three: the previous run's browser helpers still wrote
// into the profile when the next run re-made it. `make soak` and scripts/run-after-run do 50.
TEST(RunAfterRun, BackToBackRunsInOneTmpdirAllSucceedAndLeaveOnlyTheProfile) {
  ScratchDir tmpdir;
  for (int run = 0; run < 8; ++run) {
    ExpectVideo(EncodeIn(tmpdir.path(), BrowserWrapper()), "run " + std::to_string(run));
    EXPECT_EQ(Entries(tmpdir.path()), kProfileAndLock) << "after run " << run;
  }
}

// A run ended by SIGINT or SIGTERM mid-stream, and one forced out by a second signal, leave
// nothing behind either: the browser's helpers are gone and its temporary files with them.
class EndedBySignal : public ::testing::TestWithParam<std::vector<int>> {};

TEST_P(EndedBySignal, LeavesOnlyTheProfile) {
  ScratchDir tmpdir;
  auto child = Child::Start({.argv = {EncoderBinary()},
                             .env = {"TMPDIR=" + tmpdir.path(), "ORVANE_PATH=" + BrowserWrapper()},
                             .unset_env = {"QEL_BROWSER_WS_URL"}});
  ASSERT_TRUE(child) << child.error().message();
  for (const std::string& frame : SmallFrames()) ASSERT_TRUE((*child)->Write(frame));
  ASSERT_GT((*child)->WaitForOutput(1, std::chrono::seconds(20)), 0u) << (*child)->Errors();
  for (int signo : GetParam()) ::kill((*child)->pid(), signo);
  const ChildExit exit = (*child)->Wait(std::chrono::seconds(20));
  EXPECT_FALSE(exit.timed_out);
  EXPECT_EQ(Entries(tmpdir.path()), kProfileAndLock);
  EXPECT_FALSE(std::filesystem::exists(tmpdir.path() + "/" + kProfile + "/tmp"))
      << "the browser's temporary files are still there";
}

INSTANTIATE_TEST_SUITE_P(Signals, EndedBySignal,
                         ::testing::Values(std::vector<int>{SIGINT}, std::vector<int>{SIGTERM},
                                           std::vector<int>{SIGTERM, SIGTERM}),
                         [](const auto& info) {
                           std::string name;
                           for (int signo : info.param) name += signo == SIGINT ? "Int" : "Term";
                           return name;
                         });

// A second local user, made for the test (root only).
std::optional<passwd> OtherUser() {
  constexpr char kName[] = "qel_e2e_other";
  if (::getpwnam(kName) == nullptr) {
    (void)RunTool({"/usr/sbin/useradd", "--system", "--no-create-home", "--shell",
                   "/usr/sbin/nologin", kName});
  }
  const passwd* found = ::getpwnam(kName);
  if (found == nullptr) return std::nullopt;
  return *found;
}

// What is at the profile path before the runs, and who runs in which order.
struct SharedTmpdirCase {
  std::string name;
  // Made in the shared TMPDIR before the first run, as the other user when `by_other`.
  enum class Planted { kNothing, kDirectory, kDeepTree } planted;
  bool by_other;
  std::vector<bool> runs_as_other;  // in order
};

void PrintTo(const SharedTmpdirCase& c, std::ostream* os) { *os << c.name; }

class SharedTmpdir : public ::testing::TestWithParam<SharedTmpdirCase> {};

TEST_P(SharedTmpdir, EveryRunCompletes) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a second user";
  const std::optional<passwd> other = OtherUser();
  if (!other) GTEST_SKIP() << "cannot make a second user";
  const SharedTmpdirCase& c = GetParam();

  ScratchDir scratch;
  ASSERT_EQ(::chmod(scratch.path().c_str(), 0755), 0);
  // The other user's browser runs without its sandbox as well (no user namespaces here).
  const std::string wrapper =
      scratch.Write("no-sandbox", "#!/bin/sh\nexec /usr/bin/chromium --no-sandbox \"$@\"\n");
  ASSERT_EQ(::chmod(wrapper.c_str(), 0755), 0);
  // Short: the browser's socket path under a profile of a run's own must fit a socket address.
  const std::string shared = scratch.File("s");
  ASSERT_TRUE(std::filesystem::create_directory(shared));
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const std::string home = scratch.File("home");
  ASSERT_TRUE(std::filesystem::create_directory(home));
  ASSERT_EQ(::chown(home.c_str(), other->pw_uid, other->pw_gid), 0);

  const std::string profile = shared + "/" + kProfile;
  std::string deepest = profile;
  if (c.planted == SharedTmpdirCase::Planted::kDeepTree) {
    for (int level = 0; level < 300; ++level) deepest += "/d";
  }
  if (c.planted != SharedTmpdirCase::Planted::kNothing) {
    ASSERT_TRUE(std::filesystem::create_directories(deepest));
    if (c.by_other) {
      for (std::string dir = deepest; dir.size() >= profile.size();
           dir = std::filesystem::path(dir).parent_path()) {
        ASSERT_EQ(::chown(dir.c_str(), other->pw_uid, other->pw_gid), 0);
      }
    }
  }

  for (std::size_t i = 0; i < c.runs_as_other.size(); ++i) {
    const bool as_other = c.runs_as_other[i];
    const RunResult r = EncodeIn(shared, wrapper, as_other ? other : std::optional<passwd>(), home);
    ExpectVideo(r, "run " + std::to_string(i) + (as_other ? " as the other user" : " as root"));
  }
  // A deep tree is left where it is; whatever the runs made of their own is gone.
  for (const std::string& name : Entries(shared)) {
    EXPECT_TRUE(std::find(kProfileAndLock.begin(), kProfileAndLock.end(), name) !=
                kProfileAndLock.end())
        << name << " left behind";
  }
  if (c.planted == SharedTmpdirCase::Planted::kDeepTree) {
    // ScratchDir's removal would give up this deep; the tree goes level by level from the top.
    (void)RunTool({"/bin/rm", "-rf", profile});
  }
}

using Planted = SharedTmpdirCase::Planted;
const SharedTmpdirCase kSharedCases[] = {
    {"ProfileLeftByRoot", Planted::kNothing, false, {false, true, true}},
    {"ProfileLeftByTheOther", Planted::kNothing, false, {true, false, true}},
    {"DirectoryPlantedByTheOther", Planted::kDirectory, true, {false, false}},
    {"DirectoryPlantedByRoot", Planted::kDirectory, false, {true, true}},
    {"DeepTree", Planted::kDeepTree, false, {false, true, false}},
};

INSTANTIATE_TEST_SUITE_P(Users, SharedTmpdir, ::testing::ValuesIn(kSharedCases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qeltest
