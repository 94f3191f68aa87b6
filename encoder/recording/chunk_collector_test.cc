/*
 * Runs the decoder tasks alone on payloads pushed into their queue, then the listener and the
 * container decoder together on a fake page connection. The tasks run on threads of their own and
 * meet the test through shared queues, signals and a wait group. Tests that look at the output
 * drain the chunk queue first, which ends once the decoder closes it, and then wait for the tasks.
 * A task that fails to close its queue or to lower the group therefore shows up as a hang rather
 * than a failed expectation.
 */
#include "encoder/recording/chunk_collector.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/select.h"
#include "base/timer.h"
#include "browser/browserabstractions/hvx_client/holder.h"
#include "encoder/page/base64.h"
#include "encoder/page/testing/fake_conn.h"

namespace encoder {
namespace {

using namespace std::chrono_literals;

// The bytes travel as base64, so a test may pass any bytes, NUL included, without escaping them
// for JSON.
std::string Message(std::string_view bytes, bool done) {
  std::string b64;
  AppendBase64(bytes, b64);
  return R"({"data":")" + b64 + R"(","done":)" + (done ? "true" : "false") + "}";
}

// Returns only after the decoder has closed the queue. A coded frame in it would make std::get
// throw, so this suits the container route alone.
std::vector<std::string> DrainAll(OutputQueue& chunks) {
  std::vector<std::string> out;
  while (auto chunk = chunks.Pop()) out.push_back(std::get<std::string>(std::move(*chunk)));
  return out;
}

// The decoder alone, fed payloads straight.
class DecodeChunksTest : public testing::Test {
 protected:
  // The payloads go in before the decoder starts, so they must fit the queue's capacity of 10.
  // With `close_payloads` false, only a done message, a bad payload or the stop signal can end the
  // task.
  void Run(std::vector<std::string> payloads, bool close_payloads) {
    for (auto& p : payloads) ASSERT_TRUE(payloads_->Push(std::move(p)));
    if (close_payloads) payloads_->Close();
    // Counted before the thread starts; otherwise Wait() could return before the task has begun.
    tasks_->Add(1);
    // Default arguments do not apply through a function pointer, so the last two are spelled out.
    // The thread holds its own copies of the shared pointers.
    std::thread(decodeContainerChunks, stop_, payloads_, chunks_, final_chunks_, tasks_, nullptr,
                std::nullopt)
        .detach();
  }

  base::Signal stop_;
  base::Signal final_chunks_;
  std::shared_ptr<PayloadQueue> payloads_ = std::make_shared<PayloadQueue>(10);
  std::shared_ptr<OutputQueue> chunks_ = std::make_shared<OutputQueue>(10);
  std::shared_ptr<base::WaitGroup> tasks_ = std::make_shared<base::WaitGroup>();
};

// The second message has empty data and yields no chunk. The two-byte string is built with its
// length, since a plain literal would end at the NUL. The payload queue stays open, so the done
// message alone ends the output.
TEST_F(DecodeChunksTest, PassesTheBytesOnInOrderUntilDone) {
  Run({Message("one", false), R"({"data":"","done":false})",
       Message(std::string("\0\xff", 2), false), Message("last", true),
       Message("after done", false)},
      false);
  EXPECT_EQ(DrainAll(*chunks_),
            (std::vector<std::string>{"one", std::string("\0\xff", 2), "last"}));
  tasks_->Wait();
  EXPECT_TRUE(final_chunks_.Fired());
}

// One payload the decoder must refuse; `name` becomes the test's suffix, so it may hold only
// letters, digits and underscores.
struct BadPayload {
  const char* name;
  const char* payload;
};

class DecodeChunksBadPayloadTest : public DecodeChunksTest,
                                   public testing::WithParamInterface<BadPayload> {};

// The payload queue stays open, so the bad payload itself must end the task, before the done
// message behind it is read.
TEST_P(DecodeChunksBadPayloadTest, EndsTheOutputThere) {
  Run({Message("kept", false), GetParam().payload, Message("lost", true)}, false);
  EXPECT_EQ(DrainAll(*chunks_), std::vector<std::string>{"kept"});
  tasks_->Wait();
  EXPECT_TRUE(final_chunks_.Fired());
}

// Each case fails at a different stage: JSON that does not parse, valid JSON that is no object,
// and an object whose data has characters outside the base64 alphabet.
INSTANTIATE_TEST_SUITE_P(
    Payloads, DecodeChunksBadPayloadTest,
    testing::Values(BadPayload{"NotJSON", "{"}, BadPayload{"NotAnObject", "[1]"},
                    BadPayload{"BadBase64", R"({"data":"@@@@","done":false})"}),
    [](const auto& info) { return std::string(info.param.name); });

// No message is marked done here: the closed payload queue alone has to end the task.
TEST_F(DecodeChunksTest, EndOfPayloadsClosesTheOutput) {
  Run({Message("only", false)}, true);
  EXPECT_EQ(DrainAll(*chunks_), std::vector<std::string>{"only"});
  tasks_->Wait();
  EXPECT_TRUE(final_chunks_.Fired());
}

TEST_F(DecodeChunksTest, StopEndsAWaitForPayloads) {
  Run({}, false);
  stop_.Close();
  tasks_->Wait();
  EXPECT_TRUE(final_chunks_.Fired());
  // Pop() gives nullopt only because the queue was closed; on an open, empty one it would wait.
  EXPECT_EQ(chunks_->Pop(), std::nullopt);
}

// A coder script message with one chunk. Without `alpha` the member is left out altogether, which
// differs from an empty layer.
std::string CoderChunk(std::string_view bytes, std::int64_t us, bool key,
                       std::optional<std::string_view> alpha = std::nullopt) {
  std::string b64;
  AppendBase64(bytes, b64);
  std::string message = R"({"chunk":")" + b64 + R"(","timestamp":)" + std::to_string(us) +
                        R"(,"key":)" + (key ? "true" : "false");
  if (alpha) {
    message += R"(,"alpha":")";
    AppendBase64(*alpha, message);
    message += '"';
  }
  return message + "}";
}

// The decoder of the WebCodecs route alone: the coder's chunks go on as coded frames, with their
// microsecond times, on one track that the configuration completes, counted into the budget.
class DecodeCodedChunksTest : public testing::Test {
 protected:
  // Always closes the payloads, so the task ends even when no done message is among them. The
  // track has no codec string; a config message may supply it.
  void Run(std::vector<std::string> payloads) {
    for (auto& p : payloads) ASSERT_TRUE(payloads_->Push(std::move(p)));
    payloads_->Close();
    VideoTrack track;
    track.codec = Codec::kVP9;
    track.width = 64;
    track.height = 48;
    tasks_->Add(1);
    std::thread(decodeCodedChunks, stop_, payloads_, chunks_, final_chunks_, tasks_, track, budget_,
                failed_)
        .detach();
  }
  std::vector<CodedFrame> DrainFrames() {
    std::vector<CodedFrame> out;
    while (auto chunk = chunks_->Pop()) out.push_back(std::get<CodedFrame>(std::move(*chunk)));
    return out;
  }

  base::Signal stop_;
  base::Signal final_chunks_;
  base::Signal failed_;
  std::shared_ptr<PayloadQueue> payloads_ = std::make_shared<PayloadQueue>(10);
  std::shared_ptr<OutputQueue> chunks_ = std::make_shared<OutputQueue>(10);
  std::shared_ptr<base::WaitGroup> tasks_ = std::make_shared<base::WaitGroup>();
  // 1 MiB, far more than the few bytes these tests send.
  std::shared_ptr<base::ByteBudget> budget_ = std::make_shared<base::ByteBudget>(1 << 20);
};

TEST_F(DecodeCodedChunksTest, FramesKeepTheirTimesOnOneTrack) {
  Run({R"({"config":{"codec":"vp09.00.10.08"}})", CoderChunk("key", 0, true),
       CoderChunk("d1", 33'367, false), CoderChunk("d2", 66'734, false), R"({"done":true})"});
  const std::vector<CodedFrame> frames = DrainFrames();
  tasks_->Wait();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].track->codec_string, "vp09.00.10.08");
  EXPECT_EQ(frames[0].track->width, 64);
  // Compares pointers: the frames must share one track object, not merely hold equal ones.
  for (const CodedFrame& f : frames) EXPECT_EQ(f.track, frames[0].track);
  EXPECT_EQ(frames[1].chunk.timestamp_us, 33'367);
  EXPECT_EQ(frames[2].chunk.data, "d2");
  EXPECT_TRUE(frames[0].chunk.key);
  EXPECT_FALSE(frames[1].chunk.key);
  // 3 bytes of "key" and 2 each of "d1" and "d2"; no writer runs here to count them out.
  EXPECT_EQ(budget_->InTransit(), 7u);  // counted in, for the writer to count out
  EXPECT_FALSE(failed_.Fired());
}

// A transparent stream: each frame's alpha layer goes on with it, on a track that says alpha,
// counted into the budget with the colour bytes; a frame without its layer goes on without one.
TEST_F(DecodeCodedChunksTest, AlphaLayersGoOnWithTheirFrames) {
  // No config message comes first, so the track is completed from the first chunk alone, its alpha
  // flag included.
  Run({CoderChunk("key", 0, true, "ak"), CoderChunk("d1", 33'367, false),
       CoderChunk("d2", 66'734, false, "a2"), R"({"done":true})"});
  const std::vector<CodedFrame> frames = DrainFrames();
  tasks_->Wait();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_TRUE(frames[0].track->alpha);
  EXPECT_EQ(frames[0].chunk.alpha, "ak");
  EXPECT_FALSE(frames[1].chunk.alpha);
  EXPECT_EQ(frames[2].chunk.alpha, "a2");
  // "key" with "ak" is 5, "d1" alone 2, "d2" with "a2" 4.
  EXPECT_EQ(budget_->InTransit(), 11u);
  EXPECT_FALSE(failed_.Fired());
}

// A payload sequence with one refused entry, and the number of frames that must come out before
// it.
struct RefusedCase {
  const char* name;
  std::vector<std::string> payloads;
  std::size_t frames_before;
};

class DecodeCodedChunksRefusal : public DecodeCodedChunksTest,
                                 public testing::WithParamInterface<RefusedCase> {};

// A chunk no container could take ends the recording there: the frames before it go on, the
// failure is signalled, and nothing after it follows.
TEST_P(DecodeCodedChunksRefusal, EndsTheRecordingAtTheChunk) {
  Run(GetParam().payloads);
  EXPECT_EQ(DrainFrames().size(), GetParam().frames_before);
  tasks_->Wait();
  EXPECT_TRUE(failed_.Fired());
  EXPECT_TRUE(final_chunks_.Fired());
}

// In "Backwards", 1000 is taken and 999 refused; the chunk at 2000 would be in order again but
// must not follow. "NotAMessage" shows that an unreadable payload closes `failed_` too, not just a
// refused chunk.
INSTANTIATE_TEST_SUITE_P(
    Chunks, DecodeCodedChunksRefusal,
    testing::Values(
        RefusedCase{"FirstNotKey", {CoderChunk("d", 0, false), CoderChunk("k", 1, true)}, 0},
        RefusedCase{"Backwards",
                    {CoderChunk("k", 1000, true), CoderChunk("d", 999, false),
                     CoderChunk("e", 2000, false)},
                    1},
        RefusedCase{"Empty", {CoderChunk("k", 0, true), CoderChunk("", 10, false)}, 1},
        RefusedCase{"NotAMessage", {CoderChunk("k", 0, true), "{not json"}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// Both tasks against a page connection whose binding events a test sends.
class ChunkCollectionTest : public testing::Test {
 protected:
  // Subscribes before the tasks start, so that events a test emits after Start() have a
  // subscription to arrive on.
  void Start() {
    auto bindings = page_.Client.Runtime.BindingCalled(base::Context::Background());
    ASSERT_TRUE(bindings.has_value());
    startChunkCollection(stop_, std::move(*bindings), "sendWebMChunk", chunks_, final_chunks_,
                         tasks_);
  }
  void Emit(std::string_view payload, std::string_view name = "sendWebMChunk") {
    // The payload is itself JSON; serializing it as a string value escapes its quotes.
    boost::json::object params{{"name", name}, {"payload", payload}, {"executionContextId", 1}};
    conn_->Emit(boost::json::serialize(params));
  }

  std::shared_ptr<testutil::FakeConn> conn_ = std::make_shared<testutil::FakeConn>();
  // Built from `conn_`, so it must be declared after it.
  hvxclient::Holder page_{conn_};
  base::Signal stop_;
  base::Signal final_chunks_;
  // Holds a single chunk, so the decoder soon has to wait for the test to take one.
  std::shared_ptr<OutputQueue> chunks_ = std::make_shared<OutputQueue>(1);
  std::shared_ptr<base::WaitGroup> tasks_ = std::make_shared<base::WaitGroup>();
};

TEST_F(ChunkCollectionTest, TakesOnlyItsOwnBindingAndEndsAtDone) {
  Start();
  Emit(Message("a", false));
  Emit(Message("other", false), "otherBinding");
  Emit(Message("b", false));
  Emit(Message("c", true));
  EXPECT_EQ(DrainAll(*chunks_), (std::vector<std::string>{"a", "b", "c"}));
  // Select gives the index of the case that fired: 0 is the signal, 1 the five-second limit.
  EXPECT_EQ(base::Select(base::Fired(final_chunks_), base::Fired(base::After(5s))), 0);
  // The decoder ended at the done message, but the listener goes on until the stop signal or the
  // end of its subscription, so Wait() needs this first.
  stop_.Close();
  tasks_->Wait();
}

TEST_F(ChunkCollectionTest, StopEndsBothTasksWithChunksUntaken) {
  Start();
  Emit(Message("a", false));
  Emit(Message("b", false));  // the output queue holds one: the decoder waits to hand this on
  Emit(Message("c", false));
  stop_.Close();
  // Returning at all is the main check: nobody drains the output, so a decoder blocked on its push
  // must be released by the stop signal.
  tasks_->Wait();
  EXPECT_TRUE(final_chunks_.Fired());
}

}  // namespace
}  // namespace encoder
