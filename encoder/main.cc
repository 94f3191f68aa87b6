// qel_encoder: PNG images on standard input, one WebM (VP9) video on standard output. Command-line
// arguments are ignored. This file only wires the real parts into the driver.
#include <memory>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "browser/browserabstractions/hvx_client/holder.h"
#include "encoder/driver.h"
#include "encoder/orvane_launcher.h"

namespace {

// Stand-ins for parts not built into this binary yet: their step fails, so a run ends with status
// 1 as any start-up failure does. Each goes when its part is wired in below.
base::Result<std::shared_ptr<encoder::ChunkQueue>> encoderNotBuilt(
    const base::Context&, std::shared_ptr<hvxclient::Holder>, const std::string&,
    std::shared_ptr<encoder::FrameQueue>) {
  return base::Fail("webm encoder not built");
}

}  // namespace

int main() {
  encoder::DriverDeps deps = encoder::ProcessDriverDeps();
  deps.launch_private_browser = encoder::launchPrivateHeadlessOrvane;
  deps.new_holder = [](const base::Context& ctx, const std::string& url) {
    return hvxclient::NewHolder(ctx, url);
  };
  // Wired as: deps.encode = encoder::EncodeWebM;
  deps.encode = encoderNotBuilt;
  // Returning runs the exit functions (the log's flush). Tasks still running are detached and
  // touch nothing that static destruction takes away.
  return encoder::RunDriver(std::move(deps));
}
