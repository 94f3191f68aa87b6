#include "encoder/recording/parallel_encoder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/select.h"
#include "base/signal.h"
#include "base/timer.h"
#include "encoder/input/pixels/testing/png_writer.h"
#include "encoder/output/webm_writer/ebml.h"
#include "encoder/output/webm_writer/ebml_reader.h"
#include "encoder/recording/recorder_pool.h"

namespace encoder {
namespace {

// A recorder's stream of one SimpleBlock per frame, whose payload is the frame's data; Tracks say
// the canvas width the recorder was given.
std::string fakeRecording(const std::vector<std::string>& payloads, int width) {
  std::string out;
  std::string header;
  ebml::AppendElement(header, 0x4282, "webm");
  ebml::AppendElement(out, ebml::kEBML, header);
  ebml::AppendID(out, ebml::kSegment);
  ebml::AppendSize(out, std::nullopt);
  std::string info;
  ebml::AppendUint(info, ebml::kTimestampScale, 1'000'000);
  ebml::AppendElement(out, ebml::kInfo, info);
  std::string video;
  ebml::AppendUint(video, 0xB0, static_cast<uint64_t>(width));
  std::string entry;
  ebml::AppendUint(entry, ebml::kTrackNumber, 1);
  ebml::AppendUint(entry, 0x73C5, static_cast<uint64_t>(payloads.size()) + 1234);  // TrackUID
  ebml::AppendUint(entry, ebml::kTrackType, 1);
  ebml::AppendElement(entry, ebml::kCodecID, "V_VP9");
  ebml::AppendElement(entry, 0xE0, video);
  std::string tracks;
  ebml::AppendElement(tracks, ebml::kTrackEntry, entry);
  ebml::AppendElement(out, ebml::kTracks, tracks);
  ebml::AppendID(out, ebml::kCluster);
  ebml::AppendSize(out, std::nullopt);
  ebml::AppendUint(out, ebml::kTimestamp, 0);
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    std::string block = {'\x81', '\0', static_cast<char>(i * 33), i == 0 ? '\x80' : '\0'};
    block.append(payloads[i]);
    ebml::AppendElement(out, ebml::kSimpleBlock, block);
  }
  return out;
}

// The frames (block payloads) of a joined stream, and how many Tracks it has.
struct Joined {
  std::vector<std::string> frames;
  int headers = 0;
  int tracks = 0;
};

Joined readJoined(const std::string& stream) {
  Joined joined;
  ebml::Reader reader;
  reader.Append(stream);
  while (true) {
    auto item = reader.Next(true);
    EXPECT_TRUE(item.has_value()) << item.error().message();
    if (!item || !*item) return joined;
    const ebml::Item& it = **item;
    if (it.header.id == ebml::kEBML) ++joined.headers;
    if (it.header.id == ebml::kTracks) ++joined.tracks;
    if (it.header.id == ebml::kSimpleBlock) {
      joined.frames.emplace_back(it.bytes.substr(it.header.length() + 4));
    }
  }
}

// Segment recorders that record what they are given into fakeRecording, hold their output back
// until released, and can be told to fail.
class FakeRecorders : public std::enable_shared_from_this<FakeRecorders> {
 public:
  std::optional<std::uint64_t> setup_fails;
  std::optional<std::uint64_t> stops_early;        // this segment takes one frame, then stops
  std::optional<std::uint64_t> setup_fails_once;   // the first set-up of this segment fails
  std::optional<std::uint64_t> stops_early_once;   // its first recording stops after one frame
  std::optional<std::uint64_t> not_webm;           // this segment records bytes that are no WebM
  std::optional<std::size_t> dead_browser;         // recordings there stop after one frame
  std::optional<std::uint64_t> blocks_setup_from;  // set-ups of these segments wait for Release
  bool hold = false;                               // each segment's output waits for Release
  bool coded = false;  // segments are recorded as coded frames (the page's coder), not WebM
  std::optional<std::uint64_t> other_track;  // coded: this segment's track is another video's
  // The browser goes away when this segment is first set up: recordings stop after one frame
  // until `down` is cleared (a dial that brings a new browser).
  std::optional<std::uint64_t> goes_down_at;
  int goes_down_times = 1;  // its first attempts that bring the browser down
  std::atomic<bool> down{false};
  // What each segment's recorder finds there as it takes its first frame.
  std::shared_ptr<const StreamTransparency> transparency;

  EncodeSegment Encode() {
    // The recorders' tasks may outlive the test's body: they hold the fakes.
    return [self = shared_from_this()](
               const base::Context&, std::size_t browser, std::uint64_t index,
               std::shared_ptr<FrameQueue> frames) -> base::Result<std::shared_ptr<OutputQueue>> {
      FakeRecorders* const fake = self.get();
      int attempt = 0;
      {
        std::lock_guard lock(fake->mu_);
        attempt = fake->attempts_[index]++;
        fake->setups_.push_back({browser, index});
      }
      if (fake->blocks_setup_from && index >= *fake->blocks_setup_from) {
        fake->releaseOf(index).Wait();
      }
      if (index == fake->setup_fails) return base::Fail("no tab");
      if (index == fake->setup_fails_once && attempt == 0) return base::Fail("no tab yet");
      if (index == fake->goes_down_at && attempt < fake->goes_down_times) fake->down = true;
      const bool stops_early = fake->down || index == fake->stops_early ||
                               (index == fake->stops_early_once && attempt == 0) ||
                               browser == fake->dead_browser;
      auto chunks = std::make_shared<OutputQueue>(kOutputQueueCapacity);
      base::Signal release = fake->releaseOf(index);
      std::thread([self, fake, index, frames, chunks, release, stops_early] {
        std::vector<std::string> payloads;
        int width = 0;
        while (auto frame = frames->Pop()) {
          {
            std::lock_guard lock(fake->mu_);
            ++fake->taken_;
          }
          fake->taken_cv_.notify_all();
          if (payloads.empty()) {
            width = static_cast<int>(frame->metadata.deviceWidth);
            std::lock_guard lock(fake->mu_);
            if (fake->transparency) fake->found_[index] = fake->transparency->Get();
          }
          payloads.push_back(frame->data);
          if (stops_early) break;
        }
        if (!payloads.empty()) {
          std::lock_guard lock(fake->mu_);
          fake->widths_[index] = width;
        }
        if (fake->hold) release.Wait();
        if (fake->coded) {
          // Like the page's coder: each segment's times from 0, a key frame first.
          auto track = std::make_shared<VideoTrack>();
          track->width = width;
          track->height = 240;
          track->codec_string = index == fake->other_track ? "vp09.00.41.08" : "vp09.00.10.08";
          for (std::size_t i = 0; i < payloads.size(); ++i) {
            (void)chunks->Push(
                CodedFrame{.track = track,
                           .chunk = {.data = payloads[i],
                                     .timestamp_us = static_cast<std::int64_t>(i) * 33'333,
                                     .key = i == 0}});
          }
          chunks->Close();
          return;
        }
        // Like the page's recorder, nothing at all without a frame.
        std::string recording = payloads.empty() ? "" : fakeRecording(payloads, width);
        if (index == fake->not_webm) recording = "no WebM at all";
        // In awkward pieces, as the page's chunks come.
        for (std::size_t at = 0; at < recording.size(); at += 7) {
          (void)chunks->Push(recording.substr(at, 7));
        }
        chunks->Close();
      }).detach();
      return chunks;
    };
  }

  void Release(std::uint64_t index) { releaseOf(index).Close(); }
  // Waits up to `timeout` for the recorders to have taken `count` frames in all; how many they
  // took.
  int WaitTaken(int count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    taken_cv_.wait_for(lock, timeout, [&] { return taken_ >= count; });
    return taken_;
  }
  // (browser, segment) of every set-up, in the order they began.
  std::vector<std::pair<std::size_t, std::uint64_t>> setups() {
    std::lock_guard lock(mu_);
    return setups_;
  }
  std::map<std::uint64_t, int> widths() {
    std::lock_guard lock(mu_);
    return widths_;
  }
  std::map<std::uint64_t, std::optional<bool>> found() {
    std::lock_guard lock(mu_);
    return found_;
  }

 private:
  base::Signal releaseOf(std::uint64_t index) {
    std::lock_guard lock(mu_);
    return releases_[index];
  }
  std::mutex mu_;
  std::map<std::uint64_t, base::Signal> releases_;
  std::map<std::uint64_t, int> widths_;
  std::map<std::uint64_t, std::optional<bool>> found_;
  std::map<std::uint64_t, int> attempts_;
  std::vector<std::pair<std::size_t, std::uint64_t>> setups_;
  int taken_ = 0;
  std::condition_variable taken_cv_;
};

ScreencastFrame frame(int index, int width = 320) {
  ScreencastFrame f;
  f.data = "frame" + std::to_string(index);
  f.metadata.deviceWidth = width;
  f.metadata.deviceHeight = 240;
  return f;
}

std::vector<std::string> names(int first, int count) {
  std::vector<std::string> v;
  for (int i = first; i < first + count; ++i) v.push_back("frame" + std::to_string(i));
  return v;
}

// Feeds `count` frames from a thread of its own (frame 3 of another size) and closes the input.
std::thread feed(std::shared_ptr<FrameQueue> frames, int count) {
  return std::thread([frames, count] {
    for (int i = 0; i < count; ++i) {
      if (!frames->Push(frame(i, i == 3 ? 640 : 320))) return;
    }
    frames->Close();
  });
}

std::string drain(OutputQueue& output) {
  std::string all;
  while (auto chunk = output.Pop()) all += std::get<std::string>(*chunk);
  return all;
}

TEST(ParallelEncoder, SegmentsFinishedOutOfOrderComeOutInOrder) {
  auto owner = std::make_shared<FakeRecorders>();
  FakeRecorders& fakes = *owner;
  fakes.hold = true;
  auto frames = std::make_shared<FrameQueue>(10);
  auto output = EncodeParallel(base::Context::Background(), fakes.Encode(), frames,
                               {.recorders = 3, .segment_frames = 2});
  ASSERT_TRUE(output.has_value());
  std::thread feeder = feed(frames, 5);  // segments of 2, 2 and a short 1
  feeder.join();
  for (std::uint64_t s : {3, 2, 1, 0}) fakes.Release(s);  // 3: set up ahead, never used
  const Joined joined = readJoined(drain(**output));
  EXPECT_EQ(joined.frames, names(0, 5));
  EXPECT_EQ(joined.headers, 1);
  EXPECT_EQ(joined.tracks, 1);
  // Every recorder was given the video's first size, whatever its own first frame's was.
  EXPECT_EQ(fakes.widths(), (std::map<std::uint64_t, int>{{0, 320}, {1, 320}, {2, 320}}));
}

// A 2x2 RGBA PNG whose pixels are all at `alpha`.
std::string FlatRGBA(std::uint16_t alpha) {
  pixels::testutil::PNGSpec spec;
  spec.width = 2;
  spec.height = 2;
  spec.colour_type = PNG_COLOR_TYPE_RGBA;
  spec.samples.assign(16, alpha);
  return pixels::testutil::WritePNG(spec);
}

// Every segment takes the route of the stream's first frame, found before any segment takes a
// frame: a transparent first frame makes every segment transparent, however its own frames look,
// and an opaque one every segment opaque.
TEST(ParallelEncoder, EverySegmentFindsTheStreamsFirstFrame) {
  for (const bool transparent : {true, false}) {
    auto owner = std::make_shared<FakeRecorders>();
    FakeRecorders& fakes = *owner;
    auto found = std::make_shared<StreamTransparency>();
    fakes.transparency = found;
    auto frames = std::make_shared<FrameQueue>(10);
    auto output =
        EncodeParallel(base::Context::Background(), fakes.Encode(), frames,
                       {.recorders = 2, .segment_frames = 2, .stream_transparency = found});
    ASSERT_TRUE(output.has_value());
    std::thread feeder([&] {
      for (int i = 0; i < 6; ++i) {
        ScreencastFrame f = frame(i);
        f.data = FlatRGBA(i == 0 && transparent ? 128 : 255);
        if (!frames->Push(std::move(f))) return;
      }
      frames->Close();
    });
    feeder.join();
    (void)drain(**output);
    EXPECT_EQ(fakes.found(), (std::map<std::uint64_t, std::optional<bool>>{
                                 {0, transparent}, {1, transparent}, {2, transparent}}))
        << (transparent ? "transparent" : "opaque");
  }
}

// The frames of a joined recording of coded frames, checking that they share one track and that
// their times rise across segments.
std::vector<std::string> drainCoded(OutputQueue& output) {
  std::vector<std::string> frames;
  std::shared_ptr<const VideoTrack> track;
  std::int64_t last_us = -1;
  while (auto item = output.Pop()) {
    const CodedFrame& frame = std::get<CodedFrame>(*item);
    if (!track) track = frame.track;
    EXPECT_EQ(frame.track, track) << frames.size();
    EXPECT_GT(frame.chunk.timestamp_us, last_us) << frames.size();
    last_us = frame.chunk.timestamp_us;
    frames.push_back(frame.chunk.data);
  }
  return frames;
}

TEST(ParallelEncoder, CodedSegmentsJoinOnOneTrackWithTimesThatRise) {
  auto owner = std::make_shared<FakeRecorders>();
  FakeRecorders& fakes = *owner;
  fakes.coded = true;
  auto frames = std::make_shared<FrameQueue>(10);
  auto output = EncodeParallel(base::Context::Background(), fakes.Encode(), frames,
                               {.recorders = 3, .segment_frames = 4});
  ASSERT_TRUE(output.has_value());
  std::thread feeder = feed(frames, 14);  // segments of 4, 4, 4 and a short 2
  EXPECT_EQ(drainCoded(**output), names(0, 14));
  feeder.join();
}

TEST(ParallelEncoder, ACodedSegmentOfAnotherVideoEndsTheOutputBeforeIt) {
  auto owner = std::make_shared<FakeRecorders>();
  FakeRecorders& fakes = *owner;
  fakes.coded = true;
  fakes.other_track = 1;
  auto stats = std::make_shared<RunStats>();
  auto frames = std::make_shared<FrameQueue>(10);
  auto output = EncodeParallel(base::Context::Background(), fakes.Encode(), frames,
                               {.recorders = 2, .segment_frames = 3, .stats = stats});
  ASSERT_TRUE(output.has_value());
  std::thread feeder = feed(frames, 40);
  EXPECT_EQ(drainCoded(**output), names(0, 3));
  EXPECT_TRUE(stats->end_said.load());
  frames->Close();
  feeder.join();
}

TEST(ParallelEncoder, NoMoreThanNSegmentsAreOpen) {
  auto owner = std::make_shared<FakeRecorders>();
  FakeRecorders& fakes = *owner;
  fakes.hold = true;
  auto frames = std::make_shared<FrameQueue>(1);
  auto output = EncodeParallel(base::Context::Background(), fakes.Encode(), frames,
                               {.recorders = 2, .segment_frames = 1});
  ASSERT_TRUE(output.has_value());
  std::thread feeder = feed(frames, 6);
  // Segments 0 and 1 are open and held: the third frame waits for one of them to go out, and the
  // input with it.
  EXPECT_EQ(fakes.WaitTaken(2, std::chrono::seconds(20)), 2);
  EXPECT_EQ(fakes.WaitTaken(3, std::chrono::milliseconds(200)), 2);
  for (std::uint64_t s = 0; s < 7; ++s) fakes.Release(s);
  feeder.join();
  EXPECT_EQ(readJoined(drain(**output)).frames, names(0, 6));
}

TEST(ParallelEncoder, ASegmentThatStopsEarlyEndsTheOutputAfterItsFrames) {
  auto owner = std::make_shared<FakeRecorders>();
  FakeRecorders& fakes = *owner;
  fakes.stops_early = 2;
  auto frames = std::make_shared<FrameQueue>(10);
  auto output = EncodeParallel(base::Context::Background(), fakes.Encode(), frames,
                               {.recorders = 2, .segment_frames = 3});
  ASSERT_TRUE(output.has_value());
  std::thread feeder = feed(frames, 40);
  // Segments 0 and 1 whole, then the one frame segment 2 recorded; nothing after.
  EXPECT_EQ(readJoined(drain(**output)).frames, names(0, 7));
  frames->Close();  // the driver's part once the output has ended
  feeder.join();
}

TEST(ParallelEncoder, ALaterSegmentsFailedSetUpEndsTheOutputBeforeIt) {
  auto owner = std::make_shared<FakeRecorders>();
  FakeRecorders& fakes = *owner;
  fakes.setup_fails = 1;
  auto frames = std::make_shared<FrameQueue>(10);
  auto output = EncodeParallel(base::Context::Background(), fakes.Encode(), frames,
                               {.recorders = 2, .segment_frames = 3});
  ASSERT_TRUE(output.has_value());
  std::thread feeder = feed(frames, 40);
  EXPECT_EQ(readJoined(drain(**output)).frames, names(0, 3));
  frames->Close();
  feeder.join();
}

TEST(ParallelEncoder, TheFirstSegmentsFailedSetUpIsReturned) {
  auto owner = std::make_shared<FakeRecorders>();
  FakeRecorders& fakes = *owner;
  fakes.setup_fails = 0;
  auto output = EncodeParallel(base::Context::Background(), fakes.Encode(),
                               std::make_shared<FrameQueue>(10), {});
  ASSERT_FALSE(output.has_value());
  EXPECT_EQ(output.error().message(), "no tab");
}

TEST(ParallelEncoder, NoFramesGiveNoOutput) {
  auto owner = std::make_shared<FakeRecorders>();
  FakeRecorders& fakes = *owner;
  auto frames = std::make_shared<FrameQueue>(10);
  auto output = EncodeParallel(base::Context::Background(), fakes.Encode(), frames, {});
  ASSERT_TRUE(output.has_value());
  frames->Close();
  EXPECT_EQ(drain(**output), "");
}

// Puts frames first, first + 1, … on `frames` until `count` are in or one put has waited
// `stall` (the encoder holds the input back); how many went in.
int feedUntilHeldBack(FrameQueue& frames, int first, int count, std::chrono::milliseconds stall) {
  for (int i = first; i < first + count; ++i) {
    ScreencastFrame f = frame(i);
    bool delivered = false;
    if (base::Select(base::Put(frames, f, &delivered), base::Fired(base::After(stall))) != 0 ||
        !delivered) {
      return i - first;
    }
  }
  return count;
}

// Drains `output` on a task of its own; Wait says whether it closed within `timeout`.
class Drainer {
 public:
  explicit Drainer(std::shared_ptr<OutputQueue> output)
      : thread_([this, output] {
          all_ = drain(*output);
          closed_.Close();
        }) {}
  ~Drainer() { thread_.join(); }
  bool Wait(std::chrono::milliseconds timeout) {
    return base::Select(base::Fired(closed_), base::Fired(base::After(timeout))) == 0;
  }
  const std::string& all() const { return all_; }  // after a successful Wait

 private:
  base::Signal closed_;
  std::string all_;
  std::thread thread_;
};

// The end of an input shorter than one segment neither waits for nor makes a second tab: the
// output closes while a second set-up would still be waiting.
TEST(ParallelEncoder, AnInputShorterThanASegmentUsesOneTabAndEndsAtOnce) {
  auto owner = std::make_shared<FakeRecorders>();
  FakeRecorders& fakes = *owner;
  fakes.blocks_setup_from = 1;
  auto frames = std::make_shared<FrameQueue>(10);
  auto output = EncodeParallel(base::Context::Background(), fakes.Encode(), frames,
                               {.recorders = 4, .segment_frames = 10});
  ASSERT_TRUE(output.has_value());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(frames->Push(frame(i)));
  frames->Close();
  Drainer drainer(*output);
  const bool closed = drainer.Wait(std::chrono::seconds(10));
  for (std::uint64_t s = 0; s < 4; ++s) fakes.Release(s);  // let a stalled set-up go, if any
  ASSERT_TRUE(closed) << "the output waited for a set-up nobody needs";
  EXPECT_EQ(readJoined(drainer.all()).frames, names(0, 3));
  EXPECT_EQ(fakes.setups(), (std::vector<std::pair<std::size_t, std::uint64_t>>{{0, 0}}));
}

// Frames held for segments count against the memory budget: with the oldest segment's recording
// held back, the input waits once about the budget's worth of frames is in, however long the
// segments and however many may be open; the oldest segment ends early there. Once the recording
// goes on, every frame comes out in order.
TEST(ParallelEncoder, TheMemoryBudgetHoldsTheInputBack) {
  auto owner = std::make_shared<FakeRecorders>();
  FakeRecorders& fakes = *owner;
  fakes.hold = true;
  auto frames = std::make_shared<FrameQueue>(1);
  auto budget = std::make_shared<base::ByteBudget>(60);  // "frameN": about 10 frames of 6 bytes
  auto output = EncodeParallel(base::Context::Background(), fakes.Encode(), frames,
                               {.recorders = 4, .segment_frames = 1000, .memory_budget = budget});
  ASSERT_TRUE(output.has_value());
  Drainer drainer(*output);
  const int taken = feedUntilHeldBack(*frames, 0, 200, std::chrono::milliseconds(500));
  // Ten within the budget, one in the frame task's hands, one in the queue.
  EXPECT_LE(taken, 12);
  EXPECT_GE(taken, 10);
  EXPECT_LE(budget->InTransit(), 60u + 6u);
  for (std::uint64_t s = 0; s < 200; ++s) fakes.Release(s);
  EXPECT_EQ(feedUntilHeldBack(*frames, taken, 200 - taken, std::chrono::seconds(30)), 200 - taken);
  frames->Close();
  ASSERT_TRUE(drainer.Wait(std::chrono::seconds(30)));
  EXPECT_EQ(readJoined(drainer.all()).frames, names(0, 200));
  EXPECT_EQ(budget->InTransit(), 0u);
}

// Output that nobody takes any more (the queue closed by its consumer) ends the recording: no
// frame is taken for it beyond the segments already open.
TEST(ParallelEncoder, AClosedOutputEndsTheRecording) {
  auto owner = std::make_shared<FakeRecorders>();
  FakeRecorders& fakes = *owner;
  auto frames = std::make_shared<FrameQueue>(1);
  auto output = EncodeParallel(base::Context::Background(), fakes.Encode(), frames,
                               {.recorders = 2, .segment_frames = 1});
  ASSERT_TRUE(output.has_value());
  (*output)->Close();
  EXPECT_LT(feedUntilHeldBack(*frames, 0, 100, std::chrono::seconds(2)), 10);
  frames->Close();
}

// A recording that cannot be joined ends the output with one line, and says so for the driver,
// which then adds no warning of its own.
TEST(ParallelEncoder, AJoinFailureIsSaidForTheDriver) {
  auto owner = std::make_shared<FakeRecorders>();
  FakeRecorders& fakes = *owner;
  fakes.not_webm = 1;
  auto stats = std::make_shared<RunStats>();
  auto frames = std::make_shared<FrameQueue>(10);
  auto output = EncodeParallel(base::Context::Background(), fakes.Encode(), frames,
                               {.recorders = 2, .segment_frames = 3, .stats = stats});
  ASSERT_TRUE(output.has_value());
  std::thread feeder = feed(frames, 40);
  EXPECT_EQ(readJoined(drain(**output)).frames, names(0, 3));
  EXPECT_TRUE(stats->end_said.load());
  frames->Close();
  feeder.join();
}

struct RecordedAgainCase {
  const char* name;
  std::optional<std::uint64_t> setup_fails_once;
  std::optional<std::uint64_t> stops_early_once;
};

void PrintTo(const RecordedAgainCase& c, std::ostream* os) { *os << c.name; }

class ParallelEncoderRecordedAgain : public ::testing::TestWithParam<RecordedAgainCase> {};

// A segment whose tab fails (at its set-up or after its first frame) is recorded again from its
// first frame: every frame comes out once, in order.
TEST_P(ParallelEncoderRecordedAgain, LosesNoFrame) {
  auto owner = std::make_shared<FakeRecorders>();
  FakeRecorders& fakes = *owner;
  fakes.setup_fails_once = GetParam().setup_fails_once;
  fakes.stops_early_once = GetParam().stops_early_once;
  auto frames = std::make_shared<FrameQueue>(10);
  auto output = EncodeParallel(base::Context::Background(), fakes.Encode(), frames,
                               {.recorders = 3, .segment_frames = 4});
  ASSERT_TRUE(output.has_value());
  std::thread feeder = feed(frames, 30);
  EXPECT_EQ(readJoined(drain(**output)).frames, names(0, 30));
  feeder.join();
  const std::uint64_t failing =
      GetParam().setup_fails_once.value_or(GetParam().stops_early_once.value_or(0));
  int setups_of_failing = 0;
  for (const auto& [browser, index] : fakes.setups()) setups_of_failing += index == failing;
  EXPECT_EQ(setups_of_failing, 2);
}

INSTANTIATE_TEST_SUITE_P(Faults, ParallelEncoderRecordedAgain,
                         ::testing::Values(RecordedAgainCase{"SetUpFailed", 2, std::nullopt},
                                           RecordedAgainCase{"StoppedAfterAFrame", std::nullopt, 2},
                                           RecordedAgainCase{"TheFirstSegmentStopped", std::nullopt,
                                                             0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Segments spread over the browsers; one found gone takes no more of them, and its segments are
// recorded again on the other: every frame comes out, in order.
TEST(ParallelEncoder, ALostBrowserTakesNoMoreSegments) {
  auto owner = std::make_shared<FakeRecorders>();
  FakeRecorders& fakes = *owner;
  fakes.dead_browser = 1;
  auto frames = std::make_shared<FrameQueue>(10);
  auto output = EncodeParallel(
      base::Context::Background(), fakes.Encode(), frames,
      {.recorders = 4, .segment_frames = 3, .browsers = 2, .browser_gone = [](std::size_t browser) {
         return browser == 1;
       }});
  ASSERT_TRUE(output.has_value());
  std::thread feeder = feed(frames, 60);
  EXPECT_EQ(readJoined(drain(**output)).frames, names(0, 60));
  feeder.join();
  int on_lost = 0;
  for (const auto& [browser, index] : fakes.setups()) on_lost += browser == 1 ? 1 : 0;
  // Only the segments that took its recorders before it was found gone.
  EXPECT_GE(on_lost, 1);
  EXPECT_LE(on_lost, 2);
}

// With the one browser gone, nothing is left to record on: the output ends after the segments
// recorded before, as when a recording fails with one recorder.
TEST(ParallelEncoder, NoBrowserLeftEndsTheOutput) {
  auto owner = std::make_shared<FakeRecorders>();
  FakeRecorders& fakes = *owner;
  fakes.stops_early = 1;
  auto stats = std::make_shared<RunStats>();
  auto frames = std::make_shared<FrameQueue>(10);
  auto output = EncodeParallel(base::Context::Background(), fakes.Encode(), frames,
                               {.recorders = 2,
                                .segment_frames = 3,
                                .browser_gone = [](std::size_t) { return true; },
                                .stats = stats});
  ASSERT_TRUE(output.has_value());
  std::thread feeder = feed(frames, 40);
  EXPECT_EQ(readJoined(drain(**output)).frames, names(0, 4));
  EXPECT_TRUE(stats->end_said.load());
  frames->Close();
  feeder.join();
}

// A browser that goes away mid-run (a pool ended its session) is dialled again while its
// recorders wait: a dial that brings a new browser costs no frame; one that is refused, or a
// browser gone again after every dial, drops it, and with no other browser the output ends after
// the segments before, whole.
struct RedialCase {
  const char* name;
  bool dial_succeeds;
  bool dial_revives;  // the new browser records
  bool want_every_frame;
  int losses = 1;  // attempts of the segment that the browser goes away under
};

class ParallelEncoderRedial : public ::testing::TestWithParam<RedialCase> {};

TEST_P(ParallelEncoderRedial, ALostBrowserIsDialledAgainBounded) {
  const RedialCase& c = GetParam();
  auto owner = std::make_shared<FakeRecorders>();
  owner->goes_down_at = 2;
  owner->goes_down_times = c.losses;
  auto dials = std::make_shared<std::atomic<int>>(0);
  auto frames = std::make_shared<FrameQueue>(10);
  auto output = EncodeParallel(
      base::Context::Background(), owner->Encode(), frames,
      {.recorders = 2,
       .segment_frames = 3,
       .browser_gone = [owner](std::size_t) { return owner->down.load(); },
       .redial = [owner, dials, c](const base::Context&, std::size_t) -> base::Status {
         ++*dials;
         if (!c.dial_succeeds) return base::Fail("refused");
         if (c.dial_revives) owner->down = false;
         return base::Ok();
       }});
  ASSERT_TRUE(output.has_value());
  std::thread feeder = feed(frames, 30);
  const auto got = readJoined(drain(**output)).frames;
  frames->Close();
  feeder.join();
  if (c.want_every_frame) {
    EXPECT_EQ(got, names(0, 30));
    EXPECT_EQ(dials->load(), c.losses);
  } else {
    ASSERT_LT(got.size(), 30u);
    EXPECT_EQ(got, names(0, static_cast<int>(got.size())));  // whole segments, in order
    EXPECT_GE(dials->load(), 1);
    // A whole segment recorded on the browser starts the count again, and each of the two
    // recorders may have had one under way when it went away (seen on a loaded machine).
    EXPECT_LE(dials->load(), kRedialsInARow + 2);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Dials, ParallelEncoderRedial,
    ::testing::Values(RedialCase{"ANewBrowserRecordsTheRest", true, true, true},
                      // Sessions that end under the same segment more often than it may fail.
                      RedialCase{"LostUnderOneSegmentThreeTimes", true, true, true, 3},
                      RedialCase{"ARefusedDialDropsTheBrowser", false, false, false},
                      RedialCase{"GoneAgainAfterEveryDial", true, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParallelEncoder, DefaultSegmentLength) {
  EXPECT_EQ(defaultSegmentFrames(30, std::nullopt), 60);
  EXPECT_EQ(defaultSegmentFrames(29.97, std::nullopt), 60);
  EXPECT_EQ(defaultSegmentFrames(30, 0.5), 15);
  EXPECT_EQ(defaultSegmentFrames(1, 0.1), 1);
}

}  // namespace
}  // namespace encoder
