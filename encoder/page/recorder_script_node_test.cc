// The recorder script under node, without a browser: the rendered script parses (node --check),
// its block counter, taken out of the script as it stands, counts the frames of a real recording
// exactly however the recording is cut into chunks, and a frame whose capture is late is
// requested, and recorded, once.
//
// The fixture testdata/twelve_frames_64x48.webm was recorded by qel_encoder from 12 frames of
// ffmpeg's testsrc at 64x48 (mkvinfo: 12 BlockGroups, each with a BlockAdditions element).
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "encoder/page/recorder_script.h"
#include "encoder/page/testing/node_dir.h"

namespace encoder {
namespace {

using testutil::kNode;
using testutil::Ran;
using testutil::Shell;

constexpr char kFixture[] = QEL_SOURCE_DIR "/encoder/page/testdata/twelve_frames_64x48.webm";
constexpr int kFixtureFrames = 12;

class NodeTest : public testutil::NodeDirTest {
 protected:
  static std::string Rendered() {
    std::string script;
    EXPECT_TRUE(renderRecorderScript(
        {.BindingName = "sendWebMChunk", .ChunkInterval = 1000, .Width = 640, .Height = 480},
        script));
    return script;
  }
};

TEST_F(NodeTest, RenderedScriptParses) {
  const Ran ran = Shell(std::string(kNode) + " --check " + Write("recorder.js", Rendered()));
  EXPECT_EQ(ran.status, 0) << ran.output;
}

// The block counter's own text: from "const blocks = (function() {" to the "})();" that closes it.
std::string BlockCounter(const std::string& script) {
  const std::string start = "const blocks = (function() {";
  const auto from = script.find(start);
  if (from == std::string::npos) return "";
  const auto to = script.find("\n  })();\n", from);
  if (to == std::string::npos) return "";
  return script.substr(
      from + std::string("const blocks = ").size(),
      to + std::string("\n  })()").size() - from - std::string("const blocks = ").size());
}

TEST_F(NodeTest, BlockCounterCountsEveryFrameAtEverySplit) {
  const std::string counter = BlockCounter(Rendered());
  ASSERT_FALSE(counter.empty()) << "block counter not found in the recorder script";
  std::ostringstream js;
  js << "const newCounter = () => " << counter << ";\n"
     << R"JS(
const bytes = new Uint8Array(require('fs').readFileSync(process.argv[2]));
const want = Number(process.argv[3]);
const bad = [];
function check(what, pieces) {
  const c = newCounter();
  for (const p of pieces) c.feed(p);
  if (c.count !== want) bad.push(what + ': ' + c.count);
}
// Two chunks, cut at every byte boundary (an empty chunk at either end included).
for (let k = 0; k <= bytes.length; k++) check('cut at ' + k, [bytes.slice(0, k), bytes.slice(k)]);
// One byte at a time.
check('bytewise', Array.from(bytes, (b) => Uint8Array.of(b)));
// Three chunks at every 7th pair of cuts.
for (let i = 0; i <= bytes.length; i += 7) {
  for (let j = i; j <= bytes.length; j += 7) {
    check('cuts ' + i + ',' + j, [bytes.slice(0, i), bytes.slice(i, j), bytes.slice(j)]);
  }
}
// A recording cut short counts only its whole frames' starts: never more than it holds.
for (let k = 0; k < bytes.length; k++) {
  const c = newCounter();
  c.feed(bytes.slice(0, k));
  if (c.count > want) bad.push('truncated at ' + k + ': ' + c.count);
}
// Bytes that are not WebM as expected stop the count rather than invent frames.
{
  const c = newCounter();
  c.feed(Uint8Array.of(0x00, 0x00, 0x00, 0x00));
  c.feed(bytes);
  if (c.count !== 0) bad.push('after garbage: ' + c.count);
}
if (bad.length) {
  console.log(bad.length + ' wrong counts, first: ' + bad.slice(0, 5).join('; '));
  process.exit(1);
}
console.log('ok ' + bytes.length + ' bytes');
)JS";
  const std::string test = Write("block_counter_test.js", js.str());
  const Ran ran = Shell(std::string(kNode) + " " + test + " " + kFixture + " " +
                        std::to_string(kFixtureFrames));
  EXPECT_EQ(ran.status, 0) << ran.output;
  EXPECT_TRUE(ran.output.starts_with("ok ")) << ran.output;
}

// The page around the whole script, its time running 50 times as fast: a canvas whose capture
// track answers the n-th requestFrame() after the n-th of the delays given (in the script's
// milliseconds; null: never), a second consumer that sees each captured frame, and a recorder that
// records every captured frame as one block. Prints what was drawn, requested and recorded.
constexpr char kCaptureHarness[] = R"JS(
const realSetTimeout = setTimeout;
globalThis.setTimeout = (f, ms) => realSetTimeout(f, (ms || 0) / 50);
const delays = JSON.parse(process.argv[2]);
const messages = [];
let draws = 0, requests = 0, captured = 0, recorded = 0;
globalThis.window = globalThis;
window.sendWebMChunk = (json) => messages.push(JSON.parse(json));
const seen = [];
let reading = null;
function capture() {
  captured++;
  const frame = {value: {close() {}}, done: false};
  if (reading) {
    const resolve = reading;
    reading = null;
    resolve(frame);
  } else {
    seen.push(frame);
  }
}
// As in the browser: a request while one still waits for its capture gives no frame of its
// own (the capture that comes takes the canvas as it is then), and neither does one with nothing
// drawn since the last request.
let waiting = false;
let drawnSince = false;
const track = {
  requestFrame() {
    const delay = delays[requests++];
    const fresh = drawnSince;
    drawnSince = false;
    if (waiting || !fresh || delay === null || delay === undefined) return;
    waiting = true;
    setTimeout(() => {
      waiting = false;
      capture();
    }, delay);
  },
  clone() { return {stop() {}}; },
  stop() {},
};
globalThis.document = {createElement: () => ({
  getContext: () => ({drawImage() { draws++; drawnSince = true; }}),
  captureStream: () => ({getVideoTracks: () => [track], getTracks: () => [track]}),
})};
globalThis.MediaStreamTrackProcessor = class {
  constructor() {
    this.readable = {getReader: () => ({read: () => (seen.length > 0 ? Promise.resolve(seen.shift())
        : new Promise((resolve) => { reading = resolve; }))})};
  }
};
globalThis.MediaRecorder = class {
  constructor() { this.state = 'inactive'; }
  start() { this.state = 'recording'; }
  requestData() {
    const bytes = new Uint8Array(3 * (captured - recorded));
    for (let i = 0; recorded < captured; i++, recorded++) bytes.set([0xA3, 0x81, 0], 3 * i);
    realSetTimeout(() => this.ondataavailable(
        {data: {arrayBuffer: () => Promise.resolve(bytes.buffer)}}), 0);
  }
  stop() {
    this.requestData();
    this.state = 'inactive';
    realSetTimeout(() => this.onstop(), 1);
  }
};
globalThis.FileReader = class {
  readAsDataURL() {
    realSetTimeout(() => { this.result = 'data:video/webm;base64,AAAA'; this.onload(); }, 0);
  }
};
globalThis.fetch = () => Promise.resolve({ok: true, blob: () => Promise.resolve({})});
globalThis.createImageBitmap = () => Promise.resolve({close() {}});
const controller = eval(require('fs').readFileSync(process.argv[3], 'utf8'));
(async () => {
  await controller.addFrame('data:image/png;base64,AA==');
  controller.stop();
  for (let i = 0; i < 400 && !messages.some((m) => m.done); i++) {
    await new Promise((resolve) => realSetTimeout(resolve, 5));
  }
  const done = messages.some((m) => m.done);
  const warnings = messages.filter((m) => m.warning).length;
  console.log(JSON.stringify({draws, requests, recorded: captured, warnings, done}));
})();
)JS";

struct CaptureCase {
  const char* name;
  const char* delays;  // JSON: the capture track's delay for each request
  int draws;
  int requests;
  int recorded;
  int warnings;
};

void PrintTo(const CaptureCase& c, std::ostream* os) { *os << c.name; }

class CaptureTest : public NodeTest, public testing::WithParamInterface<CaptureCase> {};

TEST_P(CaptureTest, AFrameIsRecordedOnceOrSaidToBeMissing) {
  const CaptureCase& c = GetParam();
  const std::string script = Write("recorder.js", Rendered());
  const std::string harness = Write("capture_harness.js", kCaptureHarness);
  const Ran ran = Shell(std::string(kNode) + " " + harness + " '" + c.delays + "' " + script);
  ASSERT_EQ(ran.status, 0) << ran.output;
  EXPECT_EQ(ran.output, R"({"draws":)" + std::to_string(c.draws) + R"(,"requests":)" +
                            std::to_string(c.requests) + R"(,"recorded":)" +
                            std::to_string(c.recorded) + R"(,"warnings":)" +
                            std::to_string(c.warnings) + R"(,"done":true})" + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Captures, CaptureTest,
    testing::Values(CaptureCase{"OnTime", "[10]", 1, 1, 1, 0},
                    // Late past one wait of the capture, within all of them: not asked again.
                    CaptureCase{"Late", "[1500]", 1, 1, 1, 0},
                    CaptureCase{"VeryLate", "[2600]", 1, 1, 1, 0},
                    // Never answered: drawn and asked for once more, and that one comes.
                    CaptureCase{"Lost", "[null, 10]", 2, 2, 1, 0},
                    // A capture path that stalls past all the tries: still waited for, and
                    // the request made again meanwhile gives no second frame.
                    CaptureCase{"Stalled", "[4500]", 2, 2, 1, 0},
                    // Nothing ever comes: said, not lost in silence.
                    CaptureCase{"NeverCaptured", "[null, null]", 2, 2, 0, 1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace encoder
