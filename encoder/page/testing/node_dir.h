// Test support for the page scripts under node: a scratch directory for the script and its
// harness, removed at the end, and a shell command's status and output. A test without node
// skips.
//
//   class MyTest : public encoder::testutil::NodeDirTest {};
//   TEST_F(MyTest, Runs) {
//     const auto ran = encoder::testutil::Shell("node " + Write("a.js", "console.log(1)"));
//   }
#ifndef ENCODER_PAGE_TESTING_NODE_DIR_H_
#define ENCODER_PAGE_TESTING_NODE_DIR_H_

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace encoder::testutil {

inline constexpr char kNode[] = "/usr/bin/node";

struct Ran {
  int status = -1;     // the exit status, or -1
  std::string output;  // standard output and error
};

inline Ran Shell(const std::string& command) {
  Ran ran;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return ran;
  char buffer[4096];
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    ran.output.append(buffer, n);
  const int status = ::pclose(pipe);
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ran;
}

class NodeDirTest : public testing::Test {
 protected:
  void SetUp() override {
    if (::access(kNode, X_OK) != 0) GTEST_SKIP() << "no " << kNode;
    char dir[] = "/tmp/page-script-node-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  // Writes `text` into `name` in the directory; its path.
  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    return path;
  }

 private:
  std::string dir_;
};

}  // namespace encoder::testutil

#endif  // ENCODER_PAGE_TESTING_NODE_DIR_H_
