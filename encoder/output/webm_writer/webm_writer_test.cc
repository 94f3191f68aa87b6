/*
 * Runs a recorded stream through WebMWriter into an output held in memory, then reads the result
 * back with libwebm's parser and compares it with the recording, frame by frame. The helpers form
 * that path: recorded() loads the input, write() pushes it in pieces and finishes it, and parse()
 * gathers what the parser's callbacks report into one Parsed. The parameterised tests repeat the
 * same checks live and finished, with and without a frame rate. The tests after them use fixed
 * options for positions, intermediate states, overflow, broken or truncated input and a failing
 * output. Much of the checking rests on the recording holding 110 frames, two of them key frames.
 */
#include "encoder/output/webm_writer/webm_writer.h"

#include <gtest/gtest.h>
#include <webm/buffer_reader.h>
#include <webm/callback.h>
#include <webm/webm_parser.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "encoder/output/webm_writer/ebml.h"
#include "encoder/output/webm_writer/ebml_reader.h"

namespace encoder {
namespace {

// Reads the whole recording as raw bytes. A file that cannot be opened gives an empty string
// rather than an error, so a wrong test data path shows up later, as a parse or a frame count that
// does not match.
std::string recorded() {
  std::ifstream in(QEL_WEBM_TESTDATA "/recorded_alpha.webm", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// An output in memory that can keep a copy of itself after every operation.
class MemoryOutput : public WebMOutput {
 public:
  base::Status Append(std::string_view bytes) override {
    bytes_.append(bytes);
    if (keep_states_) states_.push_back(bytes_);
    return base::Ok();
  }
  // Overwrites in place with exactly as many bytes as it is given, so the length and every other
  // offset stay as they were. A patch that reaches past the bytes appended so far is an error,
  // which catches a size or position patched in before the bytes it belongs to are out.
  base::Status Patch(uint64_t offset, std::string_view bytes) override {
    if (offset + bytes.size() > bytes_.size()) return base::Fail("patch past the end");
    bytes_.replace(offset, bytes.size(), bytes);
    ++patches_;
    if (keep_states_) states_.push_back(bytes_);
    return base::Ok();
  }
  std::string bytes_;
  int patches_ = 0;
  // Off by default because each operation then stores a full copy of the output, which grows
  // quickly when the input comes in many small pieces.
  bool keep_states_ = false;
  std::vector<std::string> states_;
};

// What libwebm's parser reads from a stream.
struct Parsed : webm::Callback {
  // The Begin callbacks push a Frame and the later callbacks fill in the last one, so the order in
  // which the parser calls them matters: block begin, frame bytes, then the end of the BlockGroup.
  struct Frame {
    int64_t time;  // cluster timestamp + block timestamp
    uint64_t cluster;
    bool key;
    std::string bytes;
    std::string addition;
    int64_t reference = 0;  // the ReferenceBlock's value, 0 for none
  };
  webm::Status status;
  uint64_t segment_size = 0;
  // Where the Segment's payload begins in the stream. SeekHead and Cues count their positions from
  // here, not from the start of the file, so cluster positions are stored the same way and can be
  // compared with them directly.
  uint64_t segment_data = 0;
  // Stays at -1 when Info has no Duration, which is how a live stream is told from a finished one.
  double duration = -1;
  std::vector<std::pair<uint32_t, uint64_t>> seeks;  // id, position
  std::vector<std::pair<uint64_t, uint64_t>> cues;   // time, cluster position
  std::vector<uint64_t> clusters;                    // positions in the segment
  std::vector<Frame> frames;
  int64_t cluster_time = 0;
  uint64_t cluster_at = 0;
  uint64_t colour_matrix = 0, colour_range = 0, colour_transfer = 0, colour_primaries = 0;
  std::optional<uint64_t> default_duration;

  // Records where the payload starts before any Cluster is seen; OnClusterBegin subtracts it. The
  // kRead action makes the parser go into the Segment instead of skipping it.
  webm::Status OnSegmentBegin(const webm::ElementMetadata& m, webm::Action* action) override {
    segment_size = m.size;
    segment_data = m.position + m.header_size;
    *action = webm::Action::kRead;
    return webm::Status(webm::Status::kOkCompleted);
  }
  webm::Status OnInfo(const webm::ElementMetadata&, const webm::Info& info) override {
    if (info.duration.is_present()) duration = info.duration.value();
    return webm::Status(webm::Status::kOkCompleted);
  }
  webm::Status OnSeek(const webm::ElementMetadata&, const webm::Seek& seek) override {
    seeks.emplace_back(static_cast<uint32_t>(seek.id.value()), seek.position.value());
    return webm::Status(webm::Status::kOkCompleted);
  }
  webm::Status OnCuePoint(const webm::ElementMetadata&, const webm::CuePoint& cue) override {
    cues.emplace_back(cue.time.value(),
                      cue.cue_track_positions.at(0).value().cluster_position.value());
    return webm::Status(webm::Status::kOkCompleted);
  }
  webm::Status OnTrackEntry(const webm::ElementMetadata&, const webm::TrackEntry& t) override {
    const auto& colour = t.video.value().colour.value();
    colour_matrix = static_cast<uint64_t>(colour.matrix_coefficients.value());
    colour_range = static_cast<uint64_t>(colour.range.value());
    colour_transfer = static_cast<uint64_t>(colour.transfer_characteristics.value());
    colour_primaries = static_cast<uint64_t>(colour.primaries.value());
    if (t.default_duration.is_present()) default_duration = t.default_duration.value();
    return webm::Status(webm::Status::kOkCompleted);
  }
  // Keeps the Cluster's time and position for the blocks that follow, whose own times are relative
  // to it. This works because the Timestamp comes before the blocks in the Cluster, so it is
  // already parsed when this is called.
  webm::Status OnClusterBegin(const webm::ElementMetadata& m, const webm::Cluster& cluster,
                              webm::Action* action) override {
    cluster_time = static_cast<int64_t>(cluster.timecode.value());
    cluster_at = m.position - segment_data;
    clusters.push_back(cluster_at);
    *action = webm::Action::kRead;
    return webm::Status(webm::Status::kOkCompleted);
  }
  webm::Status OnSimpleBlockBegin(const webm::ElementMetadata&, const webm::SimpleBlock& block,
                                  webm::Action* action) override {
    frames.push_back({cluster_time + block.timecode, cluster_at, block.is_key_frame, "", ""});
    *action = webm::Action::kRead;
    return webm::Status(webm::Status::kOkCompleted);
  }
  webm::Status OnBlockBegin(const webm::ElementMetadata&, const webm::Block& block,
                            webm::Action* action) override {
    // A Block inside a BlockGroup has no key frame flag of its own, so true only holds the place
    // until OnBlockGroupEnd has seen whether there are references.
    frames.push_back({cluster_time + block.timecode, cluster_at, true, "", ""});
    *action = webm::Action::kRead;
    return webm::Status(webm::Status::kOkCompleted);
  }
  webm::Status OnBlockGroupEnd(const webm::ElementMetadata&, const webm::BlockGroup& g) override {
    // A BlockGroup without a ReferenceBlock depends on no other frame, which makes it a key frame.
    // Only the first reference is kept, and with several BlockMore entries the last one's data
    // wins.
    frames.back().key = g.references.empty();
    if (!g.references.empty()) frames.back().reference = g.references[0].value();
    for (const auto& more : g.additions.value().block_mores) {
      const auto& data = more.value().data.value();
      frames.back().addition.assign(data.begin(), data.end());
    }
    return webm::Status(webm::Status::kOkCompleted);
  }
  webm::Status OnFrame(const webm::FrameMetadata&, webm::Reader* reader,
                       std::uint64_t* remaining) override {
    // Appends to the Frame that the block's Begin callback has just pushed; without one, back()
    // would have nothing to refer to.
    std::string& bytes = frames.back().bytes;
    while (*remaining > 0) {
      std::uint8_t buffer[4096];
      std::uint64_t got = 0;
      webm::Status s =
          reader->Read(std::min<std::uint64_t>(*remaining, sizeof buffer), buffer, &got);
      // A read may return fewer bytes than asked for, so what did arrive is counted before the
      // status is looked at. Returning early would otherwise lose those bytes and leave the
      // remaining count wrong.
      bytes.append(reinterpret_cast<char*>(buffer), got);
      *remaining -= got;
      if (!s.completed_ok()) return s;
    }
    return webm::Status(webm::Status::kOkCompleted);
  }
};

// Feeds the stream in one call. The status is kept rather than checked here, because some tests
// parse a stream that is cut short and still look at the frames found up to that point.
Parsed parse(const std::string& stream) {
  Parsed parsed;
  webm::BufferReader reader(std::vector<std::uint8_t>(stream.begin(), stream.end()));
  webm::WebmParser parser;
  parsed.status = parser.Feed(&parsed, &reader);
  return parsed;
}

// The whole Tracks element of a stream.
std::string tracksElement(const std::string& stream) {
  // Returns the first Tracks element, header included, as a copy that does not depend on the local
  // reader. An error or the end of the stream gives an empty string, so a comparison of two
  // results needs a check that one of them is not empty.
  ebml::Reader reader;
  reader.Append(stream);
  while (true) {
    auto item = reader.Next(true);
    if (!item || !*item) return "";
    if ((*item)->header.id == ebml::kTracks) return std::string((*item)->bytes);
  }
}

// Whether a ReferenceBlock value as the browser writes it (the other block's timestamp, unsigned
// in as few bytes as it takes; libwebm reads it signed) is `time`.
bool namesTime(int64_t reference, int64_t time) {
  // Tries each width from one to four bytes. Time 200 is written as the single byte 0xC8, which
  // reads as -56 when signed; at one byte, -56 + 256 gives 200 again and the match holds.
  for (int bytes = 1; bytes <= 4; ++bytes) {
    const int64_t unsigned_value =
        reference < 0 ? reference + (int64_t{1} << (8 * bytes)) : reference;
    // A negative reading means the top bit was set at that width, so the unsigned value must be at
    // least half the range. Without this, -200 would match time 56 at one byte (-200 + 256),
    // although one signed byte cannot hold -200.
    if (unsigned_value == time &&
        (reference >= 0 || unsigned_value >= (int64_t{1} << (8 * bytes - 1)))) {
      return true;
    }
  }
  return false;
}

// The cuts are offsets into the stream in ascending order; each Push gets the bytes from the
// previous cut up to the next, and the last one gets the rest. With no cuts the whole stream goes
// in at once. Pass an output as keep to look at its patches or states afterwards.
std::string write(const std::string& stream, WebMWriterOptions options,
                  const std::vector<std::size_t>& cuts = {}, MemoryOutput* keep = nullptr) {
  MemoryOutput local;
  MemoryOutput& out = keep ? *keep : local;
  WebMWriter writer(options, out);
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    EXPECT_TRUE(writer.Push(std::string_view(stream).substr(from, cut - from)));
    from = cut;
  }
  EXPECT_TRUE(writer.Push(std::string_view(stream).substr(from)));
  EXPECT_TRUE(writer.Finish());
  // Fails for input the writer gave up reading as WebM, so tests of broken streams drive a
  // WebMWriter themselves. The message is evaluated only when the check fails, so an empty
  // optional is not dereferenced.
  EXPECT_FALSE(writer.stream_error().has_value()) << writer.stream_error()->message();
  return out.bytes_;
}

struct Mode {
  // Becomes the suffix of the test's name, so it may hold only letters, digits and underscores.
  // The test of cut positions also compares it with "FileAt30", so renaming that mode changes how
  // many cuts are tried.
  const char* name;
  std::optional<double> frame_rate;
  bool finish;
};

class WebMWriterModes : public testing::TestWithParam<Mode> {};

INSTANTIATE_TEST_SUITE_P(All, WebMWriterModes,
                         testing::Values(Mode{"Live", std::nullopt, false},
                                         Mode{"LiveAt30", 30.0, false},
                                         Mode{"File", std::nullopt, true},
                                         Mode{"FileAt30", 30.0, true},
                                         // Frames 200 ms apart: references no longer fit a byte.
                                         Mode{"FileAt5", 5.0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(WebMWriterModes, KeepsEveryFrameItsAdditionsAndTheTracks) {
  const std::string input = recorded();
  const Parsed in = parse(input);
  ASSERT_TRUE(in.status.ok());
  ASSERT_EQ(in.frames.size(), 110u);
  const std::string output = write(input, {GetParam().frame_rate, GetParam().finish});
  const Parsed out = parse(output);
  ASSERT_TRUE(out.status.completed_ok()) << out.status.code;
  ASSERT_EQ(out.frames.size(), in.frames.size());
  int references = 0;
  for (std::size_t i = 0; i < in.frames.size(); ++i) {
    EXPECT_EQ(out.frames[i].bytes, in.frames[i].bytes) << i;
    EXPECT_EQ(out.frames[i].addition, in.frames[i].addition) << i;
    EXPECT_FALSE(out.frames[i].addition.empty()) << i;
    EXPECT_EQ(out.frames[i].key, in.frames[i].key) << i;
    if (GetParam().frame_rate) {
      // The recording's ticks are milliseconds, hence the 1000. At 30 frames per second the frames
      // land on 0, 33, 67 and 100: each is rounded from its own index, so rounding errors do not
      // add up.
      EXPECT_EQ(out.frames[i].time, std::llround(i * 1000.0 / *GetParam().frame_rate)) << i;
    } else {
      EXPECT_EQ(out.frames[i].time, in.frames[i].time) << i;
    }
    // A reference to the block before still points at it, counted from this block as Matroska
    // has it or as the block's own time as the browser writes it.
    if (i > 0 && in.frames[i].reference == in.frames[i - 1].time - in.frames[i].time) {
      // The distance is taken between the new times, so it changes with them: at 30 frames per
      // second frame 1 refers back by 0 - 33 = -33.
      EXPECT_EQ(out.frames[i].reference, out.frames[i - 1].time - out.frames[i].time) << i;
      ++references;
    } else if (i > 0 && namesTime(in.frames[i].reference, in.frames[i - 1].time)) {
      EXPECT_TRUE(namesTime(out.frames[i].reference, out.frames[i - 1].time))
          << i << ": " << out.frames[i].reference << " for " << out.frames[i - 1].time;
      ++references;
    }
  }
  // Guards the loop above, which would otherwise pass without checking anything if neither form of
  // reference were recognised.
  EXPECT_EQ(references, 108);  // every frame but the two key frames
  EXPECT_FALSE(tracksElement(input).empty());
  EXPECT_FALSE(in.default_duration.has_value());
  if (GetParam().frame_rate) {
    // The frame's length in nanoseconds, rounded as players compute the rate back from it.
    EXPECT_EQ(out.default_duration, std::llround(1e9 / *GetParam().frame_rate));
  } else {
    // Compared inside EXPECT_TRUE so that a failure does not print two binary elements.
    EXPECT_TRUE(tracksElement(output) == tracksElement(input));
  }
  // With a frame rate the video TrackEntry is rebuilt from its children, so these values show that
  // the nested colour description came through that as well.
  EXPECT_EQ(out.colour_matrix, 1u);
  EXPECT_EQ(out.colour_range, 2u);
  EXPECT_EQ(out.colour_transfer, 13u);
  EXPECT_EQ(out.colour_primaries, 1u);
  // Every key frame starts a Cluster.
  for (const auto& frame : out.frames) {
    if (frame.key) {
      // The two sides must agree: the first frame shares its own Cluster, and a later key frame
      // must not be in that first one. With only two key frames in the recording, this is enough
      // to show that they are in different Clusters.
      EXPECT_EQ(out.frames.front().cluster == frame.cluster, &frame == &out.frames.front());
    }
  }
}

// The single-push output is the reference. Single-byte pushes make the reader wait at every
// possible point, while the two-piece runs put one boundary at a time between larger chunks.
TEST_P(WebMWriterModes, GivesTheSameBytesWhereverTheInputIsCut) {
  const std::string input = recorded();
  const WebMWriterOptions options{GetParam().frame_rate, GetParam().finish};
  const std::string whole = write(input, options);
  std::vector<std::size_t> every_byte;
  for (std::size_t cut = 1; cut < input.size(); ++cut) every_byte.push_back(cut);
  EXPECT_EQ(write(input, options, every_byte), whole);
  // Two pieces, cut at every point (inside IDs, sizes, headers and blocks) in the mode that
  // changes the most, and at every 13th in the others, to keep sanitizer runs short.
  const std::size_t step = std::string_view(GetParam().name) == "FileAt30" ? 1 : 13;
  for (std::size_t cut = 1; cut < input.size(); cut += step) {
    ASSERT_EQ(write(input, options, {cut}), whole) << "cut at " << cut;
  }
}

TEST_P(WebMWriterModes, FinishesOnlyWhenAsked) {
  const Parsed out = parse(write(recorded(), {GetParam().frame_rate, GetParam().finish}));
  ASSERT_TRUE(out.status.completed_ok());
  if (!GetParam().finish) {
    EXPECT_EQ(out.segment_size, webm::kUnknownElementSize);
    // This is Parsed's initial value, so no Duration was read.
    EXPECT_EQ(out.duration, -1);
    EXPECT_TRUE(out.seeks.empty());
    EXPECT_TRUE(out.cues.empty());
    return;
  }
  EXPECT_NE(out.segment_size, webm::kUnknownElementSize);
  ASSERT_EQ(out.seeks.size(), 3u);
  EXPECT_EQ(out.seeks[0].first, ebml::kInfo);
  EXPECT_EQ(out.seeks[1].first, ebml::kTracks);
  EXPECT_EQ(out.seeks[2].first, ebml::kCues);
  // One cue per key frame, naming the Cluster that holds it.
  std::vector<std::pair<uint64_t, uint64_t>> keys;
  // Both the frame's cluster and a cue's position count from the start of the Segment's payload,
  // so the pairs can be compared as they are, in stream order.
  for (const auto& frame : out.frames) {
    if (frame.key) keys.emplace_back(frame.time, frame.cluster);
  }
  EXPECT_EQ(keys.size(), 2u);
  EXPECT_EQ(out.cues, keys);
  if (GetParam().frame_rate) {
    // The length covers the last frame too: 110 frames at 5 per second last 22000 ms, although the
    // last one starts at 21800.
    EXPECT_DOUBLE_EQ(out.duration, 110 * 1000.0 / *GetParam().frame_rate);
  } else {
    // Without a rate the last frame's length is unknown, so the mean gap stands in for it; 110
    // frames have 109 gaps between them.
    const double step = (out.frames.back().time - out.frames.front().time) / 109.0;
    EXPECT_DOUBLE_EQ(out.duration, out.frames.back().time + step);
  }
}

// The recording with its ReferenceBlocks counted from their own block, as Matroska has them (the
// browser writes the referenced block's timestamp; the recorder ends each BlockGroup with one).
std::string withRelativeReferences(const std::string& stream) {
  // The times come from a full parse beforehand, since the reader used below hands out elements
  // and not block times. Values are overwritten at their existing width, so no element changes
  // size and the sizes around them stay right.
  const Parsed parsed = parse(stream);
  std::string out = stream;
  ebml::Reader reader;
  reader.Append(stream);
  // The offset of the current item is the sum of the lengths of the items before it, so it must
  // advance for items of every kind. The frame index advances only on a BlockGroup and matches the
  // parsed frames only while the recording has no SimpleBlocks.
  std::size_t at = 0, frame = 0;
  while (true) {
    auto item = reader.Next(true);
    if (!item || !*item) break;
    const std::string_view bytes = (*item)->bytes;
    if ((*item)->kind == ebml::Item::kElement && (*item)->header.id == ebml::kBlockGroup) {
      const int64_t relative =
          frame > 0 ? parsed.frames[frame - 1].time - parsed.frames[frame].time : 0;
      const std::size_t end = at + bytes.size();
      if (frame > 0 && bytes.substr(bytes.size() - 3, 2) == "\xFB\x81") {
        // The group ends with the ID 0xFB, the size byte 0x81 and one byte of value. A distance of
        // -33 is stored as 0xDF.
        out[end - 1] = static_cast<char>(relative);
      } else if (frame > 0 && bytes.substr(bytes.size() - 4, 2) == "\xFB\x82") {
        // The two-byte form is big-endian and signed, so -33 becomes 0xFF 0xDF.
        out[end - 2] = static_cast<char>(relative >> 8);
        out[end - 1] = static_cast<char>(relative);
      }
      ++frame;
    }
    at += bytes.size();
  }
  return out;
}

TEST(WebMWriter, KeepsReferencesCountedFromTheirBlock) {
  const std::string input = withRelativeReferences(recorded());
  const Parsed in = parse(input);
  ASSERT_EQ(in.frames.size(), 110u);
  for (std::size_t i = 1; i < in.frames.size(); ++i) {
    if (!in.frames[i].key) {
      // Checks the rewritten input itself: a distance that did not fit the width it was written
      // in, or a reference that was not found, stops the test here.
      ASSERT_EQ(in.frames[i].reference, in.frames[i - 1].time - in.frames[i].time) << i;
    }
  }
  // At 30 frames per second the distances are -33 or -34 and fit one signed byte; at 5 they are
  // -200 and need two, so the element may have to grow.
  for (const double rate : {30.0, 5.0}) {
    const Parsed out = parse(write(input, {rate, true}));
    ASSERT_TRUE(out.status.completed_ok());
    ASSERT_EQ(out.frames.size(), 110u);
    for (std::size_t i = 1; i < out.frames.size(); ++i) {
      if (!out.frames[i].key) {
        EXPECT_EQ(out.frames[i].reference, out.frames[i - 1].time - out.frames[i].time) << i;
      }
      EXPECT_EQ(out.frames[i].bytes, in.frames[i].bytes) << i;
    }
  }
}

TEST(WebMWriter, SeekHeadAndSegmentSizePointAtTheElements) {
  const std::string output = write(recorded(), {30.0, true});
  const Parsed out = parse(output);
  // The patched size must reach exactly to the end of the output, which includes the Cues appended
  // last.
  EXPECT_EQ(out.segment_data + out.segment_size, output.size());
  for (const auto& [id, position] : out.seeks) {
    auto header = ebml::ReadHeader(std::string_view(output).substr(out.segment_data + position));
    // Both the result and the optional inside it must hold a value before the ID can be read.
    ASSERT_TRUE(header && *header);
    EXPECT_EQ((*header)->id, id);
  }
}

TEST(WebMWriter, EveryStateOfAFileOnTheWayIsAValidStream) {
  MemoryOutput out;
  out.keep_states_ = true;
  const std::string input = recorded();
  std::vector<std::size_t> cuts;
  // Pieces of 1000 bytes spread the output over many appends, so that there are states in the
  // middle of the stream to look at.
  for (std::size_t cut = 1000; cut < input.size(); cut += 1000) cuts.push_back(cut);
  write(input, {30.0, true}, cuts, &out);
  // Each Cluster's size, then Duration, the SeekHead and last the Segment's size.
  ASSERT_EQ(out.patches_, 2 + 3);
  ASSERT_GT(out.states_.size(), 10u);
  for (std::size_t i = 0; i < out.states_.size(); ++i) {
    const Parsed state = parse(out.states_[i]);
    EXPECT_TRUE(state.status.completed_ok()) << "state " << i << ": " << state.status.code;
    const bool last = i + 1 == out.states_.size();
    // The size is unknown in every state but the last, which shows that the Segment's size is the
    // final patch; were it set earlier, later appends would fall outside the Segment.
    EXPECT_EQ(state.segment_size == webm::kUnknownElementSize, !last) << i;
  }
}

TEST(WebMWriter, StartsAClusterWhereARelativeTimestampWouldOverflow) {
  // One frame every 50 s: no two blocks fit into one Cluster's 16-bit range of milliseconds.
  const Parsed out = parse(write(recorded(), {0.02, true}));
  ASSERT_TRUE(out.status.completed_ok());
  ASSERT_EQ(out.frames.size(), 110u);
  // The second frame is 50000 ticks after its Cluster's start, more than the 32767 a signed 16-bit
  // time can hold, so it opens a new one, and so does each frame after it.
  EXPECT_EQ(out.clusters.size(), 110u);
  EXPECT_EQ(out.frames.back().time, 109 * 50000);
}

TEST(WebMWriter, PassesOnWhatIsNotWebMUnchanged) {
  MemoryOutput out;
  WebMWriter writer({30.0, true}, out);
  // The first byte is not 0x1A, the first byte of an EBML header, so the writer switches to raw
  // before its reader gets anything. The later Push then takes the raw path at once.
  ASSERT_TRUE(writer.Push("not a video"));
  EXPECT_EQ(out.bytes_, "not a video");  // at once, not at the end
  ASSERT_TRUE(writer.Push(" at all"));
  ASSERT_TRUE(writer.Finish());
  EXPECT_EQ(out.bytes_, "not a video at all");
  // Finishing was asked for, but a raw stream has no Segment of the writer's to complete, so
  // Finish only flushes.
  EXPECT_EQ(out.patches_, 0);
}

TEST(WebMWriter, PassesOnTheRestOfABrokenStreamUnchanged) {
  const std::string input = recorded();
  // A byte that cannot begin an element where the first Cluster would begin.
  const std::string broken =
      input.substr(0, input.find("\x1F\x43\xB6\x75")) + std::string(1, '\0') + "garbage";
  MemoryOutput out;
  WebMWriter writer({std::nullopt, true}, out);
  // Push and Finish still succeed because their errors are the output's alone; the broken input
  // shows only in stream_error().
  ASSERT_TRUE(writer.Push(broken));
  ASSERT_TRUE(writer.Finish());
  ASSERT_TRUE(writer.stream_error().has_value());
  EXPECT_TRUE(out.bytes_.ends_with(std::string(1, '\0') + "garbage"));
}

// The last block cut short holds no whole frame, but its bytes are not dropped: a live stream ends
// with them as they came, a finished file holds them in a Void where they came and is still
// finished around them.
TEST(WebMWriter, ABlockCutShortAtTheEndIsKeptAsItCame) {
  const std::string input = recorded();
  // Removing three bytes leaves the last BlockGroup incomplete, so the reader still holds it when
  // Finish is called.
  const std::string cut = input.substr(0, input.size() - 3);
  for (const bool finish : {false, true}) {
    MemoryOutput out;
    // The live run keeps the recorded timestamps, so its output can be compared byte for byte with
    // that of the uncut input.
    const WebMWriterOptions options{finish ? std::optional(30.0) : std::nullopt, finish};
    WebMWriter writer(options, out);
    ASSERT_TRUE(writer.Push(cut));
    ASSERT_TRUE(writer.Finish());
    ASSERT_TRUE(writer.stream_error().has_value());
    // "the stream ends inside an element (N bytes)": the last N bytes of the input.
    const std::string& why = writer.stream_error()->message();
    const std::size_t open = why.rfind('(');
    ASSERT_NE(open, std::string::npos) << why;
    // std::stoul stops at the first character that is not a digit, so the text after the number
    // does no harm.
    const std::size_t tail_size = std::stoul(why.substr(open + 1));
    ASSERT_GT(tail_size, 0u);
    ASSERT_LT(tail_size, cut.size());
    const std::string tail = cut.substr(cut.size() - tail_size);
    const Parsed parsed = parse(out.bytes_);
    // A live stream ends with part of a block, for which the parser may already have reported a
    // frame, so 110 is accepted here as well as 109.
    EXPECT_EQ(parsed.frames.size() >= 109, true) << finish;
    if (finish) {
      EXPECT_TRUE(parsed.status.completed_ok()) << parsed.status.code;
      EXPECT_EQ(parsed.frames.size(), 109u);
      EXPECT_EQ(parsed.cues.size(), 2u);
      // The cut-off frame is not counted: 109 frames at 30 per second, about 3633.3 ms.
      EXPECT_DOUBLE_EQ(parsed.duration, 109 * 1000.0 / 30);
      std::string kept;
      ebml::AppendElement(kept, ebml::kVoid, tail);
      EXPECT_NE(out.bytes_.find(kept), std::string::npos) << "the cut-off bytes are in a Void";
    } else {
      // Everything written before, then the last block's bytes as they came.
      const std::string whole = write(input, options);
      // Holds because a live output has nothing after its last block, so cutting the input short
      // by three bytes shortens the output by the same three.
      EXPECT_TRUE(out.bytes_ == whole.substr(0, whole.size() - 3));
      EXPECT_TRUE(out.bytes_.ends_with(tail));
    }
  }
}

TEST(WebMWriter, AnEmptyStreamWritesNothing) {
  MemoryOutput out;
  WebMWriter writer({30.0, true}, out);
  // No Segment was seen, so Finish skips the Cues and patches although finishing was asked for,
  // and nothing reaches the output.
  ASSERT_TRUE(writer.Finish());
  EXPECT_EQ(out.bytes_, "");
}

// An output whose appends fail after the first.
class FailingOutput : public WebMOutput {
 public:
  base::Status Append(std::string_view) override {
    // The count is compared before it goes up, so the first call sees 0 and succeeds and later
    // ones fail.
    if (appends_++ > 0) return base::Fail("write: broken pipe");
    return base::Ok();
  }
  base::Status Patch(uint64_t, std::string_view) override {
    ++patches_;
    return base::Ok();
  }
  int appends_ = 0;
  int patches_ = 0;
};

TEST(WebMWriter, AFailedWriteIsReported) {
  const std::string input = recorded();
  FailingOutput out;
  WebMWriter writer({30.0, true}, out);
  // The first 4000 bytes must complete at least one element, because a Push that completes nothing
  // makes no Append. The one append that succeeds is used up here, and the next Push meets the
  // failure.
  ASSERT_TRUE(writer.Push(input.substr(0, 4000)));
  auto failed = writer.Push(input.substr(4000));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "write: broken pipe");
  // A Cluster's size is patched only after the bytes it counts have been appended, so the failed
  // append returns before any patch. The writer must not be used after an error, so Finish is not
  // called.
  EXPECT_EQ(out.patches_, 0);
}

}  // namespace
}  // namespace encoder
