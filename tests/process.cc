/*
 * Runs a child process to its end with a second thread feeding its standard input, and gathers its
 * output, errors, exit status and timings into one result. The tool helper and the encoder spec
 * builder only prepare what that run consumes. Temporary directories come from mkdtemp and are
 * removed either by a scope's end or by the run itself.
 */
#include "tests/process.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>
#include <utility>

#include "tests/child_process.h"

namespace qeltest {

RunResult Run(const RunSpec& spec) {
  RunResult result;
  auto child = Child::Start({.argv = spec.argv, .env = spec.env, .unset_env = spec.unset_env});
  if (!child) {
    result.err = child.error().message();
    return result;
  }
  const auto start = Clock::now();
  // Writing has its own thread because a full pipe can block it, while the time limit must keep
  // counting in Wait below.
  std::thread writer([&] {
    for (std::size_t i = 0; i < spec.input.size(); ++i) {
      // With a hold of 3, pieces 0 to 2 go out and the wait comes before piece 3. A hold of
      // input.size() or more never waits: the input is closed instead.
      if (i > 0 && i == spec.hold_input_for_output_after) {
        (*child)->WaitForOutput(1, spec.timeout);
      }
      if (i > 0 && spec.input_interval.count() > 0)
        std::this_thread::sleep_for(spec.input_interval);
      if (!(*child)->Write(spec.input[i])) break;
    }
    result.input_closed =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    (*child)->CloseInput();
  });
  // Killing the program at the time limit also ends a write it no longer reads.
  const ChildExit exit = (*child)->Wait(spec.timeout);
  // The thread uses result, spec and start by reference, so it must end before this function
  // returns.
  writer.join();
  for (const auto& dir : spec.remove_after) {
    std::error_code ignored;  // a killed browser may still be writing there
    std::filesystem::remove_all(dir, ignored);
  }
  result.exit_code = exit.exit_code;
  result.term_signal = exit.term_signal;
  result.timed_out = exit.timed_out;
  result.elapsed = exit.elapsed;
  result.out = (*child)->Output();
  result.err = (*child)->Errors();
  result.first_output = (*child)->FirstOutput();
  return result;
}

std::string EncoderBinary() { return QEL_ENCODER_BINARY; }
std::string BrowserWrapper() { return std::string(QEL_SOURCE_DIR) + "/scripts/orvane-no-sandbox"; }

RunResult RunTool(std::vector<std::string> argv, std::string input) {
  RunSpec spec;
  spec.argv = std::move(argv);
  if (!input.empty()) spec.input = {std::move(input)};
  return Run(spec);
}

ScratchDir::ScratchDir() {
  // mkdtemp replaces the X's in place, so it needs a writable string.
  std::string dir = (std::filesystem::temp_directory_path() / "qeltest-XXXXXX").string();
  if (mkdtemp(dir.data()) != nullptr) path_ = std::move(dir);
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

std::string ScratchDir::Write(const std::string& name, const std::string& bytes) const {
  const std::string file = File(name);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before its path is returned.
  std::ofstream(file, std::ios::binary) << bytes;
  return file;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

RunSpec EncoderSpec(std::vector<std::string> frames) {
  RunSpec spec;
  spec.argv = {EncoderBinary()};
  std::string tmpdir = (std::filesystem::temp_directory_path() / "qeltest-XXXXXX").string();
  if (mkdtemp(tmpdir.data()) != nullptr) {
    spec.env.push_back("TMPDIR=" + tmpdir);
    // Run deletes this directory, so a spec serves one run: a second would get a TMPDIR that is
    // gone.
    spec.remove_after.push_back(tmpdir);
  }
  spec.env.push_back("ORVANE_PATH=" + BrowserWrapper());
  spec.unset_env = {"QEL_BROWSER_WS_URL"};
  spec.input = std::move(frames);
  return spec;
}

int CountOf(std::string_view text, std::string_view needle) {
  int n = 0;
  // Stepping by one finds overlaps: "aa" in "aaaa" counts 3. An empty needle counts text.size() +
  // 1.
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1))
    ++n;
  return n;
}

}  // namespace qeltest
