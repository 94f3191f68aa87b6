// Test support: runs a program with some standard input, optionally written piece by piece at a
// pace, and collects its standard output, standard error and exit status, with a time limit after
// which the program is killed. Used to run the real qel_encoder binary and ffmpeg/ffprobe.
//
//   qeltest::RunSpec spec{.argv = {"/usr/bin/ffprobe", "-i", "-"}};
//   spec.input = {webm};
//   qeltest::RunResult r = qeltest::Run(spec);
//   EXPECT_EQ(r.exit_code, 0) << r.err;
#ifndef TESTS_PROCESS_H_
#define TESTS_PROCESS_H_

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qeltest {

using Clock = std::chrono::steady_clock;

struct RunSpec {
  std::vector<std::string> argv;       // argv[0] is the program's path
  std::vector<std::string> env;        // "NAME=value" set on top of this process's environment
  std::vector<std::string> unset_env;  // names removed from it
  std::vector<std::string> input;      // written to standard input in order, then it is closed
  std::chrono::milliseconds input_interval{0};  // pause before each piece after the first
  // With n > 0, the input waits after its first n pieces until the first output comes (or the
  // program ends, or the timeout): a test of streaming then does not hang on the machine's speed.
  std::size_t hold_input_for_output_after = 0;
  std::chrono::seconds timeout{25};             // then the program is killed
  std::vector<std::string> remove_after;        // directory trees removed once it has ended
};

struct RunResult {
  int exit_code = -1;      // the exit status, or -1 when it ended by a signal
  int term_signal = 0;     // the signal that ended it, or 0
  bool timed_out = false;  // killed at the time limit
  std::string out;
  std::string err;
  std::chrono::milliseconds elapsed{0};
  // When the first byte of standard output came, and when standard input was closed, counted
  // from the start.
  std::optional<std::chrono::milliseconds> first_output;
  std::chrono::milliseconds input_closed{0};
};

// Runs `spec`; never throws. SIGPIPE has its default disposition in the program.
RunResult Run(const RunSpec& spec);

// Path of the qel_encoder binary under test and the root wrapper that starts the browser.
std::string EncoderBinary();
std::string BrowserWrapper();

// Runs a tool to its end with `input` (if any) on its standard input.
RunResult RunTool(std::vector<std::string> argv, std::string input = "");

// A fresh directory under the system's temporary directory, removed with everything in it when
// it goes out of scope. Its path is empty when it could not be made.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of `name` inside it.
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  // Writes `bytes` into the file `name` inside it and returns its path.
  std::string Write(const std::string& name, const std::string& bytes) const;

 private:
  std::string path_;
};

// The whole of the file at `path`; empty when it cannot be read.
std::string ReadFile(const std::string& path);

// How many times `needle` stands in `text`, overlapping ones too (a log line counted in stderr).
int CountOf(std::string_view text, std::string_view needle);

// A RunSpec for qel_encoder with a private browser started through the wrapper. Each gets a
// temporary directory of its own (TMPDIR), so that runs side by side do not share the browser
// profile, whose name is fixed.
RunSpec EncoderSpec(std::vector<std::string> frames);

}  // namespace qeltest

#endif  // TESTS_PROCESS_H_
