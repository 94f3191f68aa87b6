// The coder script under node, against a stand-in VideoEncoder: the rendered script parses; each
// frame gives its chunk in order, after the coder's configuration, with key frames on the
// interval; a frame the coder gives no chunk for is said in a warning, in order; a message the
// binding throws on is said as a failure, and the end still comes. A transparent stream's alpha
// coder: each chunk goes out with its frame's alpha chunk, key frames agreeing.
#include <gtest/gtest.h>

#include <string>

#include "encoder/page/codec_script.h"
#include "encoder/page/testing/node_dir.h"

namespace encoder {
namespace {

using testutil::kNode;
using testutil::Ran;
using testutil::Shell;

// The page around the script: a binding that keeps the messages (and throws on the first one
// that holds `throwOn`, when set), a VideoEncoder that answers every frame but the one at
// `dropAt` microseconds, asynchronously, as the browser's does, and throws on the one at
// `throwAt` (when set), and bitmaps that count how many were closed.
constexpr char kHarness[] = R"JS(
const messages = [];
const keyFrames = [];
let throwOn = process.argv[2] || '';
const throwAt = process.argv[5] ? Number(process.argv[5]) : -1;
let closed = 0;
globalThis.window = globalThis;
window.sendWebMChunk = (json) => {
  if (throwOn && json.includes(throwOn)) {
    throwOn = '';
    throw new Error('too large');
  }
  messages.push(JSON.parse(json));
};
const dropAt = 2000;
const framesMade = [];  // with raw pictures: what each VideoFrame was made of
globalThis.VideoFrame = class {
  constructor(image, init) {
    this.timestamp = init.timestamp;
    if (init.format) {
      const c = init.colorSpace;
      framesMade.push([init.format, init.codedWidth, init.codedHeight, image.length, image[0],
                       image[image.length - 1], c.primaries, c.transfer, c.matrix, c.fullRange]);
    }
  }
  close() {}
};
globalThis.VideoEncoder = class {
  constructor(init) {
    this.init = init;
    this.state = 'unconfigured';
    this.encodeQueueSize = 0;
    this.outputs = 0;
  }
  addEventListener() {}
  configure(config) { this.state = 'configured'; this.config = config; }
  encode(frame, options) {
    keyFrames.push(options.keyFrame);
    const timestamp = frame.timestamp;
    if (timestamp === throwAt) throw new Error('cannot code this one');
    if (timestamp === dropAt) return;
    const first = this.outputs++ === 0;
    setTimeout(() => this.init.output(
        {timestamp, byteLength: 3, type: options.keyFrame ? 'key' : 'delta',
         copyTo(bytes) { bytes.set([1, 2, 3]); }},
        first ? {decoderConfig: {codec: 'vp8', colorSpace: {primaries: 'bt709',
                 transfer: 'iec61966-2-1', matrix: 'bt709', fullRange: true}}} : undefined), 1);
  }
  flush() { return new Promise((resolve) => setTimeout(resolve, 20)); }
  close() { this.state = 'closed'; }
};
// With argv[6] "<frames>:<failAt>" the page pulls from a stand-in feed at http://feed/frame/:
// answers come after a delay that puts them out of order, frame 1 is first answered 204 (ask
// again), frames from <frames> on are 410 (the end), and the fetch of <failAt> fails.
const [pullFrames, pullFailAt] = (process.argv[6] || '-1:-1').split(':').map(Number);
let inFlight = 0;
let maxInFlight = 0;
let answered204 = false;
globalThis.fetch = (url) => {
  const pulled = /^http:\/\/feed\/frame\/(\d+)\?done=\d+$/.exec(url);
  if (!pulled) return Promise.resolve({ok: true, blob: () => Promise.resolve({})});
  const i = Number(pulled[1]);
  maxInFlight = Math.max(maxInFlight, ++inFlight);
  return new Promise((resolve, reject) => setTimeout(() => {
    inFlight--;
    if (i === pullFailAt) return reject(new TypeError('Failed to fetch'));
    if (i >= pullFrames) return resolve({ok: false, status: 410});
    if (i === 1 && !answered204) {
      answered204 = true;
      return resolve({ok: false, status: 204});
    }
    // With argv[7] "raw" every frame is a decoded 5x3 picture, I420 (27 bytes: Y 15, U and V
    // 6 each) or, for frame 3, I420A (15 more).
    const raw = process.argv[7] === 'raw';
    const headers = {'X-Frame-Timestamp': String(i * 1000)};
    if (raw) Object.assign(headers, {'X-Frame-Format': i === 3 ? 'I420A' : 'I420',
                                     'X-Frame-Size': '5x3'});
    const planes = new Uint8Array(i === 3 ? 42 : 27);
    planes.fill(16 + i, 0, 15);
    planes.fill(128, 15, 27);
    planes.fill(255, 27);
    resolve({ok: true, status: 200,
             headers: {get: (name) => headers[name] ?? null, has: (name) => name in headers},
             blob: () => Promise.resolve({}),
             arrayBuffer: () => Promise.resolve(planes.buffer)});
  }, (3 - i % 4) * 3));
};
globalThis.createImageBitmap = () => Promise.resolve({close() { closed++; }});
const controller = eval(require('fs').readFileSync(process.argv[3], 'utf8'));
// Frames one call at a time, or all at once in the order of the indexes given.
const order = process.argv[4] ? process.argv[4].split(',').map(Number) : null;
(async () => {
  let pullStatus = '';
  if (pullFrames >= 0) {
    // What the page did not take comes as data URLs, as after a failed fetch.
    pullStatus = await controller.pull('http://feed/frame/', 3);
    for (let i = Number(pullStatus.split('/')[0]); i < pullFrames; i++) {
      await controller.addFrame('data:image/png;base64,AA==', i, i * 1000);
    }
  } else if (order) {
    await Promise.all(
        order.map((i) => controller.addFrame('data:image/png;base64,AA==', i, i * 1000)));
  } else {
    for (let i = 0; i < 4; i++) await controller.addFrame('data:image/png;base64,AA==', i, i * 1000);
  }
  controller.stop();
  await new Promise((resolve) => setTimeout(resolve, 200));
  if (pullFrames >= 0) {
    if (framesMade.length > 0) {
      console.log(JSON.stringify({pullStatus, framesMade, closed, messages}));
      return;
    }
    console.log(JSON.stringify({pullStatus, maxInFlight, messages}));
    return;
  }
  console.log(JSON.stringify({messages, keyFrames, closed}));
})();
)JS";

class CodecScriptNodeTest : public testutil::NodeDirTest {
 protected:
  void SetUp() override {
    testutil::NodeDirTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string script;
    ASSERT_TRUE(renderCodecScript({.BindingName = "sendWebMChunk",
                                   .EncoderConfig = R"({"codec":"vp8","width":64,"height":48})",
                                   .EncodeOptions = "{}",
                                   .KeyFrames = R"({"frames":2})"},
                                  script));
    script_ = Write("codec.js", script);
    harness_ = Write("harness.js", kHarness);
  }
  // `order`: the frames' indexes, added all at once (empty: one call at a time);
  // `encode_throws_at`: the timestamp whose encode() throws.
  Ran Page(const std::string& throw_on, const std::string& order = "",
           const std::string& encode_throws_at = "", const std::string& pull = "") {
    return Shell(std::string(kNode) + " " + harness_ + " '" + throw_on + "' " + script_ + " '" +
                 order + "' '" + encode_throws_at + "' " + pull);
  }

  std::string script_, harness_;
};

TEST_F(CodecScriptNodeTest, RenderedScriptParses) {
  const Ran ran = Shell(std::string(kNode) + " --check " + script_);
  EXPECT_EQ(ran.status, 0) << ran.output;
}

// Frames in flight at once may come in any order: they are coded by their index. A frame that
// came twice is coded once.
class CodecScriptOrderTest : public CodecScriptNodeTest,
                             public testing::WithParamInterface<const char*> {};

TEST_P(CodecScriptOrderTest, EveryFrameGivesItsChunkOrAWarningInOrder) {
  const Ran ran = Page("", GetParam());
  ASSERT_EQ(ran.status, 0) << ran.output;
  EXPECT_EQ(ran.output,
            R"({"messages":[{"config":{"codec":"vp8","colorSpace":{"primaries":"bt709",)"
            R"("transfer":"iec61966-2-1","matrix":"bt709","fullRange":true}}},)"
            R"({"chunk":"AQID","timestamp":0,"key":true},)"
            R"({"chunk":"AQID","timestamp":1000,"key":false},)"
            R"({"warning":"frame 2: the coder gave no chunk for it"},)"
            R"({"chunk":"AQID","timestamp":3000,"key":false},{"done":true}],)"
            R"("keyFrames":[true,false,true,false],"closed":4})"
            "\n");
}

INSTANTIATE_TEST_SUITE_P(Orders, CodecScriptOrderTest,
                         testing::Values("", "0,1,2,3", "3,2,1,0", "2,0,3,1"));

struct PullCase {
  const char* name;
  const char* pull;    // "<frames>:<failAt>"
  const char* status;  // what pull() resolves with
};

class CodecScriptPullTest : public CodecScriptNodeTest,
                            public testing::WithParamInterface<PullCase> {};

// The page pulls the frames itself, no more than 3 asked for at once, answers out of order and a
// 204 among them: every frame is coded in index order at the timestamp its answer carried. After
// a failed fetch pull() says where, and the frames from there on, coming as data URLs, are coded
// in order after the ones before.
TEST_P(CodecScriptPullTest, EveryFrameIsCodedInOrderAtItsTimestamp) {
  const Ran ran = Page("", "", "", GetParam().pull);
  ASSERT_EQ(ran.status, 0) << ran.output;
  EXPECT_EQ(ran.output,
            std::string(R"({"pullStatus":")") + GetParam().status + R"(","maxInFlight":3,)" +
                R"("messages":[{"config":{"codec":"vp8","colorSpace":{"primaries":"bt709",)"
                R"("transfer":"iec61966-2-1","matrix":"bt709","fullRange":true}}},)"
                R"({"chunk":"AQID","timestamp":0,"key":true},)"
                R"({"chunk":"AQID","timestamp":1000,"key":false},)"
                R"({"warning":"frame 2: the coder gave no chunk for it"},)"
                R"({"chunk":"AQID","timestamp":3000,"key":false},{"done":true}]})"
                "\n");
}

INSTANTIATE_TEST_SUITE_P(Fetches, CodecScriptPullTest,
                         testing::Values(PullCase{"AllPulled", "4:-1", "4/-1/"},
                                         PullCase{"FirstFails", "4:0", "0/0/Failed to fetch"},
                                         PullCase{"ThirdFails", "4:2", "2/2/Failed to fetch"}),
                         [](const testing::TestParamInfo<PullCase>& info) {
                           return std::string(info.param.name);
                         });

// Pictures our process decoded: each VideoFrame is made of the Y, U and V planes alone (an I420A
// picture's A plane left out), at the size the answer said, tagged BT.709 video range; nothing is
// left to close; and the frames are coded in order at their timestamps as PNG answers are.
TEST_F(CodecScriptNodeTest, DecodedPicturesBecomeI420FramesAtVideoRange) {
  const Ran ran = Page("", "", "", "4:-1 raw");
  ASSERT_EQ(ran.status, 0) << ran.output;
  const std::string tags = R"("bt709","bt709","bt709",false])";
  EXPECT_EQ(ran.output, std::string(R"({"pullStatus":"4/-1/","framesMade":[)") +
                            R"(["I420",5,3,27,16,128,)" + tags + "," + R"(["I420",5,3,27,17,128,)" +
                            tags + "," + R"(["I420",5,3,27,18,128,)" + tags + "," +
                            R"(["I420",5,3,27,19,128,)" + tags +
                            R"(],"closed":0,"messages":[{"config":{"codec":"vp8","colorSpace":)"
                            R"({"primaries":"bt709","transfer":"iec61966-2-1","matrix":"bt709",)"
                            R"("fullRange":true}}},)"
                            R"({"chunk":"AQID","timestamp":0,"key":true},)"
                            R"({"chunk":"AQID","timestamp":1000,"key":false},)"
                            R"({"warning":"frame 2: the coder gave no chunk for it"},)"
                            R"({"chunk":"AQID","timestamp":3000,"key":false},{"done":true}]})"
                            "\n");
}

TEST_F(CodecScriptNodeTest, AFrameThatComesTwiceIsCodedOnceAndSaid) {
  const Ran ran = Page("", "0,1,1,2,3");
  ASSERT_EQ(ran.status, 0) << ran.output;
  EXPECT_NE(ran.output.find(R"({"warning":"frame at index 1 came twice; the second is dropped"})"),
            std::string::npos)
      << ran.output;
  EXPECT_NE(ran.output.find(R"({"chunk":"AQID","timestamp":3000,"key":false},{"done":true}])"),
            std::string::npos)
      << ran.output;
}

// A frame whose encode() throws is said once, by the intake, not also as a frame without a chunk,
// and its bitmap is released like every other.
TEST_F(CodecScriptNodeTest, AFrameTheCoderThrowsOnIsSaidOnceAndReleased) {
  const Ran ran = Page("", "", "1000");
  ASSERT_EQ(ran.status, 0) << ran.output;
  EXPECT_EQ(ran.output, R"({"messages":[)"
                        R"({"warning":"a frame could not be coded: Error: cannot code this one"},)"
                        R"({"config":{"codec":"vp8","colorSpace":{"primaries":"bt709",)"
                        R"("transfer":"iec61966-2-1","matrix":"bt709","fullRange":true}}},)"
                        R"({"chunk":"AQID","timestamp":0,"key":true},)"
                        R"({"warning":"frame 2: the coder gave no chunk for it"},)"
                        R"({"chunk":"AQID","timestamp":3000,"key":false},{"done":true}],)"
                        R"("keyFrames":[true,false,true,false],"closed":4})"
                        "\n");
}

TEST_F(CodecScriptNodeTest, AMessageTheBindingRefusesIsAFailureAndTheEndStillComes) {
  const Ran ran = Page("\"timestamp\":1000");
  ASSERT_EQ(ran.status, 0) << ran.output;
  EXPECT_NE(ran.output.find(R"({"failure":"a message could not be sent: Error: too large"})"),
            std::string::npos)
      << ran.output;
  EXPECT_NE(ran.output.find(R"({"chunk":"AQID","timestamp":3000,"key":false},{"done":true}])"),
            std::string::npos)
      << ran.output;
}

// The page of a transparent stream: two stand-in coders, told apart by the order they are made
// in (colour first). Each frame i is a picture whose every alpha value is 10 + i (a raw I420A
// picture, or with argv[3] "bitmap" a bitmap read back through a stand-in OffscreenCanvas); the
// alpha coder's chunk holds the first byte of the frame's Y, U and V planes, so that it shows
// what was coded. argv[4] is JSON: colourDelay / alphaDelay (ms before each coder answers),
// colourDrop / alphaDrop (the timestamp a coder gives no chunk for), alphaDeltaAt (the
// timestamp at which the alpha coder codes a key frame as a delta frame), gap (ms between frames).
constexpr char kAlphaHarness[] = R"JS(
const messages = [];
const alphaKeys = [];
globalThis.window = globalThis;
window.sendWebMChunk = (json) => messages.push(JSON.parse(json));
const source = process.argv[3];
const how = JSON.parse(process.argv[4] || '{}');
const width = 4, height = 2;
globalThis.VideoFrame = class {
  constructor(image, init) {
    this.timestamp = init.timestamp;
    if (image instanceof Uint8ClampedArray && init.format !== 'RGBX') throw new Error('RGBX');
    if (image instanceof Uint8Array) {
      const luma = init.codedWidth * init.codedHeight;
      const chroma = Math.ceil(init.codedWidth / 2) * Math.ceil(init.codedHeight / 2);
      this.bytes = [image[0], image[luma], image[luma + chroma]];
      if (image.length !== luma + 2 * chroma || init.format !== 'I420') throw new Error('layout');
    }
  }
  close() {}
};
let made = 0;
globalThis.VideoEncoder = class {
  constructor(init) {
    this.init = init;
    this.alpha = made++ === 1;
    this.state = 'unconfigured';
    this.encodeQueueSize = 0;
  }
  addEventListener() {}
  configure(config) { this.state = 'configured'; }
  encode(frame, options) {
    const timestamp = frame.timestamp;
    if (this.alpha) alphaKeys.push(options.keyFrame);
    if (timestamp === (this.alpha ? how.alphaDrop : how.colourDrop)) return;
    const key = options.keyFrame && !(this.alpha && timestamp === how.alphaDeltaAt);
    const bytes = this.alpha ? frame.bytes : [1, 2, 3];
    setTimeout(() => this.init.output(
        {timestamp, byteLength: 3, type: key ? 'key' : 'delta',
         copyTo(out) { out.set(bytes); }}), (this.alpha ? how.alphaDelay : how.colourDelay) || 1);
  }
  flush() { return new Promise((resolve) => setTimeout(resolve, 40)); }
  close() { this.state = 'closed'; }
};
let frameIndex = 0;
function picture(i) {
  const luma = width * height, chroma = Math.ceil(width / 2) * Math.ceil(height / 2);
  const data = new Uint8Array(2 * luma + 2 * chroma).fill(77);
  data.fill(10 + i, luma + 2 * chroma);
  return {format: 'I420A', width, height, data};
}
globalThis.OffscreenCanvas = class {
  constructor(w, h) { this.width = w; this.height = h; }
  getContext() {
    return {drawImage(image) { this.image = image; },
            getImageData(x, y, w, h) {
              const data = new Uint8ClampedArray(4 * w * h).fill(200);
              for (let i = 3; i < data.length; i += 4) data[i] = this.image.alpha;
              return {data};
            }};
  }
};
globalThis.fetch = () => Promise.resolve({ok: true, blob: () => Promise.resolve({})});
globalThis.createImageBitmap = () => {
  const i = frameIndex++;
  if (source === 'bitmap') return Promise.resolve({width, height, alpha: 10 + i, close() {}});
  return Promise.resolve(picture(i));
};
const controller = eval(require('fs').readFileSync(process.argv[2], 'utf8'));
(async () => {
  for (let i = 0; i < 4; i++) {
    await controller.addFrame('data:image/png;base64,AA==', i, i * 1000);
    if (how.gap) await new Promise((resolve) => setTimeout(resolve, how.gap));
  }
  controller.stop();
  await new Promise((resolve) => setTimeout(resolve, 300));
  console.log(JSON.stringify({messages, alphaKeys}));
})();
)JS";

// Chunks as the coder script sends them with their alpha: "AQID" is the colour coder's, the
// alpha coder's carries [alpha, 128, 128] of its frame (base64).
constexpr char kConfigMessage[] = R"({"config":{"codec":"vp8"}},)";
std::string AlphaChunk(int timestamp, bool key, const char* alpha) {
  return std::string(R"({"chunk":"AQID","timestamp":)") + std::to_string(timestamp) + R"(,"key":)" +
         (key ? "true" : "false") + (alpha ? R"(,"alpha":")" + std::string(alpha) + "\"" : "") +
         "}";
}

struct AlphaCase {
  const char* name;
  const char* source;  // "raw" or "bitmap"
  const char* how;     // the stand-in coders' behaviour (kAlphaHarness)
  std::string messages;
  const char* alpha_keys;
};

class CodecScriptAlphaTest : public CodecScriptNodeTest,
                             public testing::WithParamInterface<AlphaCase> {
 protected:
  void SetUp() override {
    CodecScriptNodeTest::SetUp();
    if (IsSkipped()) return;
    std::string script;
    ASSERT_TRUE(renderCodecScript({.BindingName = "sendWebMChunk",
                                   .EncoderConfig = R"({"codec":"vp8","width":4,"height":2})",
                                   .EncodeOptions = "{}",
                                   .KeyFrames = R"({"frames":2})",
                                   .CodesAlpha = "true"},
                                  script));
    script_ = Write("alpha.js", script);
    harness_ = Write("alpha_harness.js", kAlphaHarness);
  }
};

// Each colour chunk goes out with its own frame's alpha chunk, whichever coder answers first, on
// the same key frames; the alpha is the frame's A plane (or, from a bitmap, its alpha read back)
// over neutral chroma. A frame either coder gave no chunk for is said; a key frame whose alpha
// is not one drops the layers up to the alpha coder's next key frame, which is asked for at once.
TEST_P(CodecScriptAlphaTest, EveryChunkGoesWithItsFramesAlpha) {
  const Ran ran = Shell(std::string(kNode) + " " + harness_ + " " + script_ + " " +
                        GetParam().source + " '" + GetParam().how + "'");
  ASSERT_EQ(ran.status, 0) << ran.output;
  EXPECT_EQ(ran.output, R"({"messages":[)" + GetParam().messages + R"(],"alphaKeys":)" +
                            GetParam().alpha_keys + "}\n");
}

// [10 + i, 128, 128] in base64 for frames 0-3.
constexpr const char* kA[] = {"CoCA", "C4CA", "DICA", "DYCA"};

// Every frame with its alpha chunk, on the key frames asked for.
std::string AllPaired() {
  return std::string(kConfigMessage) + AlphaChunk(0, true, kA[0]) + "," +
         AlphaChunk(1000, false, kA[1]) + "," + AlphaChunk(2000, true, kA[2]) + "," +
         AlphaChunk(3000, false, kA[3]) + R"(,{"done":true})";
}

constexpr char kKeyFault[] =
    R"({"warning":"frame 2: the alpha coder did not code this key frame as one; frames go )"
    R"(without their alpha layer up to the alpha coder's next key frame"},)";

INSTANTIATE_TEST_SUITE_P(
    Cases, CodecScriptAlphaTest,
    testing::Values(
        AlphaCase{"Raw", "raw", "{}", AllPaired(), "[true,false,true,false]"},
        AlphaCase{"AlphaCoderSlower", "raw", R"({"alphaDelay":15})", AllPaired(),
                  "[true,false,true,false]"},
        AlphaCase{"ColourCoderSlower", "bitmap", R"({"colourDelay":15})", AllPaired(),
                  "[true,false,true,false]"},
        AlphaCase{"AlphaDropsADeltaFrame", "raw", R"({"alphaDrop":1000})",
                  std::string(kConfigMessage) + AlphaChunk(0, true, kA[0]) + "," +
                      R"({"warning":"frame 1: the alpha coder gave no chunk for it"},)" +
                      AlphaChunk(1000, false, nullptr) + "," + AlphaChunk(2000, true, kA[2]) + "," +
                      AlphaChunk(3000, false, kA[3]) + R"(,{"done":true})",
                  "[true,false,true,false]"},
        AlphaCase{"ColourDropsAFrame", "raw", R"({"colourDrop":1000,"alphaDelay":5})",
                  std::string(kConfigMessage) + AlphaChunk(0, true, kA[0]) + "," +
                      R"({"warning":"frame 1: the coder gave no chunk for it"},)"
                      R"({"warning":"frame 2: the alpha layer of a frame without a colour chunk )"
                      R"(was left out; frames go without their alpha layer up to the alpha )"
                      R"(coder's next key frame"},)" +
                      AlphaChunk(2000, true, kA[2]) + "," + AlphaChunk(3000, false, kA[3]) +
                      R"(,{"done":true})",
                  "[true,false,true,false]"},
        // Every frame is in the coders before the fault shows: no layer after it.
        AlphaCase{"AlphaKeyFrameMissing", "raw", R"({"alphaDeltaAt":2000})",
                  std::string(kConfigMessage) + AlphaChunk(0, true, kA[0]) + "," +
                      AlphaChunk(1000, false, kA[1]) + "," + kKeyFault +
                      AlphaChunk(2000, true, nullptr) + "," + AlphaChunk(3000, false, nullptr) +
                      R"(,{"done":true})",
                  "[true,false,true,false]"},
        // The fault shows before the next frame is coded: its alpha is asked to be a key frame,
        // and the layers come back there.
        AlphaCase{"AlphaKeyFrameMissingThenAsked", "raw", R"({"alphaDeltaAt":2000,"gap":10})",
                  std::string(kConfigMessage) + AlphaChunk(0, true, kA[0]) + "," +
                      AlphaChunk(1000, false, kA[1]) + "," + kKeyFault +
                      AlphaChunk(2000, true, nullptr) + "," + AlphaChunk(3000, false, kA[3]) +
                      R"(,{"done":true})",
                  "[true,false,true,true]"}),
    [](const testing::TestParamInfo<AlphaCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace encoder
