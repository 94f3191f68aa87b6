// Screencast frames of a real page for the benchmarks (scripts/bench):
//   qel_bench_capture <url> <width> <height> <count> > frames.png
// Loads the page in a tab of a private headless browser (ORVANE_PATH) with a viewport of
// width x height, then scrolls it from top to bottom in count even steps and writes a PNG
// screenshot of the viewport after each step, back to back on standard output.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "bench/session.h"
#include "browser/hvx/json_writer.h"
#include "encoder/page/base64.h"
#include "tests/write_all.h"

namespace {

// Works step by step and returns the first failure, prefixed with the step's name. Frames already
// written to standard output stay there.
base::Status Capture(const std::string& url, int width, int height, int count) {
  const auto ctx = base::Context::Background();
  auto session = qelbench::Session::Open(ctx, {.hidden = false});
  if (!session) return base::Fail(session.error());
  hvxclient::Holder& page = *(*session)->page;

  const std::string metrics = "{\"width\":" + std::to_string(width) +
                              ",\"height\":" + std::to_string(height) +
                              ",\"deviceScaleFactor\":1,\"mobile\":false}";
  // Set before navigating so that the page is laid out at this size from the start; scale factor 1
  // makes one CSS pixel one image pixel.
  if (auto r = qelbench::Call(ctx, page, "Emulation.setDeviceMetricsOverride", metrics); !r) {
    return base::Fail("set viewport", r.error());
  }
  std::string navigate = "{\"url\":";
  hvx::json::AppendString(navigate, url);
  navigate.push_back('}');
  if (auto r = qelbench::Call(ctx, page, "Page.navigate", navigate); !r) {
    return base::Fail("navigate", r.error());
  } else if (const auto* error = r->as_object().if_contains("errorText")) {
    return base::Fail("navigate: " + std::string(error->as_string()));
  }
  // Loaded, fonts included, and no longer about:blank.
  auto loaded = qelbench::Evaluate(ctx, page, R"JS(new Promise((resolve) => {
      const ready = () => document.fonts.ready.then(() => resolve(location.href));
      if (document.readyState === 'complete') ready(); else addEventListener('load', ready);
    }))JS",
                                   {.await_promise = true});
  if (!loaded) return base::Fail("wait for load", loaded.error());
  // The blank start page may already be complete, in which case the promise resolves at once with
  // its address; without this check the frames could show an empty page.
  if (!loaded->is_string() || loaded->as_string() == "about:blank") {
    return base::Fail("wait for load: the page did not replace about:blank");
  }
  auto extent = qelbench::Evaluate(
      ctx, page, "document.documentElement.scrollHeight - window.innerHeight", {});
  if (!extent || !extent->is_number()) return base::Fail("measure page: no scroll height");
  // A page that fits the viewport gives 0, so all its frames show the top.
  const double max_scroll = std::max(0.0, extent->to_number<double>());

  for (int i = 0; i < count; ++i) {
    // With max_scroll 1000 and count 5 the offsets are 0, 250, 500, 750 and 1000. A single frame
    // stays at the top, which also avoids dividing by zero.
    const long y = count > 1 ? std::lround(max_scroll * i / (count - 1)) : 0;
    // 'instant' overrides smooth scrolling set by the page's styles, which could leave the
    // screenshot in mid-animation.
    const std::string scroll =
        "window.scrollTo({top: " + std::to_string(y) + ", behavior: 'instant'})";
    if (auto r = qelbench::Evaluate(ctx, page, scroll, {}); !r) {
      return base::Fail("scroll", r.error());
    }
    auto shot = qelbench::Call(ctx, page, "Page.captureScreenshot", "{\"format\":\"png\"}");
    if (!shot) return base::Fail("capture screenshot", shot.error());
    const auto* data = shot->as_object().if_contains("data");
    if (data == nullptr || !data->is_string()) return base::Fail("capture screenshot: no data");
    std::string png;
    if (!encoder::AppendBase64Decoded(data->as_string(), png)) {
      return base::Fail("capture screenshot: data is not base64");
    }
    // A PNG marks its own end, so frames need no separator.
    if (!qeltest::WriteAll(STDOUT_FILENO, png)) return base::Fail("write frame: standard output closed");
  }
  return base::Ok();
}

}  // namespace

// Exits with 2 for bad arguments, 1 for a failed capture and 0 on success.
int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: qel_bench_capture <url> <width> <height> <count> > frames.png\n";
    return 2;
  }
  // atoi gives 0 for text that is not a number, which the range check below rejects.
  const int width = std::atoi(argv[2]), height = std::atoi(argv[3]), count = std::atoi(argv[4]);
  if (width < 1 || height < 1 || count < 1) {
    std::cerr << "qel_bench_capture: bad size or count\n";
    return 2;
  }
  if (auto status = Capture(argv[1], width, height, count); !status) {
    std::cerr << "qel_bench_capture: " << status.error().message() << "\n";
    return 1;
  }
  return 0;
}
