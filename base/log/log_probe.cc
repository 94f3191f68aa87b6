// A test program for the log's start-up, exit and abort paths, run by startup_test in a child
// process. It prints the line of its logging call on standard output (so the test knows that main
// ran), then does what its argument names:
//   quiet          log nothing
//   warn           log one warning
//   exitf          log with Exitf
//   fail-writes    let the first two writes to standard error fail, then log one warning
//   block-abort    block SIGABRT, then do as fail-writes
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <string_view>

#include "base/error.h"
#include "base/log/log.h"
#include "base/log/stderr_sink.h"
#include "base/log/writer.h"

namespace {

using namespace std::chrono_literals;

// Fails the first `failures` writes, then writes to standard error.
class FailingWriter final : public base::log::Writer {
 public:
  explicit FailingWriter(int failures) : failures_(failures) {}
  base::logsink::WriteResult Write(std::string_view bytes) override {
    if (failures_ > 0) {
      --failures_;
      return {0, base::Error("probe: injected write failure")};
    }
    return base::log::StderrWriter().Write(bytes);
  }

 private:
  int failures_;
};

void printNextLine(int line) {
  std::printf("%d\n", line + 1);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "quiet";
  if (mode == "quiet") {
    std::puts("quiet");
    return 0;
  }
  if (mode == "warn") {
    printNextLine(__LINE__);
    base::log::Warningf("probe: failed: %v", base::Error("boom"));
    return 0;
  }
  if (mode == "exitf") {
    printNextLine(__LINE__);
    base::log::Exitf("probe: giving up after %v", 1500ms);
  }
  if (mode == "block-abort") {
    sigset_t abort_only;
    sigemptyset(&abort_only);
    sigaddset(&abort_only, SIGABRT);
    pthread_sigmask(SIG_BLOCK, &abort_only, nullptr);
  }
  if (mode == "fail-writes" || mode == "block-abort") {
    static FailingWriter writer(2);
    base::log::stderrSink().SetWriter(&writer);
    printNextLine(__LINE__);
    base::log::Warningf("probe: lost");
    return 0;
  }
  return 3;
}
