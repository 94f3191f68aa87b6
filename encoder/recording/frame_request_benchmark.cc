// What our process does for each frame before the bytes reach the socket: the image in base64
// straight into the request buffer, and the whole Runtime.callFunctionOn request that the recorder
// builds for it (the typed call, its data URL argument and the message around it), through a
// connection that only builds the message. Sizes: a screenshot of a text page at 1280x720
// (about 140 KiB), a busy 1920x1080 frame (1 MiB) and a large one (8 MiB). Both should run at
// memory speed, far above the 14 MiB/s of data URL that Chromium takes in over the connection.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "browser/hvx/runtime.h"
#include "browser/hvx/testing/wire.h"
#include "encoder/input/png_frame_stream.h"
#include "encoder/page/base64.h"
#include "encoder/page/recorder_script.h"
#include "encoder/recording/frame_delivery.h"

namespace encoder {
namespace {

// A PNG-looking frame of `size` bytes: the signature, then noise, which base64 cannot shortcut.
std::string Frame(std::size_t size) {
  std::mt19937_64 random(size);
  std::string frame(kPNGSignature);
  frame.resize(size);
  for (std::size_t i = kPNGSignature.size(); i < size; ++i) {
    frame[i] = static_cast<char>(random());
  }
  return frame;
}

// Builds each request as the real connection does before sending it, and answers at once.
class BuildOnlyConn : public hvx::Conn {
 public:
  base::Status Request(const base::Context&, std::string_view method, const hvx::JSONWriter* params,
                       boost::json::value* result) override {
    std::string message = hvx::testing::RequestMessage(++id_, method, params);
    benchmark::DoNotOptimize(message.data());
    bytes_ += message.size();
    if (result) *result = boost::json::object();
    return base::Ok();
  }
  base::Result<std::unique_ptr<hvx::Subscription>> Subscribe(const base::Context&,
                                                             std::string_view) override {
    return base::Fail("not supported");
  }
  base::Status Close() override { return base::Ok(); }
  std::size_t bytes() const { return bytes_; }

 private:
  std::uint64_t id_ = 0;
  std::size_t bytes_ = 0;
};

void BM_Base64IntoRequest(benchmark::State& state) {
  const std::string frame = Frame(static_cast<std::size_t>(state.range(0)));
  std::string out;
  for (auto _ : state) {
    out.clear();
    out.reserve(Base64EncodedSize(frame.size()));
    AppendBase64(frame, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}

void BM_FrameRequest(benchmark::State& state) {
  const std::string frame = Frame(static_cast<std::size_t>(state.range(0)));
  BuildOnlyConn conn;
  hvx::runtime::Domain runtime(&conn);
  for (auto _ : state) {
    // As the recorder task makes it for every frame.
    hvx::runtime::CallFunctionOnArgs call;
    call.functionDeclaration = kAddFrameFunction;
    call.objectId = "-8157031911452287523.1.2";
    call.arguments.emplace();
    call.arguments->push_back(
        {.value = [&frame](std::string& out) { appendDataURLJSON(frame, out); },
         .size_hint = Base64EncodedSize(frame.size()) + 32});  // with prefix and quotes
    call.awaitPromise = true;
    auto reply = runtime.CallFunctionOn(base::Context::Background(), call);
    if (!reply) return state.SkipWithError(reply.error().message().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
  state.counters["request_bytes"] =
      static_cast<double>(conn.bytes()) / static_cast<double>(state.iterations());
}

BENCHMARK(BM_Base64IntoRequest)->Arg(140 << 10)->Arg(1 << 20)->Arg(8 << 20)->UseRealTime();
BENCHMARK(BM_FrameRequest)->Arg(140 << 10)->Arg(1 << 20)->Arg(8 << 20)->UseRealTime();

}  // namespace
}  // namespace encoder

BENCHMARK_MAIN();
