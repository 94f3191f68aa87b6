// What a user of the command meets beyond a clean pipe, with the real browser and the real
// qel_encoder binary: a standard output that cannot be written (a full disk).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/child_process.h"
#include "tests/indexed_frames.h"
#include "tests/process.h"

namespace qeltest {
namespace {

using namespace std::chrono_literals;

constexpr auto kChildLimit = 60s;

// A private browser through the root wrapper, with a TMPDIR of the test's own (removed at the
// end), so that the test can find its browser by the profile directory.
class PrivateBrowserRun {
 public:
  PrivateBrowserRun() {
    std::string dir = (std::filesystem::temp_directory_path() / "qeltest-XXXXXX").string();
    if (::mkdtemp(dir.data()) != nullptr) tmpdir_ = dir;
  }
  ~PrivateBrowserRun() {
    std::error_code ignored;
    if (!tmpdir_.empty()) std::filesystem::remove_all(tmpdir_, ignored);
  }
  ChildSpec Spec(std::vector<std::string> env = {}) const {
    env.push_back("TMPDIR=" + tmpdir_);
    env.push_back("ORVANE_PATH=" + BrowserWrapper());
    return {.argv = {EncoderBinary()}, .env = std::move(env), .unset_env = {"QEL_BROWSER_WS_URL"}};
  }
  const std::string& tmpdir() const { return tmpdir_; }

 private:
  std::string tmpdir_;
};

// A full disk: every write fails, yet standard input is read to its end and the status is 0.
TEST(TerminalEndToEnd, FullDiskStillReadsStandardInputToItsEnd) {
  PrivateBrowserRun run;
  auto child = Child::Start(run.Spec(), "/dev/full");
  ASSERT_TRUE(child) << child.error().message();
  std::size_t written = 0;
  for (int i = 0; i < 60; ++i) {
    const std::string frame = IndexedPNG(320, 240, i);
    ASSERT_TRUE((*child)->Write(frame)) << "standard input closed after " << written << " bytes";
    written += frame.size();
  }
  (*child)->CloseInput();
  const ChildExit exit = (*child)->Wait(kChildLimit);
  EXPECT_FALSE(exit.timed_out);
  EXPECT_EQ(exit.exit_code, 0) << (*child)->Errors();
}

}  // namespace
}  // namespace qeltest
