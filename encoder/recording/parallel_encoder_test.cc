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

#include "base/signal.h"
#include "encoder/output/webm_writer/ebml.h"
#include "encoder/output/webm_writer/ebml_reader.h"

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
  std::optional<std::uint64_t> stops_early;  // this segment takes one frame, then stops
  bool hold = false;                         // each segment's output waits for Release

  EncodeSegment Encode() {
    // The recorders' tasks may outlive the test's body: they hold the fakes.
    return [self = shared_from_this()](
               const base::Context&, std::uint64_t index,
               std::shared_ptr<FrameQueue> frames) -> base::Result<std::shared_ptr<ChunkQueue>> {
      FakeRecorders* const fake = self.get();
      if (index == fake->setup_fails) return base::Fail("no tab");
      auto chunks = std::make_shared<ChunkQueue>(kChunkQueueCapacity);
      base::Signal release = fake->releaseOf(index);
      std::thread([self, fake, index, frames, chunks, release] {
        std::vector<std::string> payloads;
        int width = 0;
        while (auto frame = frames->Pop()) {
          {
            std::lock_guard lock(fake->mu_);
            ++fake->taken_;
          }
          fake->taken_cv_.notify_all();
          if (payloads.empty()) width = static_cast<int>(frame->metadata.deviceWidth);
          payloads.push_back(frame->data);
          if (index == fake->stops_early) break;
        }
        if (!payloads.empty()) {
          std::lock_guard lock(fake->mu_);
          fake->widths_[index] = width;
        }
        if (fake->hold) release.Wait();
        // Like the page's recorder, nothing at all without a frame.
        const std::string recording = payloads.empty() ? "" : fakeRecording(payloads, width);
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
  std::map<std::uint64_t, int> widths() {
    std::lock_guard lock(mu_);
    return widths_;
  }

 private:
  base::Signal releaseOf(std::uint64_t index) {
    std::lock_guard lock(mu_);
    return releases_[index];
  }
  std::mutex mu_;
  std::map<std::uint64_t, base::Signal> releases_;
  std::map<std::uint64_t, int> widths_;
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

std::string drain(ChunkQueue& output) {
  std::string all;
  while (auto chunk = output.Pop()) all += *chunk;
  return all;
}

TEST(ParallelEncoder, SegmentsFinishedOutOfOrderComeOutInOrder) {
  auto owner = std::make_shared<FakeRecorders>();
  FakeRecorders& fakes = *owner;
  fakes.hold = true;
  auto frames = std::make_shared<FrameQueue>(10);
  auto output = EncodeParallelWebM(base::Context::Background(), fakes.Encode(), frames,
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

TEST(ParallelEncoder, NoMoreThanNSegmentsAreOpen) {
  auto owner = std::make_shared<FakeRecorders>();
  FakeRecorders& fakes = *owner;
  fakes.hold = true;
  auto frames = std::make_shared<FrameQueue>(1);
  auto output = EncodeParallelWebM(base::Context::Background(), fakes.Encode(), frames,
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
  auto output = EncodeParallelWebM(base::Context::Background(), fakes.Encode(), frames,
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
  auto output = EncodeParallelWebM(base::Context::Background(), fakes.Encode(), frames,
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
  auto output = EncodeParallelWebM(base::Context::Background(), fakes.Encode(),
                                   std::make_shared<FrameQueue>(10), {});
  ASSERT_FALSE(output.has_value());
  EXPECT_EQ(output.error().message(), "no tab");
}

TEST(ParallelEncoder, NoFramesGiveNoOutput) {
  auto owner = std::make_shared<FakeRecorders>();
  FakeRecorders& fakes = *owner;
  auto frames = std::make_shared<FrameQueue>(10);
  auto output = EncodeParallelWebM(base::Context::Background(), fakes.Encode(), frames, {});
  ASSERT_TRUE(output.has_value());
  frames->Close();
  EXPECT_EQ(drain(**output), "");
}

TEST(ParallelEncoder, DefaultSegmentLength) {
  EXPECT_EQ(defaultSegmentFrames(30, std::nullopt), 60);
  EXPECT_EQ(defaultSegmentFrames(29.97, std::nullopt), 60);
  EXPECT_EQ(defaultSegmentFrames(30, 0.5), 15);
  EXPECT_EQ(defaultSegmentFrames(1, 0.1), 1);
}

}  // namespace
}  // namespace encoder
