// qel_encoder_stand_in: the command's driver with a stand-in encoder, for tests that need a real
// process (exit statuses, signals, pipes) without a browser. The endpoint must come from
// QEL_BROWSER_WS_URL (no browser is launched); the holder has no connection; the encoder echoes
// every frame's bytes as one output chunk. With QEL_STAND_IN_STOP_AFTER=N the encoder takes N
// frames and then stops the way a failed recording does: it closes its output and takes no more.
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "browser/browserabstractions/hvx_client/holder.h"
#include "encoder/command/driver.h"
#include "encoder/page/testing/fake_conn.h"

namespace {

base::Result<std::shared_ptr<encoder::OutputQueue>> echoEncoder(
    const base::Context&, const base::Context&, std::shared_ptr<hvxclient::Holder>,
    const std::string&, std::shared_ptr<encoder::FrameQueue> frames) {
  const char* stop_after = std::getenv("QEL_STAND_IN_STOP_AFTER");
  const long limit = stop_after ? std::strtol(stop_after, nullptr, 10) : -1;
  auto chunks = std::make_shared<encoder::OutputQueue>(1);
  std::thread([frames, chunks, limit] {
    for (long taken = 0; limit < 0 || taken < limit; ++taken) {
      auto frame = frames->Pop();
      if (!frame) break;
      chunks->Push(std::move(frame->data));
    }
    chunks->Close();
  }).detach();
  return chunks;
}

}  // namespace

int main() {
  encoder::DriverDeps deps = encoder::ProcessDriverDeps();
  if (const char* url = std::getenv("QEL_BROWSER_WS_URL"); url != nullptr && *url != '\0') {
    deps.browser_endpoints = {url};
  }
  deps.launch_private_browser = []() -> base::Result<encoder::PrivateBrowser> {
    return base::Fail("the stand-in launches no browser");
  };
  deps.new_holder = [](const base::Context&, const std::string&) {
    return base::Result<std::shared_ptr<hvxclient::Holder>>(std::make_shared<hvxclient::Holder>(std::make_shared<encoder::testutil::FakeConn>()));
  };
  deps.encode = echoEncoder;
  return encoder::RunDriver(std::move(deps));
}
