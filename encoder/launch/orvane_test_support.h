// Test helpers for the browser search and launcher tests: a temporary directory tree, environment
// variables and working directory set for one test and restored afterwards, and small files.
// Test threads only.
#ifndef ENCODER_LAUNCH_ORVANE_TEST_SUPPORT_H_
#define ENCODER_LAUNCH_ORVANE_TEST_SUPPORT_H_

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>

namespace encoder::testing {

// A fresh directory under the caller's TMPDIR (else /tmp), removed with everything in it at the
// end.
class TempDir {
 public:
  TempDir() {
    const char* tmpdir = std::getenv("TMPDIR");
    std::string pattern = std::string(tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp") +
                          "/qel_launcher_test_XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp " << pattern;
    path_ = std::filesystem::path(pattern).lexically_normal().string();
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

 private:
  std::string path_;
};

// Sets (or with nullopt unsets) one environment variable until destroyed.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    Set(value);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() { Set(old_); }

 private:
  void Set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

  std::string name_;
  std::optional<std::string> old_;
};

// Changes the working directory until destroyed.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;
  ~ScopedCwd() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

// Writes `content` to `file`, creating its parent directories, and sets its permissions.
inline void WriteFile(const std::string& file, const std::string& content, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(file).parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
  ASSERT_EQ(::chmod(file.c_str(), mode), 0) << file;
}

// The whole content of `file`, or nullopt when it cannot be opened.
inline std::optional<std::string> ReadFile(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// The switches the launcher gives the browser after --user-data-dir, one a line.
inline constexpr char kSwitchesAfterProfile[] =
    "--no-first-run\n"
    "--no-default-browser-check\n"
    "--disable-background-timer-throttling\n"
    "--disable-backgrounding-occluded-windows\n"
    "--disable-renderer-backgrounding\n"
    "--disable-background-networking\n"
    "--disable-component-update\n"
    "--disable-domain-reliability\n"
    "--disable-sync\n"
    "--disable-default-apps\n"
    "--disable-client-side-phishing-detection\n"
    "--no-pings\n"
    "--dns-prefetch-disable\n"
    "--metrics-recording-only\n"
    "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1\n";

}  // namespace encoder::testing

#endif  // ENCODER_LAUNCH_ORVANE_TEST_SUPPORT_H_
