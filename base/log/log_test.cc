/*
 * Checks the text of log lines and the way they reach the writer. LogTest swaps a recording writer
 * into the process-wide sink, logs through the public calls and reads the writes back in pairs,
 * the fixed prefix and then the line. StderrSinkEmit instead gives a sink of its own a writer that
 * fails at chosen writes, to check byte counts and error reporting. Task ids belong to the
 * threads, so the tests that start threads also check numbering and order.
 */
#include "base/log/log.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/log/stderr_sink.h"
#include "base/log/task_id.h"
#include "gtest/gtest.h"

namespace base::log {
namespace {

using namespace std::chrono_literals;

// Records each write; the writes numbered in `failing` (0 = the first) fail.
class RecordingWriter final : public Writer {
 public:
  explicit RecordingWriter(std::vector<int> failing = {}) : failing_(std::move(failing)) {}

  logsink::WriteResult Write(std::string_view bytes) override {
    const int index = static_cast<int>(writes.size());
    writes.emplace_back(bytes);
    if (std::find(failing_.begin(), failing_.end(), index) != failing_.end()) {
      // A failed write still reports one byte, so the totals show that partial writes are counted.
      return {1, Error("write " + std::to_string(index) + " failed")};
    }
    return {static_cast<std::int64_t>(bytes.size()), std::nullopt};
  }

  std::vector<std::string> writes;  // guarded by the sink's mutex

 private:
  std::vector<int> failing_;
};

// Points the process's standard-error sink at a recording writer for the test's duration.
class LogTest : public ::testing::Test {
 protected:
  LogTest() : previous_(stderrSink().SetWriter(&writer_)) {}
  // Puts the old writer back while writer_ still exists, so the sink never keeps a pointer to a
  // destroyed one.
  ~LogTest() override { stderrSink().SetWriter(previous_); }

  // The lines written so far, checking that each came as the prefix write and then the line.
  std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    EXPECT_EQ(writer_.writes.size() % 2, 0u);
    // The odd-count check above does not stop the function, so the bound i + 1 keeps an unpaired
    // last write from being read past.
    for (std::size_t i = 0; i + 1 < writer_.writes.size(); i += 2) {
      EXPECT_EQ(writer_.writes[i], kUninitializedPrefix);
      lines.push_back(writer_.writes[i + 1]);
    }
    return lines;
  }

  RecordingWriter writer_;
  Writer* previous_;
};

// Builds a regular expression for the header. The task id is right-aligned in seven columns, so
// task 1 becomes six spaces and "1"; an id of seven digits or more gets no padding.
std::string HeaderPattern(char letter, std::int64_t task, int line) {
  std::string task_field = std::to_string(task);
  task_field.insert(0, task_field.size() < 7 ? 7 - task_field.size() : 0, ' ');
  return std::string(1, letter) + R"(\d{4} \d{2}:\d{2}:\d{2}\.\d{6} )" + task_field +
         R"( log_test\.cc:)" + std::to_string(line) + R"(\] )";
}

TEST_F(LogTest, WarningShowsTheCallerAndTheErrorText) {
  // The logging call must stay on the very next line, or the expected line number is wrong.
  const int line = __LINE__ + 1;
  Warningf("webm recorder: failed to send frame: %v", Error("broken pipe"));
  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(
      std::regex_match(lines[0], std::regex(HeaderPattern('W', 1, line) +
                                            "webm recorder: failed to send frame: broken pipe\n")))
      << lines[0];
}

TEST_F(LogTest, ErrorAndFormsOfTheCall) {
  const std::string name = "tab";
  const int line = __LINE__ + 1;
  Errorf("webm encoder: close %q after %v: %s (%d)", name, 1500ms, Error("gone"), 3);
  // FormatString keeps only a view of the text; the temporary string lives until the end of this
  // statement, which is long enough for the call.
  Errorf(std::string("runtime format %d"), 7);
  Warningf("no arguments");
  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(HeaderPattern('E', 1, line) +
                           R"(webm encoder: close "tab" after 1\.5s: gone \(3\)\n)")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1],
                               std::regex(HeaderPattern('E', 1, line + 1) + "runtime format 7\n")))
      << lines[1];
  EXPECT_TRUE(
      std::regex_match(lines[2], std::regex(HeaderPattern('W', 1, line + 2) + "no arguments\n")))
      << lines[2];
}

TEST_F(LogTest, UnknownCallSiteShowsQuestionMarksAndLineOne) {
  Warningf(FormatString("lost", std::source_location()));
  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(
      std::regex_match(lines[0], std::regex(R"(W\d{4} [0-9:.]{15}       1 \?\?\?:1\] lost\n)")))
      << lines[0];
}

TEST_F(LogTest, EachTaskKeepsItsOwnId) {
  EXPECT_EQ(CurrentTaskID(), 1);  // tests run on the start-up thread
  std::int64_t first[2] = {};
  std::int64_t second = 0;
  std::thread a([&] {
    first[0] = CurrentTaskID();
    Warningf("from a");
    first[1] = CurrentTaskID();
  });
  a.join();
  // Started only after the first thread has ended, so the check below also shows that a finished
  // thread's id is not handed out again.
  std::thread b([&] { second = CurrentTaskID(); });
  b.join();
  EXPECT_GT(first[0], 1);
  EXPECT_EQ(first[0], first[1]);
  EXPECT_GT(second, 1);
  EXPECT_NE(second, first[0]);
  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  char field[10];
  std::snprintf(field, sizeof field, " %7lld ", static_cast<long long>(first[0]));
  // The letter and date take 5 characters, a space 1 and the time 15, so the id field starts at
  // offset 21: a space, seven columns and a space.
  EXPECT_EQ(lines[0].substr(21, 9), field) << lines[0];
}

TEST_F(LogTest, LinesOfConcurrentTasksNeverInterleave) {
  constexpr int kTasks = 4;
  constexpr int kLines = 200;
  std::vector<std::thread> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) Warningf("task %d line %d %s", t, i, std::string(100, 'x'));
    });
  }
  for (std::thread& task : tasks) task.join();
  const std::vector<std::string> lines = Lines();  // checks prefix, line, prefix, line...
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kTasks * kLines));
  std::vector<int> next(kTasks, 0);
  // The 29 characters after the W are the date (4), the time (15), the task id (7) and three
  // spaces.
  const std::regex pattern(R"(W.{29}log_test\.cc:\d+\] task (\d) line (\d+) x{100}\n)");
  for (const std::string& line : lines) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, pattern)) << line;
    const int task = std::stoi(match[1]);
    // Together with the count of 800 lines, this shows that no line was lost or repeated.
    EXPECT_EQ(std::stoi(match[2]), next[task]++);  // each task's lines in its own order
  }
}

struct EmitCase {
  std::string name;
  std::vector<int> failing;  // 0: the prefix write, 1: the line write
  std::int64_t bytes;
  std::optional<std::string> error;
};

void PrintTo(const EmitCase& c, std::ostream* out) { *out << c.name; }

class StderrSinkEmit : public ::testing::TestWithParam<EmitCase> {};

TEST_P(StderrSinkEmit, CountsBothWritesAndReportsTheLinesError) {
  const EmitCase& c = GetParam();
  StderrSink sink;
  RecordingWriter writer(c.failing);
  sink.SetWriter(&writer);
  const logsink::WriteResult result = sink.Emit("line\n");
  // The line is attempted even when the prefix failed, and the prefix's error is dropped:
  // "BothFail" expects the message of write 1.
  EXPECT_EQ(writer.writes, (std::vector<std::string>{std::string(kUninitializedPrefix), "line\n"}));
  EXPECT_EQ(result.bytes, c.bytes);
  if (c.error) {
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->message(), *c.error);
  } else {
    EXPECT_FALSE(result.error) << result.error->message();
  }
}

INSTANTIATE_TEST_SUITE_P(Writes, StderrSinkEmit,
                         ::testing::Values(EmitCase{"BothWritten", {}, 40, std::nullopt},
                                           EmitCase{"PrefixFailureIgnored", {0}, 6, std::nullopt},
                                           EmitCase{
                                               "LineFailureReported", {1}, 36, "write 1 failed"},
                                           EmitCase{"BothFail", {0, 1}, 2, "write 1 failed"}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace base::log
