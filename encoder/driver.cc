#include "encoder/driver.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>
#include <utility>

#include "base/scope_exit.h"
#include "base/select.h"

namespace encoder {
namespace {

constexpr int kStartupFailure = 1;

ScreencastFrame frameRecord(std::string image, const PNGDimensions& size) {
  ScreencastFrame frame;
  frame.data = std::move(image);
  frame.metadata.deviceWidth = static_cast<double>(size.width);
  frame.metadata.deviceHeight = static_cast<double>(size.height);
  return frame;
}

}  // namespace

DriverDeps ProcessDriverDeps() {
  DriverDeps deps;
  deps.get_env = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  deps.kill_browser = [](pid_t pid) {
    if (pid > 0) ::kill(pid, SIGKILL);  // never -1 or 0: that would reach other processes
  };
  deps.input = NewStdinSource();
  deps.output = std::make_shared<FdSink>(STDOUT_FILENO);
  return deps;
}

void pumpFrames(ImageQueue& images, FrameQueue& frames, const base::Signal& done) {
  while (auto image = images.Pop()) {
    const auto size = getPNGDimensions(*image);
    if (!size) continue;
    ScreencastFrame frame = frameRecord(std::move(*image), *size);
    // Room first: after a failed write the encoder may still take frames, and the rest of the
    // input is handed on. Only an encoder that has stopped taking them leaves the queue full.
    bool delivered = false;
    if (base::Select(base::Put(frames, frame, &delivered), base::Fired(done)) == 1) return;
    if (!delivered) return;  // closed under us: nobody takes frames any more
  }
}

int RunDriver(DriverDeps deps) {
  if (!deps.get_env || !deps.launch_private_browser || !deps.kill_browser || !deps.new_holder ||
      !deps.encode || !deps.input || !deps.output) {
    return kStartupFailure;
  }
  std::string ws_url = deps.get_env("QEL_BROWSER_WS_URL").value_or("");
  std::optional<pid_t> browser_pid;  // set when a private browser was started
  if (ws_url.empty()) {
    auto launched = deps.launch_private_browser();
    if (!launched) return kStartupFailure;
    ws_url = std::move(launched->ws_url);
    browser_pid = launched->pid;
  }
  base::ScopeExit cleanup;  // runs last-registered first on every way out
  // A: kill the private browser, if there is one.
  cleanup.Defer([kill = deps.kill_browser, browser_pid] {
    if (browser_pid) kill(*browser_pid);
  });

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cleanup.Defer(cancel);  // B

  auto holder = deps.new_holder(ctx, ws_url);
  if (!holder || *holder == nullptr) return kStartupFailure;
  std::shared_ptr<hvxclient::Holder> browser = std::move(*holder);
  // C: close the browser-level connection, which may still carry the encoder's calls (they fail).
  cleanup.Defer([browser] { (void)browser->Close(); });

  std::shared_ptr<ImageQueue> images = splitPNGFrames(std::move(deps.input));
  auto frames = std::make_shared<FrameQueue>(kFrameQueueCapacity);
  auto chunks = deps.encode(ctx, browser, ws_url, frames);
  if (!chunks || *chunks == nullptr) return kStartupFailure;

  base::Signal done;
  // Detached like every task that may still run when the process ends: it holds what it uses.
  std::thread([chunks = std::move(*chunks), output = deps.output, rate = deps.frame_rate, done] {
    writeWebMChunks(*chunks, *output, rate, done);
  }).detach();

  pumpFrames(*images, *frames, done);

  frames->Close();
  done.Wait();
  cleanup.Run();  // C, B, A
  return 0;
}

}  // namespace encoder
