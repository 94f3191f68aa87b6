#include "tests/video_in_browser.h"

#include <algorithm>
#include <sstream>
#include <string>

#include "tests/process.h"

namespace qeltest {
namespace {

// Plays {{VIDEO}}, seeks to {{SECONDS}}, draws the frame shown and prints its red levels in hex.
constexpr char kSeekPage[] = R"(<!doctype html><body>
<video id="v" src="{{VIDEO}}" muted preload="auto"></video><pre id="r">waiting</pre>
<script>
const v = document.getElementById('v'), r = document.getElementById('r');
v.onerror = () => { r.textContent = 'error ' + (v.error && v.error.message); };
v.onloadedmetadata = () => { r.textContent = 'duration=' + v.duration; v.currentTime = {{SECONDS}}; };
v.onseeked = () => {
  const c = document.createElement('canvas'); c.width = v.videoWidth; c.height = v.videoHeight;
  const g = c.getContext('2d'); g.drawImage(v, 0, 0);
  const pixels = g.getImageData(0, 0, c.width, c.height).data;
  let red = '';
  for (let i = 0; i < pixels.length; i += 4) red += pixels[i].toString(16).padStart(2, '0');
  r.textContent = 'duration=' + v.duration + ' seeked=' + v.currentTime + ' size=' + c.width +
                  'x' + c.height + ' red=' + red + ' done';
};
</script></body>
)";

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

Playback PlayAndSeek(const std::string& video, const std::string& name, double seconds) {
  ScratchDir scratch;
  scratch.Write(name, video);
  std::ostringstream at;
  at << seconds;
  scratch.Write("page.html",
                Replace(Replace(kSeekPage, "{{VIDEO}}", name), "{{SECONDS}}", at.str()));
  // On a loaded machine the media pipeline, which runs in real time, can outlast the page's
  // virtual time budget before the seek lands: the page then still says only the duration. Such
  // a run is tried again, twice at most; any other answer is taken as it is.
  RunResult run;
  for (int attempt = 0; attempt < 3; ++attempt) {
    run = RunTool({BrowserWrapper(), "--headless",
                   "--user-data-dir=" + scratch.File("profile" + std::to_string(attempt)),
                   "--allow-file-access-from-files", "--virtual-time-budget=10000", "--dump-dom",
                   "file://" + scratch.File("page.html")});
    const auto shown = run.out.find("<pre id=\"r\">");
    const bool seek_pending =
        shown != std::string::npos &&
        run.out.compare(shown + 12, 9, "duration=") == 0 &&
        run.out.find(" done", shown) == std::string::npos;
    if (!seek_pending) break;
  }
  Playback playback;
  const auto start = run.out.find("<pre id=\"r\">");
  if (start == std::string::npos) {
    playback.page = run.out + run.err;
    return playback;
  }
  const auto end = run.out.find("</pre>", start);
  playback.page = run.out.substr(start + 12, end == std::string::npos ? end : end - start - 12);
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
