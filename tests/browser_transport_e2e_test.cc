// The private browser over its DevTools pipe, with the real browser and the real binary: every
// frame in order at both sizes, nothing of the browser listening and no port file (the port
// transport beside it, where both are there), the browser's death mid-run, a browser that refuses
// to run, and four encoders side by side under one TMPDIR.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/child_process.h"
#include "tests/indexed_frames.h"
#include "tests/process.h"

namespace qeltest {
namespace {

using namespace std::chrono_literals;

constexpr auto kChildLimit = 90s;
constexpr auto kPace = 50ms;
constexpr char kProfile[] = "qel_encoder_orvane_profile";

// The processes whose environment holds `entry` ("TMPDIR=…"), as "pid ppid": the private browser
// and its helpers inherit the encoder's TMPDIR, which is the test's own.
std::vector<std::pair<pid_t, pid_t>> ProcessesWithEnv(const std::string& entry) {
  std::vector<std::pair<pid_t, pid_t>> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (const dirent* e = ::readdir(proc)) {
    const std::string pid = e->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream environ("/proc/" + pid + "/environ", std::ios::binary);
    const std::string env((std::istreambuf_iterator<char>(environ)), {});
    if (("\0" + env).find("\0" + entry + "\0") == std::string::npos) continue;
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    found.emplace_back(std::stoi(pid), ppid);
  }
  ::closedir(proc);
  return found;
}

// The lines of `ss -ltnp` (listening TCP sockets with their processes) that belong to `pids`.
std::vector<std::string> ListeningSocketsOf(const std::vector<std::pair<pid_t, pid_t>>& pids) {
  const RunResult ss = RunTool({"/usr/bin/ss", "-H", "-ltnp"});
  EXPECT_EQ(ss.exit_code, 0) << ss.err;
  std::vector<std::string> lines;
  std::istringstream in(ss.out);
  for (std::string line; std::getline(in, line);) {
    for (const auto& [pid, ppid] : pids) {
      if (line.find("pid=" + std::to_string(pid) + ",") != std::string::npos) {
        lines.push_back(line);
        break;
      }
    }
  }
  return lines;
}

ChildSpec PrivateRun(const std::string& tmpdir, std::vector<std::string> extra = {}) {
  std::vector<std::string> env = {"TMPDIR=" + tmpdir, "ORVANE_PATH=" + BrowserWrapper()};
  env.insert(env.end(), extra.begin(), extra.end());
  return {.argv = {EncoderBinary()}, .env = std::move(env), .unset_env = {"QEL_BROWSER_WS_URL"}};
}

struct TransportCase {
  const char* transport;
  int width;
  int height;
};

void PrintTo(const TransportCase& c, std::ostream* os) {
  *os << c.transport << " " << c.width << "x" << c.height;
}

class TransportTest : public ::testing::TestWithParam<TransportCase> {};

// Frames go in at a modest pace; once the first bytes are out, the browser is looked at.
TEST_P(TransportTest, EveryFrameInOrderAndOnlyThePortListens) {
  const TransportCase& c = GetParam();
  constexpr int kFrames = 40;
  ScratchDir tmpdir;
  auto child = Child::Start(
      PrivateRun(tmpdir.path(), {std::string("QEL_BROWSER_TRANSPORT=") + c.transport}));
  ASSERT_TRUE(child) << child.error().message();
  std::thread writer([&] {
    for (int i = 0; i < kFrames; ++i) {
      if (i > 0) std::this_thread::sleep_for(kPace);  // a live source's pace
      if (!(*child)->Write(IndexedPNG(c.width, c.height, i))) return;
    }
    (*child)->CloseInput();
  });
  ASSERT_GT((*child)->WaitForOutput(1, 60s), 0u) << (*child)->Errors();
  // The encoder itself has the TMPDIR too, and its own frame feed listens on 127.0.0.1.
  auto browser = ProcessesWithEnv("TMPDIR=" + tmpdir.path());
  std::erase_if(browser, [&](const auto& p) { return p.first == (*child)->pid(); });
  const auto listening = ListeningSocketsOf(browser);
  const bool port_file =
      std::filesystem::exists(tmpdir.File(std::string(kProfile) + "/DevToolsActivePort"));
  writer.join();
  const ChildExit exit = (*child)->Wait(kChildLimit);
  ASSERT_EQ(exit.exit_code, 0) << (*child)->Errors();
  EXPECT_FALSE(browser.empty()) << "no browser process was found";
  if (std::string(c.transport) == "pipe") {
    EXPECT_TRUE(listening.empty()) << listening.front();
    EXPECT_FALSE(port_file);
  } else {
    EXPECT_FALSE(listening.empty()) << "the check sees no socket even where there is one";
    EXPECT_TRUE(port_file);
  }
  EXPECT_EQ(DecodeIndices((*child)->Output(), c.width, c.height), Range(0, kFrames));
}

INSTANTIATE_TEST_SUITE_P(BothSizes, TransportTest,
                         ::testing::Values(TransportCase{"pipe", 320, 240},
                                           TransportCase{"pipe", 1280, 720},
                                           TransportCase{"port", 320, 240}),
                         [](const auto& info) {
                           return std::string(info.param.transport) + "_" +
                                  std::to_string(info.param.width);
                         });

// The browser dies mid-run: its pipe ends, and the run ends as it does when a browser on a port
// goes away: status 0, the video so far intact.
TEST(BrowserTransportEndToEnd, BrowserKilledMidRunOverThePipe) {
  ScratchDir tmpdir;
  auto child = Child::Start(PrivateRun(tmpdir.path()));
  ASSERT_TRUE(child) << child.error().message();
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop && i < 600; ++i) {
      if (i > 0) std::this_thread::sleep_for(kPace);
      if (!(*child)->Write(IndexedPNG(320, 240, i))) return;
    }
  });
  const std::size_t first = (*child)->WaitForOutput(1, 60s);
  ASSERT_GT(first, 0u) << (*child)->Errors();
  ASSERT_GT((*child)->WaitForOutput(first + 1, 30s), first) << (*child)->Errors();
  const std::string before = (*child)->Output();
  // The browser itself is the encoder's child and leads its own process group; its helpers are
  // the browser's, but for the crash handler, which leaves the browser's group and, orphaned at
  // once, becomes the encoder's child too.
  pid_t browser = -1;
  for (const auto& [pid, ppid] : ProcessesWithEnv("TMPDIR=" + tmpdir.path())) {
    if (ppid == (*child)->pid() && ::getpgid(pid) == pid) browser = pid;
  }
  ASSERT_GT(browser, 0) << "no browser under the encoder";
  ASSERT_EQ(::kill(browser, SIGKILL), 0);
  const ChildExit exit = (*child)->Wait(kChildLimit);
  stop = true;
  writer.join();
  EXPECT_FALSE(exit.timed_out);
  EXPECT_EQ(exit.exit_code, 0) << (*child)->Errors();
  EXPECT_TRUE((*child)->Output().starts_with(before)) << "the output so far changed";
}

// A browser that refuses to run (here /bin/false, status 1 at once): start-up ends at once with
// status 1, silent off a terminal; at a root terminal the line says what to do.
TEST(BrowserTransportEndToEnd, RefusingBrowserEndsStartUpAtOnce) {
  ScratchDir tmpdir;
  for (const char* transport : {"pipe", "port"}) {
    RunSpec spec;
    const ChildSpec run =
        PrivateRun(tmpdir.path(),
                   {"ORVANE_PATH=/bin/false", std::string("QEL_BROWSER_TRANSPORT=") + transport});
    spec.argv = run.argv;
    spec.env = run.env;
    spec.unset_env = run.unset_env;
    const RunResult r = qeltest::Run(spec);
    EXPECT_EQ(r.exit_code, 1) << transport;
    EXPECT_LT(r.elapsed, 10s) << transport;  // far less than the start-up timeout (30 s)
    EXPECT_EQ(r.err, "") << transport;

    // Asked for, the same line comes off a terminal too.
    RunSpec verbose = spec;
    verbose.env.push_back("QEL_VERBOSE=1");
    const RunResult told = qeltest::Run(verbose);
    EXPECT_EQ(told.exit_code, 1) << transport;
    EXPECT_TRUE(
        told.err.starts_with("qel_encoder: cannot start the browser: private Orvane "
                             "exited with status 1 before it was ready"))
        << told.err;
    EXPECT_EQ(told.err.find('\n'), told.err.size() - 1) << told.err;

    spec.argv = {"/usr/bin/script", "-qec",
                 "exec '" + EncoderBinary() + "' < /dev/null > /dev/null", "/dev/null"};
    const RunResult at_terminal = qeltest::Run(spec);
    EXPECT_EQ(at_terminal.exit_code, 1) << at_terminal.out;
    EXPECT_TRUE(at_terminal.out.starts_with(
        "qel_encoder: cannot start the browser: private Orvane exited with status 1 before it "
        "was ready"))
        << at_terminal.out;
    EXPECT_EQ(at_terminal.out.find('\n'), at_terminal.out.size() - 1) << at_terminal.out;
    if (::geteuid() == 0) {
      EXPECT_NE(at_terminal.out.find("--no-sandbox"), std::string::npos) << at_terminal.out;
      EXPECT_NE(at_terminal.out.find("ORVANE_PATH"), std::string::npos) << at_terminal.out;
    }
  }
}

// Four encoders at once under one TMPDIR: all of them finish with every frame; the fixed profile
// (and its lock file) is all of ours that stays.
TEST(BrowserTransportEndToEnd, FourEncodersSideBySideUnderOneTmpdir) {
  constexpr int kRuns = 4;
  constexpr int kFrames = 80;  // 4 s: every run is still going at the first bytes of the last
  ScratchDir tmpdir;
  std::vector<std::unique_ptr<Child>> runs;
  for (int i = 0; i < kRuns; ++i) {
    auto child = Child::Start(PrivateRun(tmpdir.path()));
    ASSERT_TRUE(child) << child.error().message();
    runs.push_back(std::move(*child));
  }
  const auto ours_now = [&] {
    std::vector<std::string> ours;
    for (const auto& entry : std::filesystem::directory_iterator(tmpdir.path())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(kProfile)) ours.push_back(name);  // the browser's own files aside
    }
    std::sort(ours.begin(), ours.end());
    return ours;
  };
  std::vector<std::thread> writers;
  for (auto& run : runs) {
    writers.emplace_back([&run] {
      for (int i = 0; i < kFrames; ++i) {
        if (i > 0) std::this_thread::sleep_for(kPace);
        if (!run->Write(IndexedPNG(320, 240, i))) return;
      }
      run->CloseInput();
    });
  }
  // Mid-run, with every browser started: one run holds the fixed profile, each other one its own.
  for (auto& run : runs) ASSERT_GT(run->WaitForOutput(1, 60s), 0u) << run->Errors();
  EXPECT_EQ(ours_now().size(), 2u + (kRuns - 1)) << "not every run had a profile of its own";
  for (auto& writer : writers) writer.join();
  for (int i = 0; i < kRuns; ++i) {
    const ChildExit exit = runs[i]->Wait(kChildLimit);
    EXPECT_EQ(exit.exit_code, 0) << "run " << i << ": " << runs[i]->Errors();
    EXPECT_EQ(DecodeIndices(runs[i]->Output(), 320, 240), Range(0, kFrames)) << "run " << i;
  }
  EXPECT_EQ(ours_now(), (std::vector<std::string>{kProfile, std::string(kProfile) + ".lock"}));
}

}  // namespace
}  // namespace qeltest
