// The coder script under node, against a stand-in VideoEncoder: the rendered script parses; each
// frame gives its chunk in order, after the coder's configuration, with key frames on the
// interval; a frame the coder gives no chunk for is said in a warning, in order; a message the
// binding throws on is said as a failure, and the end still comes.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "encoder/page/codec_script.h"

namespace encoder {
namespace {

constexpr char kNode[] = "/usr/bin/node";

struct Ran {
  int status = -1;
  std::string output;
};

Ran Shell(const std::string& command) {
  Ran ran;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return ran;
  char buffer[4096];
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    ran.output.append(buffer, n);
  const int status = ::pclose(pipe);
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ran;
}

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

class CodecScriptNodeTest : public testing::Test {
 protected:
  void SetUp() override {
    if (::access(kNode, X_OK) != 0) GTEST_SKIP() << "no " << kNode;
    char dir[] = "/tmp/codec-script-node-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    std::string script;
    ASSERT_TRUE(renderCodecScript({.BindingName = "sendWebMChunk",
                                   .EncoderConfig = R"({"codec":"vp8","width":64,"height":48})",
                                   .EncodeOptions = "{}",
                                   .KeyFrames = R"({"frames":2})"},
                                  script));
    script_ = Write("codec.js", script);
    harness_ = Write("harness.js", kHarness);
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    return path;
  }
  // `order`: the frames' indexes, added all at once (empty: one call at a time);
  // `encode_throws_at`: the timestamp whose encode() throws.
  Ran Page(const std::string& throw_on, const std::string& order = "",
           const std::string& encode_throws_at = "", const std::string& pull = "") {
    return Shell(std::string(kNode) + " " + harness_ + " '" + throw_on + "' " + script_ + " '" +
                 order + "' '" + encode_throws_at + "' " + pull);
  }

  std::string dir_, script_, harness_;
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

}  // namespace
}  // namespace encoder
