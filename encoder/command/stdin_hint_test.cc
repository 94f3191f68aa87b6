/*
 * Checks the hint's decision against real descriptors. Each table row names a kind for standard
 * input and one for standard error; a fresh Descriptors opens them, and stdinHint must return the
 * full text or an empty string. A separate test holds the wording to one short line.
 */
#include "encoder/command/stdin_hint.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <ostream>
#include <string>

namespace encoder {
namespace {

enum class Kind { kTerminal, kPipe, kDevNull, kClosed };

// One descriptor of each kind: a pseudo-terminal's far end, a pipe's write end, /dev/null (a
// character device that is not a terminal) and a number that names nothing.
class Descriptors {
 public:
  Descriptors() {
    // O_NOCTTY keeps the pseudo-terminal from becoming the test's controlling terminal. The far
    // end opens only after grantpt and unlockpt succeed; otherwise terminal_ stays -1 and ok() is
    // false.
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ >= 0 && ::grantpt(master_) == 0 && ::unlockpt(master_) == 0) {
      terminal_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
    }
    if (::pipe(pipe_) != 0) pipe_[0] = pipe_[1] = -1;
    dev_null_ = ::open("/dev/null", O_RDWR);
    // Opened and closed at once to get a number that is free again. This comes last, because a
    // later open here would be handed the same lowest free number and closed_ would name a live
    // file.
    closed_ = ::open("/dev/null", O_RDONLY);
    if (closed_ >= 0) ::close(closed_);
  }
  ~Descriptors() {
    // closed_ is left out: its number was already given back and may belong to another descriptor
    // by now.
    for (int fd : {terminal_, master_, pipe_[0], pipe_[1], dev_null_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  bool ok() const { return terminal_ >= 0 && pipe_[1] >= 0 && dev_null_ >= 0 && closed_ >= 0; }
  int of(Kind kind) const {
    switch (kind) {
      case Kind::kTerminal:
        return terminal_;
      case Kind::kPipe:
        return pipe_[1];
      case Kind::kDevNull:
        return dev_null_;
      case Kind::kClosed:
        return closed_;
    }
    return -1;
  }

 private:
  int master_ = -1;
  int terminal_ = -1;
  int pipe_[2] = {-1, -1};
  int dev_null_ = -1;
  int closed_ = -1;
};

struct HintCase {
  const char* name;
  Kind stdin_kind;
  Kind stderr_kind;
  bool hinted;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in failures.
void PrintTo(const HintCase& c, std::ostream* os) { *os << c.name; }

class StdinHintTest : public testing::TestWithParam<HintCase> {};

TEST_P(StdinHintTest, OnlyWhenBothAreTerminals) {
  const HintCase& c = GetParam();
  Descriptors fds;
  // A failed open would leave -1, which isatty rejects too, so the rows expecting no hint would
  // pass without testing their kind.
  ASSERT_TRUE(fds.ok());
  EXPECT_EQ(stdinHint(fds.of(c.stdin_kind), fds.of(c.stderr_kind)),
            c.hinted ? std::string(kStdinHint) : "");
}

INSTANTIATE_TEST_SUITE_P(
    Descriptors, StdinHintTest,
    testing::Values(HintCase{"BothTerminals", Kind::kTerminal, Kind::kTerminal, true},
                    HintCase{"InputPiped", Kind::kPipe, Kind::kTerminal, false},
                    HintCase{"InputFromDevNull", Kind::kDevNull, Kind::kTerminal, false},
                    HintCase{"InputClosed", Kind::kClosed, Kind::kTerminal, false},
                    HintCase{"ErrorsToAPipe", Kind::kTerminal, Kind::kPipe, false},
                    HintCase{"ErrorsToDevNull", Kind::kTerminal, Kind::kDevNull, false},
                    HintCase{"ErrorsClosed", Kind::kTerminal, Kind::kClosed, false}),
    [](const auto& info) { return std::string(info.param.name); });

// One line that says where the images come from and how to give them.
TEST(StdinHint, OneLineWithAnExample) {
  const std::string line(kStdinHint);
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  EXPECT_TRUE(line.ends_with("\n"));
  EXPECT_NE(line.find("PNG images from standard input"), std::string::npos);
  EXPECT_NE(line.find("| qel_encoder > out.webm"), std::string::npos);
  EXPECT_LE(line.size(), 120u) << "wider than a terminal line";
}

}  // namespace
}  // namespace encoder
