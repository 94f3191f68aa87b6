// The ceiling of the design, for the benchmarks (scripts/bench):
//   qel_bench_ceiling [--bitmaps | --coder vp9|av1|h264] <out.webm> < frames.png
// Runs the recorder script that qel_encoder uses (the same template, rendered the same way) in a
// hidden tab of a private headless browser, with every frame already in the page as a data URL
// (or, with --bitmaps, already decoded as an ImageBitmap, so that only drawing and recording are
// left), so that nothing crosses the DevTools connection while it records: the page feeds itself as
// fast as the script's addFrame lets it, and the chunks stay in the page until the end. Prints one
// JSON object with the figures, timed inside the page from the first frame added to the chunk
// marked done (and, apart, how long the browser and its tab took to start), and writes the
// recorded WebM to <out.webm>. With --coder the same is done for the WebCodecs coder script, on a
// secure page, frames already decoded, frame i stamped at i/30 and the bitrate qel_encoder gives
// the size: the coder alone, the ceiling of that route; its chunks are counted, not written.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "bench/session.h"
#include "encoder/input/byte_source.h"
#include "encoder/input/png_frame_stream.h"
#include "encoder/page/base64.h"
#include "encoder/page/codec_script.h"
#include "encoder/page/recorder_options.h"
#include "encoder/page/recorder_script.h"
#include "encoder/page/secure_page.h"
#include "encoder/recording/frame_delivery.h"

namespace {

// The binding the recorder script calls; here a plain page function stands in for it, so that
// the chunks do not leave the page while the recording is timed.
constexpr char kBindingName[] = "sendWebMChunk";

constexpr char kSinkScript[] = R"JS((() => {
  const b = {frames: [], chunks: [], firstChunkAt: null, doneAt: null};
  b.done = new Promise((resolve) => { b.finish = resolve; });
  window['sendWebMChunk'] = (json) => {
    const m = JSON.parse(json);
    if (m.data || m.chunk) {
      b.chunks.push(m.data || '');
      if (b.firstChunkAt === null) b.firstChunkAt = performance.now();
    }
    if (m.done) {
      b.doneAt = performance.now();
      b.finish();
    }
  };
  window.__bench = b;
  return true;
})())JS";

// Everything from the script's evaluation to the chunk marked done happens in the page.
std::string TimedRun(const std::string& recorder_script) {
  return R"JS((async () => {
  const b = window.__bench;
  const t0 = performance.now();
  const recorder = )JS" +
         recorder_script + R"JS(;
  const first = performance.now();
  for (let i = 0; i < b.frames.length; i++) {
    await recorder.addFrame(b.frames[i], i, Math.round(i * 1e6 / 30));
  }
  recorder.stop();
  await b.done;
  return {init_ms: first - t0, elapsed_ms: b.doneAt - first,
          first_chunk_ms: b.firstChunkAt === null ? -1 : b.firstChunkAt - first,
          chunks: b.chunks.length};
})())JS";
}

double Number(const boost::json::object& o, const char* name) {
  const auto* v = o.if_contains(name);
  return v != nullptr && v->is_number() ? v->to_number<double>() : -1;
}

// Decodes every frame before the timed run; each bitmap is drawn once and closed by the script.
// The script takes frames by URL only, so each frame becomes a URL of its own that the page's
// fetch() and createImageBitmap() answer here at once, with the bitmap already decoded: the
// script runs as it stands, and only drawing and recording are left to time.
constexpr char kDecodeFrames[] = R"JS((async () => {
  const b = window.__bench;
  const bitmaps = new Map();  // marker blob -> decoded bitmap
  const byURL = new Map();    // marker URL -> marker blob
  for (let i = 0; i < b.frames.length; i++) {
    const bitmap = await createImageBitmap(await (await fetch(b.frames[i])).blob());
    const marker = new Blob([String(i)]);
    bitmaps.set(marker, bitmap);
    byURL.set('bench-bitmap:' + i, marker);
  }
  const realFetch = window.fetch.bind(window);
  const realDecode = window.createImageBitmap.bind(window);
  window.fetch = (url, init) => byURL.has(url)
      ? Promise.resolve({ok: true, status: 200, blob: () => Promise.resolve(byURL.get(url))})
      : realFetch(url, init);
  window.createImageBitmap = (source, ...rest) =>
      bitmaps.has(source) ? Promise.resolve(bitmaps.get(source)) : realDecode(source, ...rest);
  b.frames = [...byURL.keys()];
  return b.frames.length;
})())JS";

base::Status Run(const std::string& out_path, bool bitmaps, std::optional<encoder::Codec> coder) {
  std::vector<std::string> images;
  auto queue = encoder::splitPNGFrames(encoder::NewStdinSource());
  while (auto image = queue->Pop()) images.push_back(std::move(*image));
  if (images.empty()) return base::Fail("no frames on standard input");
  auto size = encoder::getPNGDimensions(images.front());
  if (!size) return base::Fail("first frame", size.error());

  const auto ctx = base::Context::Background();
  const auto setup_start = std::chrono::steady_clock::now();
  auto session = qelbench::Session::Open(ctx, {.hidden = true});
  const std::chrono::duration<double> setup = std::chrono::steady_clock::now() - setup_start;
  if (!session) return base::Fail(session.error());
  hvxclient::Holder& page = *(*session)->page;

  if (coder) {
    if (auto ok = encoder::OpenInterceptedPage(ctx, page); !ok) return base::Fail(ok.error());
  }
  if (auto r = qelbench::Evaluate(ctx, page, kSinkScript, {}); !r) {
    return base::Fail("install chunk sink", r.error());
  }
  for (const std::string& image : images) {
    std::string push = "__bench.frames.push(";
    encoder::appendDataURLJSON(image, push);
    push += "), 0";
    if (auto r = qelbench::Evaluate(ctx, page, push, {}); !r) {
      return base::Fail("load frame", r.error());
    }
  }

  if (bitmaps || coder) {
    if (auto r = qelbench::Evaluate(ctx, page, kDecodeFrames, {.await_promise = true}); !r) {
      return base::Fail("decode frames", r.error());
    }
  }
  std::string script;
  if (coder) {
    encoder::EncoderOptions options;
    options.codec = *coder;
    options.frame_rate = 30;
    QEL_RETURN_IF_ERROR(encoder::renderCodecScript(
        {.BindingName = kBindingName,
         .EncoderConfig = encoder::videoEncoderConfigJSON(options, size->width, size->height),
         .EncodeOptions = encoder::encodeOptionsJSON(options),
         .KeyFrames = encoder::keyFramesJSON(options)},
        script));
  } else {
    QEL_RETURN_IF_ERROR(encoder::renderRecorderScript(
        {.BindingName = kBindingName,
         .Width = size->width,
         .Height = size->height,
         .RecorderOptions = encoder::recorderOptionsJSON({}, size->width, size->height)},
        script));
  }
  auto figures = qelbench::Evaluate(ctx, page, TimedRun(script), {.await_promise = true});
  if (!figures) return base::Fail("record", figures.error());
  if (!figures->is_object()) return base::Fail("record: no figures");

  auto chunks = qelbench::Evaluate(ctx, page, "__bench.chunks", {});
  if (!chunks) return base::Fail("collect chunks", chunks.error());
  std::string webm;
  if (chunks->is_array()) {
    for (const auto& chunk : chunks->as_array()) {
      if (!chunk.is_string() || !encoder::AppendBase64Decoded(chunk.as_string(), webm)) {
        return base::Fail("collect chunks: a chunk is not base64");
      }
    }
  }
  std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
  out.write(webm.data(), static_cast<std::streamsize>(webm.size()));
  if (!out.flush()) return base::Fail("write " + out_path);

  const auto& f = figures->as_object();
  std::printf(
      "{\"frames\": %zu, \"elapsed_s\": %.4f, \"first_byte_s\": %.4f, \"init_s\": %.4f, "
      "\"chunks\": %.0f, \"bytes\": %zu, \"setup_s\": %.4f}\n",
      images.size(), Number(f, "elapsed_ms") / 1000, Number(f, "first_chunk_ms") / 1000,
      Number(f, "init_ms") / 1000, Number(f, "chunks"), webm.size(), setup.count());
  return base::Ok();
}

}  // namespace

int main(int argc, char** argv) {
  const bool bitmaps = argc == 3 && std::string(argv[1]) == "--bitmaps";
  std::optional<encoder::Codec> coder;
  if (argc == 4 && std::string(argv[1]) == "--coder") {
    const std::string name = argv[2];
    if (name == "vp9") coder = encoder::Codec::kVP9;
    if (name == "av1") coder = encoder::Codec::kAV1;
    if (name == "h264") coder = encoder::Codec::kH264;
  }
  if (argc != 2 && !bitmaps && !coder) {
    std::cerr << "usage: qel_bench_ceiling [--bitmaps | --coder vp9|av1|h264] <out.webm> < "
                 "frames.png\n";
    return 2;
  }
  if (auto status = Run(argv[argc - 1], bitmaps, coder); !status) {
    std::cerr << "qel_bench_ceiling: " << status.error().message() << "\n";
    return 1;
  }
  return 0;
}
