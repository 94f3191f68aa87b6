// Building and sending one request that carries a 20 MiB base64 string (a large frame as a data
// URL), against the in-process fake server, which answers once it has read the whole message.
// "plain": no compression; "negotiated": compression on, the message above the threshold goes
// plain; "forced": compressed at level 1 regardless of size.
#include <benchmark/benchmark.h>

#include <limits>
#include <random>

#include "browser/hvx/internal/message.h"
#include "browser/hvx/runtime.h"
#include "browser/hvx/testing/fake_devtools_server.h"

namespace hvx {
namespace {

constexpr std::size_t kSize = 20 << 20;

const std::string& Data() {
  static const std::string* data = [] {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::mt19937_64 random(7);
    auto* text = new std::string(kSize, 'A');
    for (char& c : *text) c = kAlphabet[random() % 64];
    return text;
  }();
  return *data;
}

void BM_Send20MiB(benchmark::State& state, bool compression, std::size_t threshold) {
  auto server = testing::FakeDevToolsServer::Start();
  if (!server) return state.SkipWithError(server.error().message().c_str());
  const auto ctx = base::Context::Background();
  auto conn = Conn::Dial(ctx, (*server)->URL(),
                         {.write_buffer_size = 103809024,
                          .compression = compression,
                          .compress_threshold = threshold});
  if (!conn) return state.SkipWithError(conn.error().message().c_str());
  runtime::Domain runtime(conn->get());
  const std::string& data = Data();
  runtime::CallFunctionOnArgs call{.functionDeclaration = "function(u) { this.addFrame(u); }",
                                   .objectId = "1.2.3"};
  call.arguments = std::vector<runtime::CallArgument>{
      {.value =
           [&data](std::string& out) {
             out.append("\"data:image/png;base64,").append(data).push_back('"');
           },
       .size_hint = data.size() + 32}};
  for (auto _ : state) {
    auto reply = runtime.CallFunctionOn(ctx, call);
    if (!reply) return state.SkipWithError(reply.error().message().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

// Building alone: the request's JSON written once into a buffer sized up front.
void BM_Build20MiB(benchmark::State& state) {
  const std::string& data = Data();
  const JSONWriter params = [&data](std::string& out) {
    out.reserve(out.size() + data.size() + 128 + kMessageSlack);
    out.append("{\"functionDeclaration\":\"function(u) { this.addFrame(u); }\",");
    out.append("\"objectId\":\"1.2.3\",\"arguments\":[{\"value\":\"data:image/png;base64,");
    out.append(data).append("\"}]}");
  };
  for (auto _ : state) {
    std::string message = internal::BuildRequest(1, "Runtime.callFunctionOn", &params);
    benchmark::DoNotOptimize(message.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_Build20MiB)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_CAPTURE(BM_Send20MiB, plain, false, kCompressThreshold)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Send20MiB, negotiated, true, kCompressThreshold)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Send20MiB, forced, true, std::numeric_limits<std::size_t>::max())
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace hvx

BENCHMARK_MAIN();
