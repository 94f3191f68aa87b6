// What a user of the command meets beyond a clean pipe, with the real browser and the real
// qel_encoder binary: a standard output that cannot be written (a full disk), signals, and the
// private browser's end whatever ends the encoder.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "encoder/input/pixels/raw_frame.h"
#include "tests/child_process.h"
#include "tests/indexed_frames.h"
#include "tests/process.h"

namespace qeltest {
namespace {

using namespace std::chrono_literals;

constexpr auto kChildLimit = 60s;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kPlainBuild = false;
#else
constexpr bool kPlainBuild = true;
#endif
constexpr int kWidth = 320;
constexpr int kHeight = 240;
// 10 frames per second, as from a live source: the browser is mid-stream at any moment.
constexpr auto kFramePace = 100ms;
// How long the browser and its helpers may take to go once the encoder has ended.
constexpr auto kBrowserGone = 5s;

// Processes whose environment holds exactly `entry` ("TMPDIR=…"): the private browser and every
// helper it started inherit the encoder's TMPDIR, which is the test's own.
std::vector<std::string> ProcessesWithEnv(const std::string& entry) {
  std::vector<std::string> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (const dirent* e = ::readdir(proc)) {
    const std::string pid = e->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream environ("/proc/" + pid + "/environ", std::ios::binary);
    const std::string env((std::istreambuf_iterator<char>(environ)), {});
    if (("\0" + env).find("\0" + entry + "\0") == std::string::npos) continue;
    std::ifstream cmdline("/proc/" + pid + "/cmdline", std::ios::binary);
    std::string cmd((std::istreambuf_iterator<char>(cmdline)), {});
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    found.push_back(pid + " " + cmd.substr(0, 100));
  }
  ::closedir(proc);
  return found;
}

// Waits up to kBrowserGone for every process with the run's TMPDIR to be gone; returns those
// still there.
std::vector<std::string> BrowserLeftAfterWait(const std::string& tmpdir) {
  const auto deadline = std::chrono::steady_clock::now() + kBrowserGone;
  for (;;) {
    auto left = ProcessesWithEnv("TMPDIR=" + tmpdir);
    if (left.empty() || std::chrono::steady_clock::now() >= deadline) return left;
    std::this_thread::sleep_for(100ms);  // another process's end: there is nothing to wait on
  }
}

// A loaded machine may pace frames late, and the encoder then says so in a log line between the
// progress draws. The progress checks look at what is left once those lines are taken out;
// `removed` counts them, since the line is drawn again after each.
std::string WithoutLatePacingLines(std::string text, std::size_t* removed = nullptr) {
  constexpr std::string_view kLate = "the video lags that rate there";
  constexpr std::string_view kLogLine = "ERROR: logging before vantle.Init: ";
  std::size_t count = 0;
  for (std::size_t at = 0; (at = text.find(kLate, at)) != std::string::npos;) {
    const std::size_t begin = text.rfind(kLogLine, at);
    const std::size_t end = text.find('\n', at);
    if (begin == std::string::npos) break;
    text.erase(begin, end == std::string::npos ? std::string::npos : end + 1 - begin);
    at = begin;
    ++count;
  }
  if (removed != nullptr) *removed = count;
  return text;
}

// True while `signo` is pending for the process `pid` (sent, but its handler has not run yet).
bool SignalPending(pid_t pid, int signo) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("ShdPnd:") && !line.starts_with("SigPnd:")) continue;
    const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
    if (mask & (1ull << (signo - 1))) return true;
  }
  return false;
}

// The peak resident memory of the process `pid` itself (VmHWM, in KiB; its children are not
// counted), 0 once it has gone.
long PeakRSSKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return 0;
}

// Writes frames 0 … count-1 at kFramePace and waits until the encoder has read all of them.
void WriteFramesAndWaitUntilRead(Child& child, int count) {
  for (int i = 0; i < count; ++i) {
    if (i > 0) std::this_thread::sleep_for(kFramePace);
    ASSERT_TRUE(child.Write(IndexedPNG(kWidth, kHeight, i))) << "frame " << i;
  }
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (child.UnreadInput() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);  // the pipe's fill level has no wake-up of its own
  }
  ASSERT_EQ(child.UnreadInput(), 0u);
}

// A private browser through the root wrapper, with a TMPDIR of the test's own (removed at the
// end), so that the test can find its browser by the profile directory.
class PrivateBrowserRun {
 public:
  // `extra` comes last, so it may replace ORVANE_PATH.
  ChildSpec Spec(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> env = {"TMPDIR=" + tmpdir(), "ORVANE_PATH=" + BrowserWrapper()};
    env.insert(env.end(), extra.begin(), extra.end());
    return {.argv = {EncoderBinary()}, .env = std::move(env), .unset_env = {"QEL_BROWSER_WS_URL"}};
  }
  const std::string& tmpdir() const { return tmpdir_.path(); }

 private:
  ScratchDir tmpdir_;
};

// Where the video cannot be written, and what the one line says of it.
struct FailedWriteCase {
  std::string name;
  std::string container;
  bool small_tmpfs;  // a file on a 4 KiB tmpfs (needs the right to mount), else /dev/full
};

void PrintTo(const FailedWriteCase& c, std::ostream* os) { *os << c.name; }

class FailedWrite : public ::testing::TestWithParam<FailedWriteCase> {};

// A full disk: every write fails, yet standard input is read to its end; the run ends with status
// 1 and one ERROR line naming the output and the cause.
TEST_P(FailedWrite, EndsWithStatusOneAndOneLineAfterReadingTheInput) {
  const FailedWriteCase& c = GetParam();
  PrivateBrowserRun run;
  ScratchDir scratch;
  std::string output = "/dev/full";
  if (c.small_tmpfs) {
    const std::string mount_point = scratch.File("small");
    std::filesystem::create_directory(mount_point);
    if (RunTool({"/bin/mount", "-t", "tmpfs", "-o", "size=4k", "tmpfs", mount_point}).exit_code !=
        0) {
      GTEST_SKIP() << "cannot mount a small tmpfs here";
    }
    output = mount_point + "/out." + c.container;
    std::ofstream(output).close();
  }
  struct Unmount {
    std::string point;
    ~Unmount() {
      if (!point.empty()) (void)RunTool({"/bin/umount", "-l", point});
    }
  } unmount{c.small_tmpfs ? scratch.File("small") : ""};

  auto child = Child::Start(run.Spec({"QEL_CONTAINER=" + c.container}), output);
  ASSERT_TRUE(child) << child.error().message();
  std::size_t written = 0;
  for (int i = 0; i < 60; ++i) {
    const std::string frame = IndexedPNG(320, 240, i, /*noise=*/true);
    ASSERT_TRUE((*child)->Write(frame)) << "standard input closed after " << written << " bytes";
    written += frame.size();
  }
  (*child)->CloseInput();
  const ChildExit exit = (*child)->Wait(kChildLimit);
  EXPECT_FALSE(exit.timed_out);
  EXPECT_EQ(exit.exit_code, 1) << (*child)->Errors();
  const std::string errors = (*child)->Errors();
  const std::string line = "webm encoder: cannot write the video to standard output (" + output +
                           "): write: No space left on device";
  EXPECT_NE(errors.find(line), std::string::npos) << errors;
  EXPECT_EQ(errors.find(line), errors.rfind(line)) << "said twice: " << errors;
  // Nothing that follows from the failure is told as a failure of its own.
  EXPECT_EQ(errors.find("failed to send frame"), std::string::npos) << errors;
  EXPECT_EQ(errors.find("cannot be written as MP4"), std::string::npos) << errors;
}

INSTANTIATE_TEST_SUITE_P(Outputs, FailedWrite,
                         ::testing::Values(FailedWriteCase{"WebMToDevFull", "webm", false},
                                           FailedWriteCase{"Mp4ToDevFull", "mp4", false},
                                           FailedWriteCase{"WebMToASmallTmpfs", "webm", true},
                                           FailedWriteCase{"Mp4ToASmallTmpfs", "mp4", true}),
                         [](const auto& info) { return info.param.name; });

// Standard output on a file that already held more than the video (`1<>old.webm`, opened without
// truncation): the finished file ends where the video does, and every frame is in it.
class OldFileAsOutput : public ::testing::TestWithParam<std::string> {};

TEST_P(OldFileAsOutput, IsCutAtTheVideosEnd) {
  const std::string container = GetParam();
  PrivateBrowserRun run;
  ScratchDir scratch;
  constexpr std::size_t kOldSize = 4 << 20;
  const std::string path = scratch.Write("old." + container, std::string(kOldSize, 'x'));
  auto child = Child::Start(run.Spec({"QEL_CONTAINER=" + container}), path);
  ASSERT_TRUE(child) << child.error().message();
  for (int i = 0; i < 20; ++i) ASSERT_TRUE((*child)->Write(IndexedPNG(kWidth, kHeight, i)));
  (*child)->CloseInput();
  const ChildExit exit = (*child)->Wait(kChildLimit);
  ASSERT_EQ(exit.exit_code, 0) << (*child)->Errors();
  const std::string video = ReadFile(path);
  EXPECT_LT(video.size(), kOldSize);
  EXPECT_NE(video.back(), 'x') << "the old file's bytes are still at the end";
  EXPECT_EQ(DecodeIndices(video, kWidth, kHeight), Range(20));
}

INSTANTIATE_TEST_SUITE_P(Containers, OldFileAsOutput, ::testing::Values("webm", "mp4"));

// A reader of standard output that stops for 10 s in the middle of a run: our memory stays
// bounded (64 MiB plus three frames and what the decoding of frames holds), because once a few MiB
// of output wait the recorder stops taking frames and the input is held back, and the output is
// complete once the reader resumes.
TEST(TerminalEndToEnd, StalledReaderDoesNotGrowOurMemory) {
  constexpr int kFrames = 300;
  std::vector<std::string> frames;
  std::size_t largest = 0;
  for (int i = 0; i < kFrames; ++i) {
    frames.push_back(IndexedPNG(1280, 720, i, /*noise=*/true));
    largest = std::max(largest, frames.back().size());
  }
  PrivateBrowserRun run;
  auto child = Child::Start(run.Spec());
  ASSERT_TRUE(child) << child.error().message();
  std::atomic<int> written{0};
  // VmHWM only grows; the last value read before the end is the peak, up to the last 50 ms.
  std::atomic<long> peak_kib{0};
  std::atomic<bool> ended{false};
  std::thread sampler([&] {
    while (!ended) {
      if (const long kib = PeakRSSKiB((*child)->pid()); kib > 0) peak_kib = kib;
      std::this_thread::sleep_for(50ms);  // sampling another process has nothing to wait on
    }
  });
  std::thread writer([&] {
    for (const auto& frame : frames) {
      if (!(*child)->Write(frame)) return;
      ++written;
    }
    (*child)->CloseInput();
  });
  ASSERT_GE((*child)->WaitForOutput(256 * 1024, 120s), 256u * 1024);
  (*child)->PauseOutput();
  const int written_at_pause = written.load();
  std::this_thread::sleep_for(10s);  // the stall itself is what is tested
  // By now the output budget is full and the input held back: no frame is taken any more. On a
  // slow machine it may take longer to fill; the pause lasts until the input has stood still for
  // 2 s (or all frames have gone in, which fails below).
  int written_at_resume = written.load();
  for (auto limit = std::chrono::steady_clock::now() + 60s;
       std::chrono::steady_clock::now() < limit;) {
    std::this_thread::sleep_for(2s);
    const int now = written.load();
    if (now == written_at_resume) break;
    written_at_resume = now;
  }
  EXPECT_LT(written_at_resume, kFrames) << "a stalled reader did not hold the input back";
  (*child)->ResumeOutput();
  writer.join();
  // The output's end comes just before the process's: the memory figure is final by then. The
  // 225 MB of frames take a while through a sanitizer build.
  (*child)->WaitForOutput(SIZE_MAX, 200s);
  ended = true;
  sampler.join();
  const ChildExit exit = (*child)->Wait(kChildLimit);
  EXPECT_FALSE(exit.timed_out);
  EXPECT_EQ(exit.exit_code, 0) << (*child)->Errors();
  // Plus what decoding the frames here holds at most: the decoded frames on offer to the page
  // (10) and in the pool (its workers and 2), and each worker's image and planes in the making.
  const std::size_t workers = encoder::pixels::DefaultDecodeWorkers();
  const std::size_t planes = encoder::pixels::RawFrameBytes(1280, 720, false);
  const std::size_t decoding =
      (10 + workers + 2) * planes + workers * (std::size_t{1280} * 720 * 4 + planes);
  const long limit_kib =
      64 * 1024 + 3 * static_cast<long>(largest / 1024) + static_cast<long>(decoding / 1024);
  std::cout << "peak RSS " << peak_kib << " KiB (limit " << limit_kib << "), frame "
            << largest / 1024 << " KiB, output " << (*child)->Output().size() / 1024
            << " KiB, frames written before the pause " << written_at_pause << ", during it "
            << written_at_resume - written_at_pause << "\n";
  EXPECT_GT(peak_kib, 0);
  // Under the sanitizers the figure is theirs (shadow memory, the address sanitizer's quarantine
  // of freed blocks): only the held-back input and the complete output are checked there.
  if (kPlainBuild) {
    EXPECT_LT(peak_kib, limit_kib);
  }
  std::string decode_error;
  // The bars read as well at 320x240, and a sanitizer build decodes that much faster.
  const std::vector<int> indices = DecodeIndices((*child)->Output(), 320, 240, &decode_error);
  EXPECT_EQ(indices, Range(0, kFrames));
  EXPECT_EQ(decode_error, "");
}

// Runs qel_encoder under a pseudo-terminal (util-linux script) with its standard error on the
// terminal, standard input from `input_file` and standard output into `output_file`; returns the
// exit status and what the terminal showed.
RunResult RunAtATerminal(const PrivateBrowserRun& run, const std::string& input_file,
                         const std::string& output_file, std::vector<std::string> env) {
  const ChildSpec encoder = run.Spec(std::move(env));
  RunSpec spec;
  spec.argv = {"/usr/bin/script", "-qec",
               "exec '" + EncoderBinary() + "' < '" + input_file + "' > '" + output_file + "'",
               "/dev/null"};
  spec.env = encoder.env;
  spec.unset_env = encoder.unset_env;
  spec.timeout = 60s;
  return Run(spec);
}

std::string WriteFile(const std::string& path, const std::vector<std::string>& pieces) {
  std::ofstream out(path, std::ios::binary);
  for (const auto& piece : pieces) out << piece;
  return path;
}

struct StartupFailureCase {
  const char* name;
  std::vector<std::string> env;
  std::string terminal_shows;  // the start of the line the terminal shows
  std::vector<std::string> never_shown;
};

void PrintTo(const StartupFailureCase& c, std::ostream* os) { *os << c.name; }

class StartupFailure : public ::testing::TestWithParam<StartupFailureCase> {};

// On a terminal a start-up failure says why in one line, leaving secrets of the endpoint out.
TEST_P(StartupFailure, OneLineWithItsReasonAtATerminal) {
  const StartupFailureCase& c = GetParam();
  PrivateBrowserRun run;
  const std::string input = WriteFile(run.tmpdir() + "/in.png", {});
  RunResult r = RunAtATerminal(run, input, run.tmpdir() + "/out.webm", c.env);
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_TRUE(r.out.starts_with(c.terminal_shows)) << r.out;
  EXPECT_TRUE(r.out.ends_with("\r\n")) << r.out;
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "more than one line: " << r.out;
  for (const auto& secret : c.never_shown) EXPECT_EQ(r.out.find(secret), std::string::npos);
}

// Without a terminal the same failure prints nothing, as before.
TEST_P(StartupFailure, SilentWithoutATerminal) {
  const StartupFailureCase& c = GetParam();
  PrivateBrowserRun run;
  RunSpec spec;
  const ChildSpec encoder = run.Spec(c.env);
  spec.argv = encoder.argv;
  spec.env = encoder.env;
  spec.unset_env = encoder.unset_env;
  RunResult r = qeltest::Run(spec);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Terminal, StartupFailure,
    ::testing::Values(
        StartupFailureCase{"NoBrowser",
                           {"ORVANE_PATH=/nonexistent/browser"},
                           "qel_encoder: cannot start the browser: start browser "
                           "\"/nonexistent/browser\": No such file or directory\r\n",
                           {}},
        StartupFailureCase{"NothingListens",
                           {"QEL_BROWSER_WS_URL=ws://127.0.0.1:1/devtools/browser/x?token=hush"},
                           "qel_encoder: cannot connect to ws://127.0.0.1:1/devtools/browser/x: ",
                           {"hush", "token"}},
        StartupFailureCase{"Credentials",
                           {"QEL_BROWSER_WS_URL=ws://someone:hush@127.0.0.1:1/devtools/browser/x"},
                           "qel_encoder: cannot connect to ws://127.0.0.1:1/devtools/browser/x: ",
                           {"hush", "someone"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A run of 4 s at a terminal (the browser's recorder, whose QEL_FRAME_RATE paces the input; the
// page's VideoEncoder would not take that long): the line appears after the first second, is
// rewritten in place at most twice a second, and is cleared at the end; the video is unaffected.
TEST(TerminalEndToEnd, ProgressLineAtATerminal) {
  PrivateBrowserRun run;
  std::vector<std::string> frames;
  for (int i = 0; i < 40; ++i) frames.push_back(IndexedPNG(kWidth, kHeight, i));
  const std::string input = WriteFile(run.tmpdir() + "/in.png", frames);
  RunResult r = RunAtATerminal(run, input, run.tmpdir() + "/out.webm",
                               {"QEL_FRAME_RATE=10", "QEL_RECORDER=mediarecorder"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  std::size_t late_lines = 0;
  const std::string out = WithoutLatePacingLines(r.out, &late_lines);
  const std::string clear = "\r\x1b[K";
  ASSERT_TRUE(out.starts_with(clear + "read ")) << r.out;
  EXPECT_TRUE(out.ends_with(clear)) << r.out;
  EXPECT_EQ(out.find('\n'), std::string::npos) << r.out;
  std::size_t draws = 0;
  for (std::size_t at = 0; (at = out.find(clear + "read ", at)) != std::string::npos; ++at) ++draws;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(r.elapsed).count();
  EXPECT_GE(draws, 2u) << r.out;
  EXPECT_LE(draws, static_cast<std::size_t>(2 * seconds + 1) + late_lines) << r.out;
  // The first draw comes after the first second.
  EXPECT_NE(out.find("elapsed"), std::string::npos);
  EXPECT_EQ(out.substr(0, out.find("elapsed")).find(" 0:00 "), std::string::npos) << r.out;
  std::ifstream video(run.tmpdir() + "/out.webm", std::ios::binary);
  const std::string webm((std::istreambuf_iterator<char>(video)), {});
  std::string decode_error;
  EXPECT_EQ(DecodeIndices(webm, kWidth, kHeight, &decode_error), Range(0, 40));
  EXPECT_EQ(decode_error, "");
}

// QEL_PROGRESS=0 turns it off at a terminal; =1 turns it on without one, one plain line a
// second (on the paced recorder route, so that the run lasts seconds).
TEST(TerminalEndToEnd, ProgressSetting) {
  PrivateBrowserRun run;
  std::vector<std::string> frames;
  for (int i = 0; i < 25; ++i) frames.push_back(IndexedPNG(kWidth, kHeight, i));
  const std::string input = WriteFile(run.tmpdir() + "/in.png", frames);
  RunResult off =
      RunAtATerminal(run, input, run.tmpdir() + "/out.webm",
                     {"QEL_FRAME_RATE=10", "QEL_PROGRESS=0", "QEL_RECORDER=mediarecorder"});
  EXPECT_EQ(off.exit_code, 0);
  EXPECT_EQ(WithoutLatePacingLines(off.out), "") << off.out;

  PrivateBrowserRun second;  // a TMPDIR of its own: the first browser may still be going
  RunSpec spec;
  const ChildSpec encoder =
      second.Spec({"QEL_FRAME_RATE=10", "QEL_PROGRESS=1", "QEL_RECORDER=mediarecorder"});
  spec.argv = encoder.argv;
  spec.env = encoder.env;
  spec.unset_env = encoder.unset_env;
  spec.input = frames;
  RunResult on = qeltest::Run(spec);
  EXPECT_EQ(on.exit_code, 0) << on.err;
  const std::string progress = WithoutLatePacingLines(on.err);
  EXPECT_TRUE(progress.starts_with("qel_encoder: read ")) << on.err;
  EXPECT_TRUE(progress.ends_with(" elapsed\n")) << on.err;
  EXPECT_EQ(progress.find('\r'), std::string::npos) << on.err;
  const auto lines = std::count(progress.begin(), progress.end(), '\n');
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(on.elapsed).count();
  EXPECT_GE(lines, 1);
  EXPECT_LE(lines, seconds);
}

struct SignalCase {
  const char* name;
  int signo;
  int status;
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class FirstSignal : public ::testing::TestWithParam<SignalCase> {};

// The first signal ends the input: the video is finished (it decodes to the end without an
// error) and holds every frame read before the signal, the status is the chosen one, and the
// browser with its helpers is gone.
TEST_P(FirstSignal, EndsTheInputAndFinishesTheVideo) {
  const SignalCase& c = GetParam();
  PrivateBrowserRun run;
  auto child = Child::Start(run.Spec());
  ASSERT_TRUE(child) << child.error().message();
  constexpr int kFrames = 20;
  WriteFramesAndWaitUntilRead(**child, kFrames);
  ASSERT_EQ(::kill((*child)->pid(), c.signo), 0);
  // Standard input stays open: only the signal ends it.
  const ChildExit exit = (*child)->Wait(kChildLimit);
  EXPECT_FALSE(exit.timed_out);
  EXPECT_EQ(exit.term_signal, 0);
  EXPECT_EQ(exit.exit_code, c.status) << (*child)->Errors();
  std::string decode_error;
  EXPECT_EQ(DecodeIndices((*child)->Output(), kWidth, kHeight, &decode_error), Range(0, kFrames));
  EXPECT_EQ(decode_error, "");
  EXPECT_EQ(BrowserLeftAfterWait(run.tmpdir()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Signals, FirstSignal,
                         ::testing::Values(SignalCase{"SIGTERM", SIGTERM, 143},
                                           SignalCase{"SIGINT", SIGINT, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Killed outright mid-stream, the encoder cannot clean up: the browser dies of its death signal.
TEST(TerminalEndToEnd, SigkillLeavesNoBrowser) {
  PrivateBrowserRun run;
  auto child = Child::Start(run.Spec());
  ASSERT_TRUE(child) << child.error().message();
  WriteFramesAndWaitUntilRead(**child, 10);
  ASSERT_FALSE(ProcessesWithEnv("TMPDIR=" + run.tmpdir()).empty()) << "no browser was found";
  ASSERT_EQ(::kill((*child)->pid(), SIGKILL), 0);
  const ChildExit exit = (*child)->Wait(kChildLimit);
  EXPECT_EQ(exit.term_signal, SIGKILL);
  EXPECT_EQ(BrowserLeftAfterWait(run.tmpdir()), std::vector<std::string>{});
}

// A second signal right after the first ends the process at once, by that signal, and the
// browser goes too.
TEST(TerminalEndToEnd, SecondSigtermEndsAtOnce) {
  PrivateBrowserRun run;
  auto child = Child::Start(run.Spec());
  ASSERT_TRUE(child) << child.error().message();
  WriteFramesAndWaitUntilRead(**child, 10);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill((*child)->pid(), SIGTERM), 0);
  // A second one sent while the first is still pending would merge with it.
  while (SignalPending((*child)->pid(), SIGTERM)) std::this_thread::yield();
  ASSERT_EQ(::kill((*child)->pid(), SIGTERM), 0);
  const ChildExit exit = (*child)->Wait(kChildLimit);
  EXPECT_EQ(exit.term_signal, SIGTERM) << "status " << exit.exit_code;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_NE((*child)->Errors().find("webm encoder: SIGTERM: ending at once"), std::string::npos)
      << (*child)->Errors();
  EXPECT_EQ(BrowserLeftAfterWait(run.tmpdir()), std::vector<std::string>{});
}

}  // namespace
}  // namespace qeltest
