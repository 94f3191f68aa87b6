/*
 * Joins recordings into a writer that works in memory, then reads the result back with libwebm's
 * parser, so that the output is judged by a reader independent of the code under test. One
 * recorded file serves as the source of the segments; the failure tests alter it, cut it short or
 * follow it with bytes that are not WebM. merge runs a sequence in which each step must succeed,
 * while the failure tests drive SegmentMerger step by step. count and the field finders work on
 * the raw EBML instead of the parsed result.
 */
#include "encoder/output/webm_writer/segment_merger.h"

#include <gtest/gtest.h>
#include <webm/buffer_reader.h>
#include <webm/callback.h>
#include <webm/webm_parser.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "encoder/output/webm_writer/ebml.h"
#include "encoder/output/webm_writer/ebml_reader.h"
#include "encoder/output/webm_writer/webm_writer.h"

namespace encoder {
namespace {

// The joiner feeding a writer, as a run pairs them: the parallel encoder's output task joins, the
// writer task writes.
class SegmentMerger {
 public:
  SegmentMerger(WebMWriterOptions options, WebMOutput& output) : writer_(options, output) {}

  void BeginSegment() { joiner_.BeginSegment(); }
  // The joiner fills out_ while the argument is evaluated, so forward finds the joined bytes
  // there.
  base::Status Push(std::string_view bytes) { return forward(joiner_.Push(bytes, out_)); }
  base::Status EndSegment() { return forward(joiner_.EndSegment(out_)); }
  base::Status Finish() { return writer_.Finish(); }

  uint64_t segments() const { return joiner_.segments(); }
  const std::optional<base::Error>& stream_error() const { return writer_.stream_error(); }

 private:
  base::Status forward(base::Status joined) {
    // The whole elements before a failure go out too: the video stays whole up to there.
    if (!out_.empty()) {
      auto pushed = writer_.Push(out_);
      // Cleared before the writer's status is looked at, so the same bytes are not sent twice. If
      // both fail, the writer's error is the one returned.
      out_.clear();
      QEL_RETURN_IF_ERROR(pushed);
    }
    return joined;
  }

  WebMWriter writer_;
  SegmentJoiner joiner_;
  std::string out_;
};

// 110 frames of 64x48 at 30 frames/s, key frames 0 and 100, BlockGroups with alpha (README).
constexpr int kSegmentFrames = 110;

std::string recorded() {
  std::ifstream in(QEL_WEBM_TESTDATA "/recorded_alpha.webm", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Keeps the output as one string. A patch replaces as many bytes as it brings, so the length and
// the offsets behind it do not change, and one that reaches past the end fails.
class MemoryOutput : public WebMOutput {
 public:
  base::Status Append(std::string_view bytes) override {
    bytes_.append(bytes);
    return base::Ok();
  }
  base::Status Patch(uint64_t offset, std::string_view bytes) override {
    if (offset + bytes.size() > bytes_.size()) return base::Fail("patch past the end");
    bytes_.replace(offset, bytes.size(), bytes);
    return base::Ok();
  }
  std::string bytes_;
};

// What libwebm's parser reads from the merged file.
struct Parsed : webm::Callback {
  webm::Status status;
  uint64_t segment_size = 0;
  uint64_t segment_data = 0;
  // Stays -1 when Info has no Duration, which is what the live cases expect.
  double duration = -1;
  std::vector<uint64_t> cue_times;
  std::vector<int64_t> times;
  // Parallel to times: both get one entry per block, in stream order.
  std::vector<bool> keys;
  std::vector<std::string> frames;
  int64_t cluster_time = 0;

  webm::Status OnSegmentBegin(const webm::ElementMetadata& m, webm::Action* action) override {
    segment_size = m.size;
    // The start of the Segment's first child. Added to segment_size, it must give the length of a
    // finished file.
    segment_data = m.position + m.header_size;
    *action = webm::Action::kRead;
    return webm::Status(webm::Status::kOkCompleted);
  }
  webm::Status OnInfo(const webm::ElementMetadata&, const webm::Info& info) override {
    if (info.duration.is_present()) duration = info.duration.value();
    return webm::Status(webm::Status::kOkCompleted);
  }
  webm::Status OnCuePoint(const webm::ElementMetadata&, const webm::CuePoint& cue) override {
    cue_times.push_back(cue.time.value());
    return webm::Status(webm::Status::kOkCompleted);
  }
  webm::Status OnClusterBegin(const webm::ElementMetadata&, const webm::Cluster& cluster,
                              webm::Action* action) override {
    // Blocks store their time relative to their Cluster, so this is kept for the ones that follow:
    // a Cluster at 3000 and a block at 33 give 3033.
    cluster_time = static_cast<int64_t>(cluster.timecode.value());
    *action = webm::Action::kRead;
    return webm::Status(webm::Status::kOkCompleted);
  }
  webm::Status OnBlockBegin(const webm::ElementMetadata&, const webm::Block& block,
                            webm::Action* action) override {
    times.push_back(cluster_time + block.timecode);
    // Provisional, since a Block does not say whether it is a key frame. OnBlockGroupEnd corrects
    // the entry once the group's references are known.
    keys.push_back(true);
    *action = webm::Action::kRead;
    return webm::Status(webm::Status::kOkCompleted);
  }
  webm::Status OnSimpleBlockBegin(const webm::ElementMetadata&, const webm::SimpleBlock& block,
                                  webm::Action* action) override {
    times.push_back(cluster_time + block.timecode);
    keys.push_back(block.is_key_frame);
    *action = webm::Action::kRead;
    return webm::Status(webm::Status::kOkCompleted);
  }
  webm::Status OnBlockGroupEnd(const webm::ElementMetadata&, const webm::BlockGroup& g) override {
    // The last entry belongs to this group's Block. A frame that refers to no other frame is a key
    // frame.
    keys.back() = g.references.empty();
    return webm::Status(webm::Status::kOkCompleted);
  }
  webm::Status OnFrame(const webm::FrameMetadata&, webm::Reader* reader,
                       std::uint64_t* remaining) override {
    std::string bytes;
    // A read may deliver less than was asked for, so the loop counts what arrived. If the reads
    // are filled, a frame of 10000 bytes takes three: 4096, 4096 and 1808.
    while (*remaining > 0) {
      std::uint8_t buffer[4096];
      std::uint64_t got = 0;
      webm::Status s =
          reader->Read(std::min<std::uint64_t>(*remaining, sizeof buffer), buffer, &got);
      // Stored before the status is checked, because a read that did not complete may still have
      // delivered bytes.
      bytes.append(reinterpret_cast<char*>(buffer), got);
      *remaining -= got;
      if (!s.completed_ok()) return s;
    }
    frames.push_back(std::move(bytes));
    return webm::Status(webm::Status::kOkCompleted);
  }
};

Parsed parse(const std::string& stream) {
  Parsed parsed;
  webm::BufferReader reader(std::vector<std::uint8_t>(stream.begin(), stream.end()));
  webm::WebmParser parser;
  parsed.status = parser.Feed(&parsed, &reader);
  return parsed;
}

// How often each top-level element (depth 0 and 1) occurs in a stream.
int count(const std::string& stream, uint32_t id) {
  ebml::Reader reader;
  reader.Append(stream);
  int n = 0;
  while (true) {
    auto item = reader.Next(true);
    // A malformed stream ends the count just as its end does, with what was found until then.
    if (!item || !*item) return n;
    // An element handed out in parts has an opening and a closing item; skipping the closing one
    // counts it once.
    if ((*item)->depth <= 1 && (*item)->kind != ebml::Item::kClose && (*item)->header.id == id) {
      ++n;
    }
  }
}

// Where the `id` element's payload starts inside the first Tracks element (in a TrackEntry or its
// Video), and its length; {0, 0} when there is none.
std::pair<std::size_t, std::size_t> fieldIn(const std::string& stream, std::size_t from,
                                            std::size_t end, uint32_t id) {
  while (from < end) {
    auto header = ebml::ReadHeader(std::string_view(stream).substr(from, end - from));
    // An element of unknown size ends the search too, since there is no telling where its next
    // sibling starts.
    if (!header || !*header || !(*header)->size) return {0, 0};
    const std::size_t data = from + (*header)->length();
    const std::size_t size = static_cast<std::size_t>(*(*header)->size);
    if ((*header)->id == id) return {data, size};
    if ((*header)->id == ebml::kTrackEntry || (*header)->id == 0xE0) {
      // The search goes depth first and returns the first match. A length of zero means not found,
      // so a field with an empty payload inside a nested element is passed over.
      if (auto found = fieldIn(stream, data, data + size, id); found.second > 0) return found;
    }
    from = data + size;
  }
  return {0, 0};
}

std::pair<std::size_t, std::size_t> fieldInTracks(const std::string& stream, uint32_t id) {
  // Found by the four bytes of the Tracks ID. The offsets returned count from the start of the
  // stream, so callers can change the bytes in place.
  const std::size_t tracks = stream.find("\x16\x54\xAE\x6B");
  auto header = ebml::ReadHeader(std::string_view(stream).substr(tracks));
  const std::size_t data = tracks + (*header)->length();
  return fieldIn(stream, data, data + static_cast<std::size_t>(*(*header)->size), id);
}

// Pushes each segment in pieces of the lengths in `cuts`, repeated (0: the segment whole).
std::string merge(const std::vector<std::string>& segments, bool finish,
                  const std::vector<std::size_t>& cuts = {}) {
  MemoryOutput out;
  SegmentMerger merger({.frame_rate = 30.0, .finish = finish}, out);
  for (const std::string& segment : segments) {
    merger.BeginSegment();
    std::size_t at = 0;
    for (std::size_t i = 0; at < segment.size(); ++i) {
      // The index starts again with each segment and wraps around the list: with cuts of 3, 1, 37,
      // 2 and 4093, the sixth piece is 3 bytes long again.
      const std::size_t length = cuts.empty() ? segment.size() : cuts[i % cuts.size()];
      // substr shortens the last piece to what is left of the segment.
      EXPECT_TRUE(merger.Push(std::string_view(segment).substr(at, length)));
      at += length;
    }
    EXPECT_TRUE(merger.EndSegment());
  }
  EXPECT_TRUE(merger.Finish());
  EXPECT_FALSE(merger.stream_error().has_value());
  return out.bytes_;
}

struct Case {
  const char* name;
  bool finish;
  std::vector<std::size_t> cuts;
};

// Runs the same checks for finished and live output and for several ways of cutting the input, as
// the result must not depend on where a chunk ends.
class SegmentMergerCases : public testing::TestWithParam<Case> {};

INSTANTIATE_TEST_SUITE_P(All, SegmentMergerCases,
                         testing::Values(Case{"FileWhole", true, {}}, Case{"LiveWhole", false, {}},
                                         Case{"FileByteByByte", true, {1}},
                                         Case{"LiveAwkward", false, {3, 1, 37, 2, 4093}},
                                         Case{"FileAwkward", true, {5, 4096, 1, 17}}),
                         [](const auto& info) { return std::string(info.param.name); });

// The same recording three times has to come out as one video of 330 frames, with a single head
// and evenly spaced times across the joins.
TEST_P(SegmentMergerCases, ThreeSegmentsPlayAsOneVideoAtTheFrameRate) {
  const std::string segment = recorded();
  const std::string merged = merge({segment, segment, segment}, GetParam().finish, GetParam().cuts);
  const Parsed parsed = parse(merged);
  const Parsed one = parse(segment);
  ASSERT_TRUE(parsed.status.completed_ok()) << parsed.status.code;
  ASSERT_EQ(one.frames.size(), static_cast<std::size_t>(kSegmentFrames));

  EXPECT_EQ(count(merged, ebml::kEBML), 1);
  EXPECT_EQ(count(merged, ebml::kSegment), 1);
  EXPECT_EQ(count(merged, ebml::kInfo), 1);
  EXPECT_EQ(count(merged, ebml::kTracks), 1);
  ASSERT_EQ(parsed.times.size(), static_cast<std::size_t>(3 * kSegmentFrames));
  for (std::size_t i = 0; i < parsed.times.size(); ++i) {
    // The time follows from the frame's index in the whole video, not from rounded steps added up:
    // frames 1 and 2 are at 33 and 67, and frame 110, the first of the second segment, is at 3667.
    ASSERT_EQ(parsed.times[i], std::llround(static_cast<double>(i) * 1000.0 / 30.0)) << i;
    // Each segment's frames, bytes unchanged, in segment order; its key frames where they were.
    ASSERT_EQ(parsed.frames[i], one.frames[i % kSegmentFrames]) << i;
    ASSERT_EQ(parsed.keys[i], one.keys[i % kSegmentFrames]) << i;
  }
  // Playback can start at a join because the first frame of a later segment is a key frame.
  EXPECT_TRUE(parsed.keys[kSegmentFrames]);
  EXPECT_TRUE(parsed.keys[2 * kSegmentFrames]);

  if (GetParam().finish) {
    EXPECT_EQ(parsed.segment_data + parsed.segment_size, merged.size());
    // 330 frames at 30 per second last 11000 ms. This includes the last frame's own length, as
    // that frame starts at 10967.
    EXPECT_DOUBLE_EQ(parsed.duration, 3 * kSegmentFrames * 1000.0 / 30.0);
    // A cue at every key frame of every segment.
    std::vector<uint64_t> key_times;
    for (std::size_t i = 0; i < parsed.times.size(); ++i) {
      if (one.keys[i % kSegmentFrames]) key_times.push_back(static_cast<uint64_t>(parsed.times[i]));
    }
    // Key frames 0 and 100 of three segments make six, which also shows that the expected list is
    // not empty.
    EXPECT_EQ(key_times.size(), 6u);
    EXPECT_EQ(parsed.cue_times, key_times);
    EXPECT_EQ(count(merged, ebml::kCues), 1);
  } else {
    EXPECT_EQ(parsed.duration, -1);
    EXPECT_EQ(count(merged, ebml::kCues), 0);
  }
}

TEST(SegmentMerger, ALaterSegmentsOwnTrackUIDIsAccepted) {
  const std::string first = recorded();
  std::string second = first;
  const auto [at, length] = fieldInTracks(second, 0x73C5);
  ASSERT_GT(length, 0u);
  // XOR with a nonzero value is sure to change the byte, and the field's length stays the same, so
  // the sizes of the enclosing elements remain right.
  second[at + length - 1] = static_cast<char>(second[at + length - 1] ^ 0x5A);
  const Parsed parsed = parse(merge({first, second}, true));
  EXPECT_EQ(parsed.times.size(), static_cast<std::size_t>(2 * kSegmentFrames));
}

struct Mismatch {
  const char* name;
  uint32_t id;
};

// Each case changes one field that has to agree between segments.
class SegmentMergerMismatch : public testing::TestWithParam<Mismatch> {};

INSTANTIATE_TEST_SUITE_P(All, SegmentMergerMismatch,
                         testing::Values(Mismatch{"Codec", ebml::kCodecID}, Mismatch{"Width", 0xB0},
                                         Mismatch{"Height", 0xBA}),
                         [](const auto& info) { return std::string(info.param.name); });

// A segment whose Tracks describe another video fails alone: the file ends, finished, after the
// segments before it.
TEST_P(SegmentMergerMismatch, FailsThatSegmentAndKeepsTheOnesBefore) {
  const std::string first = recorded();
  std::string other = first;
  const auto [at, length] = fieldInTracks(other, GetParam().id);
  ASSERT_GT(length, 0u);
  // Changes the field's value but not its length, so the recording is still well-formed EBML and
  // it is the comparison of the Tracks that must reject it.
  other[at + length - 1] = static_cast<char>(other[at + length - 1] ^ 0x01);

  MemoryOutput out;
  SegmentMerger merger({.frame_rate = 30.0, .finish = true}, out);
  for (const std::string* segment : {&first, &first}) {
    merger.BeginSegment();
    ASSERT_TRUE(merger.Push(*segment));
    ASSERT_TRUE(merger.EndSegment());
  }
  merger.BeginSegment();
  // Cut inside the Tracks, so the mismatch shows on a later Push.
  const std::size_t cut = at - 3;
  // This succeeds because the Tracks element is still incomplete and has not been compared.
  ASSERT_TRUE(merger.Push(std::string_view(other).substr(0, cut)));
  const auto pushed = merger.Push(std::string_view(other).substr(cut));
  ASSERT_FALSE(pushed);
  // Segments are numbered from zero, so the third one is segment 2.
  EXPECT_EQ(pushed.error().message(), "segment 2: its Tracks differ from the first segment's");
  // The joiner stays failed, so the segment cannot be ended and does not count in segments().
  EXPECT_FALSE(merger.EndSegment());
  EXPECT_EQ(merger.segments(), 2u);
  // Finish goes straight to the writer, which the joiner's failure does not affect.
  ASSERT_TRUE(merger.Finish());

  const Parsed parsed = parse(out.bytes_);
  ASSERT_TRUE(parsed.status.completed_ok());
  EXPECT_EQ(parsed.times.size(), static_cast<std::size_t>(2 * kSegmentFrames));
  // 220 frames at 30 per second, about 7333.33 ms: the rejected segment adds nothing.
  EXPECT_DOUBLE_EQ(parsed.duration, 2 * kSegmentFrames * 1000.0 / 30.0);
  EXPECT_EQ(parsed.segment_data + parsed.segment_size, out.bytes_.size());
}

TEST(SegmentMerger, ASegmentCutShortKeepsItsWholeFramesAndEndsTheMerge) {
  const std::string segment = recorded();
  MemoryOutput out;
  SegmentMerger merger({.frame_rate = 30.0, .finish = true}, out);
  merger.BeginSegment();
  ASSERT_TRUE(merger.Push(segment));
  ASSERT_TRUE(merger.EndSegment());
  merger.BeginSegment();
  // Push takes the cut recording without an error, since the missing bytes could still arrive.
  // EndSegment is what finds the element incomplete.
  ASSERT_TRUE(merger.Push(std::string_view(segment).substr(0, segment.size() - 5)));
  EXPECT_FALSE(merger.EndSegment());
  ASSERT_TRUE(merger.Finish());
  const Parsed parsed = parse(out.bytes_);
  ASSERT_TRUE(parsed.status.completed_ok());
  // The cut costs the one frame it falls in: 110 and 109 make 219.
  EXPECT_EQ(parsed.times.size(), static_cast<std::size_t>(2 * kSegmentFrames - 1));
}

TEST(SegmentMerger, NotWebMFailsTheSegment) {
  MemoryOutput out;
  SegmentMerger merger({.frame_rate = 30.0, .finish = false}, out);
  merger.BeginSegment();
  ASSERT_TRUE(merger.Push(recorded()));
  ASSERT_TRUE(merger.EndSegment());
  merger.BeginSegment();
  // An element ID cannot start with a zero byte, so this fails at once and not at the segment's
  // end.
  EXPECT_FALSE(merger.Push(std::string(64, '\0')));
}

}  // namespace
}  // namespace encoder
