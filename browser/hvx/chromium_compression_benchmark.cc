// Where compressing outgoing messages stops paying, measured against the real browser: one
// Runtime.callFunctionOn carrying a base64-like argument of the given size, sent compressed
// (level 1) or plain, on a hidden tab's own connection. The time includes the client's deflate
// and the browser's inflate and parse. kCompressThreshold is set from these figures.
//
//   ninja hvx_chromium_compression_benchmark && ./hvx_chromium_compression_benchmark
#include <benchmark/benchmark.h>

#include <cstdio>
#include <limits>
#include <random>

#include "browser/hvx/client.h"
#include "browser/hvx/testing/chromium.h"

namespace hvx {
namespace {

struct Browser {
  std::unique_ptr<testing::Chromium> chromium;
  std::shared_ptr<Conn> browser_conn;
  std::shared_ptr<Conn> compressed;
  std::shared_ptr<Conn> plain;
  std::string compressed_object;  // remote objects belong to the connection that made them
  std::string plain_object;
};

// One browser for the whole run; never destroyed, so it dies with the process.
Browser* Get() {
  static Browser* browser = [] {
    auto* b = new Browser;
    const auto ctx = base::Context::Background();
    auto chromium = testing::Chromium::Start();
    if (!chromium) {
      std::fprintf(stderr, "start browser: %s\n", chromium.error().message().c_str());
      std::abort();
    }
    b->chromium = std::move(*chromium);
    const DialOptions browser_options{.write_buffer_size = 1 << 20, .compression = true};
    b->browser_conn = *Conn::Dial(ctx, b->chromium->ws_url(), browser_options);
    Client client(b->browser_conn.get());
    target::CreateTargetArgs args{.url = "about:blank"};
    args.SetBackground(true);
    auto target = client.Target.CreateTarget(ctx, args);
    if (!target) std::abort();
    const std::string page = b->chromium->PageURL(target->targetId);
    b->compressed = *Conn::Dial(ctx, page,
                                {.write_buffer_size = 103809024,
                                 .compression = true,
                                 .compress_threshold = std::numeric_limits<std::size_t>::max()});
    b->plain = *Conn::Dial(ctx, page, {.write_buffer_size = 103809024, .compression = false});
    for (auto [conn, id] : {std::pair(b->compressed.get(), &b->compressed_object),
                            std::pair(b->plain.get(), &b->plain_object)}) {
      auto object =
          runtime::Domain(conn).Evaluate(ctx, {.expression = "({})", .returnByValue = false});
      if (!object || !object->result.objectId) std::abort();
      *id = *object->result.objectId;
    }
    return b;
  }();
  return browser;
}

std::string Base64Like(std::size_t size) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::mt19937_64 random(42);
  std::string text(size, 'A');
  for (char& c : text) c = kAlphabet[random() % 64];
  return text;
}

void BM_CallFunctionOn(benchmark::State& state, bool compress) {
  Browser* b = Get();
  const std::string data = Base64Like(static_cast<std::size_t>(state.range(0)));
  runtime::Domain runtime((compress ? b->compressed : b->plain).get());
  runtime::CallFunctionOnArgs call{.functionDeclaration = "function(s) { return s.length; }",
                                   .objectId = compress ? b->compressed_object : b->plain_object};
  call.arguments = std::vector<runtime::CallArgument>{{.value =
                                                           [&data](std::string& out) {
                                                             out.push_back('"');
                                                             out.append(data);
                                                             out.push_back('"');
                                                           },
                                                       .size_hint = data.size() + 2}};
  const auto ctx = base::Context::Background();
  for (auto _ : state) {
    auto reply = runtime.CallFunctionOn(ctx, call);
    if (!reply) {
      state.SkipWithError(reply.error().message().c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// Plain and compressed side by side for each size, so both see the browser in the same state.
[[maybe_unused]] const bool registered = [] {
  for (std::int64_t size = 4 << 10; size <= (4 << 20); size *= 2) {
    for (const bool compress : {false, true}) {
      benchmark::RegisterBenchmark(compress ? "CallFunctionOn/compressed" : "CallFunctionOn/plain",
                                   BM_CallFunctionOn, compress)
          ->Arg(size)
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond)
          ->MinTime(0.5);
    }
  }
  return true;
}();

}  // namespace
}  // namespace hvx

BENCHMARK_MAIN();
