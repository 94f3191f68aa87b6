// Decoding one recorded chunk as it arrives: the Runtime.bindingCalled event that Chromium sends
// (the webmMessage JSON inside the event's JSON string, so every quote is escaped), read from the
// connection in 64 KiB pieces, then the event decoded, the message parsed and its base64 decoded
// into the bytes that go to the writer. Sizes: a chunk asked for while the page waits for the
// encoder (16 KiB), one second at the recorder's default 2.5 Mbit/s (320 KiB) and a large one
// (4 MiB).
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "browser/hvx/runtime.h"
#include "browser/hvx/testing/wire.h"
#include "encoder/page/base64.h"
#include "encoder/page/webm_message.h"

namespace encoder {
namespace {

constexpr std::size_t kReadPiece = 64 << 10;

// The event's bytes for a chunk of `size` random bytes.
std::string Event(std::size_t size) {
  std::mt19937_64 random(size);
  std::string chunk(size, '\0');
  for (char& c : chunk) c = static_cast<char>(random());
  std::string base64;
  AppendBase64(chunk, base64);
  return R"({"method":"Runtime.bindingCalled","params":{"name":"sendWebMChunk","payload":"{\"data\":\")" +
         base64 + R"(\",\"done\":false}","executionContextId":1}})";
}

void BM_DecodeChunkMessage(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const std::string event = Event(size);
  for (auto _ : state) {
    boost::json::value params;
    auto read = hvx::testing::ReadMessage(event, kReadPiece, [&](boost::json::value v) {
      if (auto* p = v.as_object().if_contains("params")) params = std::move(*p);
    });
    if (!read) return state.SkipWithError(read.error().message().c_str());
    auto called = hvx::runtime::DecodeBindingCalledEvent(params);
    if (!called) return state.SkipWithError(called.error().message().c_str());
    auto message = parseWebMMessage(called->payload);
    if (!message) return state.SkipWithError(message.error().message().c_str());
    std::string bytes;
    if (!AppendBase64Decoded(message->Data, bytes) || bytes.size() != size) {
      return state.SkipWithError("base64 did not decode");
    }
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

BENCHMARK(BM_DecodeChunkMessage)->Arg(16 << 10)->Arg(320 << 10)->Arg(4 << 20)->UseRealTime();

}  // namespace
}  // namespace encoder

BENCHMARK_MAIN();
