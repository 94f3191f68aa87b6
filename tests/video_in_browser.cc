#include "tests/video_in_browser.h"

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>

#include "base/context.h"
#include "base/scope_exit.h"
#include "base/select.h"
#include "base/signal.h"
#include "base/timer.h"
#include "browser/hvx/conn.h"
#include "browser/hvx/runtime.h"
#include "browser/hvx/target.h"
#include "browser/hvx/testing/call.h"
#include "browser/hvx/testing/chromium.h"
#include "tests/process.h"

namespace qeltest {
namespace {

using namespace std::chrono_literals;

// How long the page may take, in real time, from its navigation to its answer.
constexpr auto kPageLimit = 60s;

// Plays {{VIDEO}}, draws the first frame shown, seeks to {{SECONDS}}, draws the frame shown then
// and reports, through the binding qelReport, its red levels in hex. 'seeked' can come before a
// draw of the video shows the frame sought: it may still show nothing (all zeros) or the frame
// from before the seek. So the draw is made again, every 50 ms for three seconds at most, until it
// shows something else. No test seeks to a frame that looks like the first one or like nothing
// (each has white bars, or a grey level of its own), so a seek that did not move still fails.
constexpr char kSeekPage[] = R"(<!doctype html><body>
<video id="v" src="{{VIDEO}}" muted preload="auto"></video>
<script>
const v = document.getElementById('v');
v.onerror = () => qelReport('error ' + (v.error && v.error.message));
function pixels() {
  const c = document.createElement('canvas'); c.width = v.videoWidth; c.height = v.videoHeight;
  const g = c.getContext('2d'); g.drawImage(v, 0, 0);
  return g.getImageData(0, 0, c.width, c.height).data;
}
const same = (a, b) => a.length === b.length && a.every((p, i) => p === b[i]);
let before = null;
v.onloadeddata = () => {
  v.onloadeddata = null;
  before = pixels();
  v.currentTime = {{SECONDS}};
};
function report(tries) {
  const now = pixels();
  const blank = now.every((p, i) => i % 4 === 3 || p === 0);
  if ((blank || same(now, before)) && tries < 60) {
    setTimeout(() => report(tries + 1), 50);
    return;
  }
  let red = '';
  for (let i = 0; i < now.length; i += 4) red += now[i].toString(16).padStart(2, '0');
  qelReport('duration=' + v.duration + ' seeked=' + v.currentTime + ' size=' + v.videoWidth + 'x' +
            v.videoHeight + ' red=' + red + ' done');
}
v.onseeked = () => report(0);
</script></body>
)";

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// What the page reported, or why there is no report. The browser is driven over DevTools and
// waited for in real time: the media pipeline runs in real time, so a virtual time budget can run
// out before a seek lands on a loaded machine.
std::string PageReport(const std::string& page_path) {
  auto browser = hvx::testing::Chromium::Start(30s, {"--allow-file-access-from-files"});
  if (!browser) return "the browser did not start: " + browser.error().message();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kPageLimit);
  base::ScopeExit end;
  end.Defer(cancel);
  auto browser_conn = hvx::Conn::Dial(ctx, (*browser)->ws_url(), {});
  if (!browser_conn) return "dial the browser: " + browser_conn.error().message();
  auto created = hvx::target::Domain(browser_conn->get()).CreateTarget(ctx, {.url = "about:blank"});
  if (!created) return "open a tab: " + created.error().message();
  auto conn = hvx::Conn::Dial(ctx, (*browser)->PageURL(created->targetId), {});
  if (!conn) return "dial the tab: " + conn.error().message();
  const hvx::runtime::Domain runtime(conn->get());
  auto reports = runtime.BindingCalled(base::Context::Background());
  if (!reports) return "subscribe: " + reports.error().message();
  if (auto enabled = runtime.Enable(ctx); !enabled) {
    return "enable the runtime: " + enabled.error().message();
  }
  if (auto added = runtime.AddBinding(ctx, "qelReport"); !added) {
    return "add the binding: " + added.error().message();
  }
  if (auto navigated =
          hvx::testing::Call(ctx, **conn, "Page.navigate", {{"url", "file://" + page_path}});
      !navigated) {
    return "open the page: " + navigated.error().message();
  }
  if (base::Select(base::Fired((*reports)->Ready()), base::Fired(ctx.Done())) != 0) {
    // What the page had come to, for the failure message.
    auto [probe_ctx, probe_cancel] = base::WithTimeout(base::Context::Background(), 5s);
    end.Defer(probe_cancel);
    auto state = runtime.Evaluate(
        probe_ctx, {.expression = "location.href + ': document ' + document.readyState + "
                                  "', video ready ' + v.readyState + ', network ' + "
                                  "v.networkState + ', seeking ' + v.seeking",
                    .returnByValue = true});
    return "the page said nothing within " + std::to_string(kPageLimit.count()) + " s (" +
           (state ? boost::json::serialize(state->result.value) : state.error().message()) + ")";
  }
  auto report = (*reports)->Recv();
  if (!report) return "read the report: " + report.error().message();
  (void)(*conn)->Close();
  (void)(*browser_conn)->Close();
  return report->payload;
}

}  // namespace

Playback PlayAndSeek(const std::string& video, const std::string& name, double seconds) {
  ScratchDir scratch;
  scratch.Write(name, video);
  std::ostringstream at;
  at << seconds;
  scratch.Write("page.html",
                Replace(Replace(kSeekPage, "{{VIDEO}}", name), "{{SECONDS}}", at.str()));
  Playback playback;
  playback.page = PageReport(scratch.File("page.html"));
  std::istringstream fields(playback.page);
  std::string duration, seeked, size, red, done;
  fields >> duration >> seeked >> size >> red >> done;
  if (done != "done" || !duration.starts_with("duration=") || !seeked.starts_with("seeked=") ||
      !size.starts_with("size=") || !red.starts_with("red=")) {
    if (playback.page.size() > 2000) playback.page.resize(2000);
    return playback;
  }
  playback.duration = duration.substr(9);
  playback.seeked = seeked.substr(7);
  const auto x = size.find('x');
  playback.width = std::stoi(size.substr(5, x - 5));
  playback.height = std::stoi(size.substr(x + 1));
  const std::string hex = red.substr(4);
  if (hex.size() != 2 * static_cast<std::size_t>(playback.width) * playback.height) return playback;
  playback.red.reserve(hex.size() / 2);
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    playback.red.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  playback.page.resize(std::min<std::size_t>(playback.page.size(), 200));
  playback.done = true;
  return playback;
}

}  // namespace qeltest
