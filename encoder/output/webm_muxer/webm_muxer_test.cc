#include "encoder/output/webm_muxer/webm_muxer.h"

#include <gtest/gtest.h>
#include <webm/buffer_reader.h>
#include <webm/callback.h>
#include <webm/webm_parser.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "encoder/output/av1/av1_config.h"
#include "encoder/output/track/video_track.h"
#include "encoder/output/webm_muxer/recorded_chunks.h"
#include "encoder/output/webm_muxer/webm_reading.h"
#include "encoder/output/webm_writer/segment_merger.h"

namespace encoder {
namespace {

using testing_support::LoadRecorded;
using testing_support::MuxAndWrite;
using testing_support::ReadWebM;
using testing_support::Recorded;

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[static_cast<uint8_t>(c) >> 4]);
    out.push_back(kDigits[static_cast<uint8_t>(c) & 15]);
  }
  return out;
}

// What libwebm's parser, an implementation independent of ours, reads from a stream.
struct Parsed : webm::Callback {
  struct Frame {
    int64_t time;
    std::size_t cluster;
    bool key;
    std::string bytes;
  };
  webm::Status status;
  std::string doc_type;
  uint64_t doc_type_version = 0, doc_type_read_version = 0, timestamp_scale = 0;
  double duration = -1;
  std::string muxing_app, writing_app, codec_id, codec_name, codec_private;
  uint64_t track_number = 0, track_uid = 0, width = 0, height = 0;
  uint64_t matrix = 0, range = 0, transfer = 0, primaries = 0, alpha_mode = 0;
  std::vector<int64_t> clusters;  // their timestamps
  std::vector<uint64_t> cues;     // their times
  std::vector<Frame> frames;

  webm::Status OnEbml(const webm::ElementMetadata&, const webm::Ebml& ebml) override {
    doc_type = ebml.doc_type.value();
    doc_type_version = ebml.doc_type_version.value();
    doc_type_read_version = ebml.doc_type_read_version.value();
    return ok();
  }
  webm::Status OnInfo(const webm::ElementMetadata&, const webm::Info& info) override {
    timestamp_scale = info.timecode_scale.value();
    if (info.duration.is_present()) duration = info.duration.value();
    muxing_app = info.muxing_app.value();
    writing_app = info.writing_app.value();
    return ok();
  }
  webm::Status OnTrackEntry(const webm::ElementMetadata&, const webm::TrackEntry& t) override {
    track_number = t.track_number.value();
    track_uid = t.track_uid.value();
    codec_id = t.codec_id.value();
    codec_name = t.codec_name.value();
    codec_private.assign(t.codec_private.value().begin(), t.codec_private.value().end());
    const webm::Video& video = t.video.value();
    width = video.pixel_width.value();
    height = video.pixel_height.value();
    alpha_mode = video.alpha_mode.value();
    const webm::Colour& colour = video.colour.value();
    matrix = static_cast<uint64_t>(colour.matrix_coefficients.value());
    range = static_cast<uint64_t>(colour.range.value());
    transfer = static_cast<uint64_t>(colour.transfer_characteristics.value());
    primaries = static_cast<uint64_t>(colour.primaries.value());
    return ok();
  }
  webm::Status OnCuePoint(const webm::ElementMetadata&, const webm::CuePoint& cue) override {
    cues.push_back(cue.time.value());
    return ok();
  }
  webm::Status OnClusterBegin(const webm::ElementMetadata&, const webm::Cluster& cluster,
                              webm::Action* action) override {
    clusters.push_back(static_cast<int64_t>(cluster.timecode.value()));
    *action = webm::Action::kRead;
    return ok();
  }
  webm::Status OnSimpleBlockBegin(const webm::ElementMetadata&, const webm::SimpleBlock& block,
                                  webm::Action* action) override {
    frames.push_back(
        {clusters.back() + block.timecode, clusters.size() - 1, block.is_key_frame, ""});
    *action = webm::Action::kRead;
    return ok();
  }
  // A BlockGroup's frame: a key frame unless it has a ReferenceBlock.
  webm::Status OnBlockBegin(const webm::ElementMetadata&, const webm::Block& block,
                            webm::Action* action) override {
    frames.push_back({clusters.back() + block.timecode, clusters.size() - 1, false, ""});
    *action = webm::Action::kRead;
    return ok();
  }
  webm::Status OnBlockGroupEnd(const webm::ElementMetadata&,
                               const webm::BlockGroup& group) override {
    frames.back().key = group.references.empty();
    return ok();
  }
  webm::Status OnFrame(const webm::FrameMetadata&, webm::Reader* reader,
                       std::uint64_t* remaining) override {
    std::string& bytes = frames.back().bytes;
    while (*remaining > 0) {
      std::uint8_t buffer[4096];
      std::uint64_t got = 0;
      webm::Status s =
          reader->Read(std::min<std::uint64_t>(*remaining, sizeof buffer), buffer, &got);
      bytes.append(reinterpret_cast<char*>(buffer), got);
      *remaining -= got;
      if (!s.completed_ok()) return s;
    }
    return ok();
  }
  static webm::Status ok() { return webm::Status(webm::Status::kOkCompleted); }
};

Parsed parse(const std::string& stream) {
  Parsed parsed;
  webm::BufferReader reader(std::vector<std::uint8_t>(stream.begin(), stream.end()));
  webm::WebmParser parser;
  parsed.status = parser.Feed(&parsed, &reader);
  return parsed;
}

// What every stream of ours says before its track's own fields: WebM 4 (read as 2), milliseconds,
// our name, track 1.
void ExpectOurHeader(const Parsed& p) {
  EXPECT_EQ(p.doc_type, "webm");
  EXPECT_EQ(p.doc_type_version, 4u);
  EXPECT_EQ(p.doc_type_read_version, 2u);
  EXPECT_EQ(p.timestamp_scale, 1'000'000u);
  EXPECT_EQ(p.muxing_app, "qel_encoder");
  EXPECT_EQ(p.writing_app, "qel_encoder");
  EXPECT_EQ(p.track_number, 1u);
}

// A track with the fields these tests set (VideoTrack's strings have no default member
// initializer, so designated initializers would leave the compiler warning).
VideoTrack track(Codec codec = Codec::kVP9, int64_t width = 8, int64_t height = 8,
                 std::string description = "") {
  VideoTrack t;
  t.codec = codec;
  t.width = width;
  t.height = height;
  t.description = std::move(description);
  return t;
}

EncodedChunk chunk(std::string data, int64_t us, bool key) {
  return EncodedChunk{.data = std::move(data), .timestamp_us = us, .key = key};
}

EncodedChunk withAlpha(std::string data, int64_t us, bool key, std::string alpha) {
  EncodedChunk c = chunk(std::move(data), us, key);
  c.alpha = std::move(alpha);
  return c;
}

// Read back by an independent parser: the header is a WebM of one video track as given.
TEST(WebMMuxerBytes, HeaderReadsBackAsTheTrack) {
  VideoTrack vp9 = track(Codec::kVP9, 160, 120);
  vp9.codec_string = "vp09.00.10.08";
  vp9.colour = {.matrix = 1, .full_range = 1, .transfer = 13, .primaries = 1};
  const Parsed p = parse(WebMMuxer(vp9).Header());
  ASSERT_TRUE(p.status.ok()) << p.status.code;
  ExpectOurHeader(p);
  EXPECT_EQ(p.track_uid, 1u);
  EXPECT_EQ(p.codec_id, "V_VP9");
  EXPECT_EQ(p.codec_name, "vp09.00.10.08");
  EXPECT_EQ(p.width, 160u);
  EXPECT_EQ(p.height, 120u);
  // Matroska's Range: 2 is full.
  EXPECT_EQ(std::vector<uint64_t>({p.matrix, p.range, p.transfer, p.primaries}),
            std::vector<uint64_t>({1, 2, 13, 1}));
}

TEST(WebMMuxerBytes, CodecPrivateOnlyForAv1) {
  const std::string av1c = "\x81\x00\x0C\x00";
  const Parsed av1 = parse(WebMMuxer(track(Codec::kAV1, 8, 8, av1c)).Header());
  EXPECT_EQ(av1.codec_id, "V_AV1");
  EXPECT_EQ(av1.codec_private, av1c);
  const Parsed vp8 = parse(WebMMuxer(track(Codec::kVP8, 8, 8, av1c)).Header());
  EXPECT_EQ(vp8.codec_id, "V_VP8");
  EXPECT_EQ(vp8.codec_private, "");
}

// Read back by an independent parser: a Cluster at each key frame, blocks at their times rounded
// to the millisecond (halves up), the key flags and the bytes as given.
TEST(WebMMuxerBytes, ClustersAndBlocksReadBack) {
  WebMMuxer muxer(track());
  std::string stream = muxer.Header();
  for (const EncodedChunk& c : {chunk("ab", 0, true), chunk("c", 33'333, false),
                                chunk("d", 66'500, false), chunk("e", 100'000, true)}) {
    auto block = muxer.Add(c);
    ASSERT_TRUE(block) << block.error().message();
    stream += *block;
  }
  const Parsed p = parse(stream);
  ASSERT_TRUE(p.status.ok()) << p.status.code;
  EXPECT_EQ(p.clusters, (std::vector<int64_t>{0, 100}));
  ASSERT_EQ(p.frames.size(), 4u);
  const int64_t times[] = {0, 33, 67, 100};
  const bool keys[] = {true, false, false, true};
  const char* bytes[] = {"ab", "c", "d", "e"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(p.frames[i].time, times[i]) << i;
    EXPECT_EQ(p.frames[i].key, keys[i]) << i;
    EXPECT_EQ(p.frames[i].bytes, bytes[i]) << i;
    EXPECT_EQ(p.frames[i].cluster, i < 3 ? 0u : 1u) << i;
  }
}

// A track with alpha says so twice: MaxBlockAdditionID 1 in its TrackEntry, AlphaMode 1 in its
// Video; one without has neither (the Header test's exact bytes).
TEST(WebMMuxerBytes, AlphaTrackAnnouncesItsLayer) {
  VideoTrack vp9 = track(Codec::kVP9, 160, 120);
  vp9.alpha = true;
  const std::string header = hex(WebMMuxer(vp9).Header());
  EXPECT_NE(header.find("9C 81 00 86 85 " + hex("V_VP9") + " 55 EE 81 01 E0"), std::string::npos)
      << header;
  EXPECT_NE(header.find("B0 81 A0 BA 81 78 53 C0 81 01 55 B0"), std::string::npos) << header;
  const Parsed parsed = parse(WebMMuxer(vp9).Header());
  EXPECT_EQ(parsed.alpha_mode, 1u);
  EXPECT_EQ(parse(WebMMuxer(track(Codec::kVP9, 160, 120)).Header()).alpha_mode, 0u);
}

TEST(WebMMuxerBytes, AlphaLayersInBlockGroups) {
  VideoTrack vp9 = track();
  vp9.alpha = true;
  WebMMuxer muxer(vp9);
  // A key frame: a BlockGroup of the Block (no flags: a Block has no key flag) and
  // BlockAdditions, whose BlockMore holds BlockAddID 1 and the layer; no ReferenceBlock.
  EXPECT_EQ(hex(*muxer.Add(withAlpha("ab", 0, true, "A"))),
            "1F 43 B6 75 01 FF FF FF FF FF FF FF E7 81 00 A0 93 A1 86 81 00 00 00 61 62 75 A1 88 "
            "A6 86 EE 81 01 A5 81 41");
  // A delta frame at 33 ms refers to the frame before by its time relative to this one: -33.
  EXPECT_EQ(hex(*muxer.Add(withAlpha("c", 33'333, false, "B"))),
            "A0 95 A1 85 81 00 21 00 63 75 A1 88 A6 86 EE 81 01 A5 81 42 FB 81 DF");
  // A frame without a layer stays a SimpleBlock.
  EXPECT_EQ(hex(*muxer.Add(chunk("d", 66'500, false))), "A3 85 81 00 43 00 64");
}

TEST(WebMMuxerErrors, AlphaLayersItCannotCarry) {
  WebMMuxer opaque(track());
  auto on_opaque = opaque.Add(withAlpha("k", 0, true, "A"));
  ASSERT_FALSE(on_opaque);
  EXPECT_EQ(on_opaque.error().message(), "an alpha layer on a track without alpha");

  VideoTrack vp9 = track();
  vp9.alpha = true;
  WebMMuxer transparent(vp9);
  auto empty = transparent.Add(withAlpha("k", 0, true, ""));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "an empty alpha layer");
  // Nothing was taken: the stream may still start.
  EXPECT_TRUE(opaque.Add(chunk("k", 0, true)));
  EXPECT_TRUE(transparent.Add(withAlpha("k", 0, true, "A")));

  // The first chunk's layer gives the track its alpha, for VP8 and VP9 only: players read no
  // other codec's layer from BlockAdditions.
  EXPECT_TRUE(CompleteTrack(track(Codec::kVP8), withAlpha("k", 0, true, "A"))->alpha);
  EXPECT_FALSE(CompleteTrack(track(Codec::kVP8), chunk("k", 0, true))->alpha);
  for (Codec codec : {Codec::kAV1, Codec::kH264}) {
    auto refused =
        CompleteTrack(track(codec, 8, 8, "record"), withAlpha("k", 0, true, "A"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "an alpha layer on a codec other than VP8 or VP9");
  }
}

TEST(WebMMuxerBytes, Av1BlocksWithoutTemporalDelimiters) {
  WebMMuxer muxer(track(Codec::kAV1));
  // A temporal delimiter (12 00), then a padding OBU of one byte (7A 01 FF).
  const std::string out = *muxer.Add(chunk(std::string("\x12\x00\x7A\x01\xFF", 5), 0, true));
  EXPECT_EQ(hex(out.substr(out.size() - 9)), "A3 87 81 00 00 80 7A 01 FF");
}

TEST(WebMMuxerErrors, FirstChunkMustBeKey) {
  WebMMuxer muxer(track());
  auto out = muxer.Add(chunk("x", 0, false));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "the first chunk is not a key frame");
  // Nothing was taken: a key frame may still start the stream.
  EXPECT_TRUE(muxer.Add(chunk("x", 0, true)));
}

TEST(WebMMuxerErrors, RefusedChunksLeaveTheStreamAsItWas) {
  WebMMuxer muxer(track());
  ASSERT_TRUE(muxer.Add(chunk("k", 1'000'000, true)));
  auto backwards = muxer.Add(chunk("x", 999'999, false));
  ASSERT_FALSE(backwards);
  EXPECT_EQ(backwards.error().message(), "a chunk earlier than the one before it");
  auto empty = muxer.Add(chunk("", 1'100'000, false));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "an empty chunk");
  // The same time as the last is not backwards; the block continues the open Cluster.
  EXPECT_EQ(hex(*muxer.Add(chunk("y", 1'000'000, false))), "A3 85 81 00 00 00 79");
  EXPECT_EQ(hex(*muxer.Add(chunk("z", 1'040'000, false))), "A3 85 81 00 28 00 7A");
}

TEST(WebMMuxerTrack, CompleteTrackFillsOnlyAMissingAv1Record) {
  const EncodedChunk key = LoadRecorded("av1").chunks.at(0);
  auto av1 = CompleteTrack(track(Codec::kAV1, 160, 120), key);
  ASSERT_TRUE(av1) << av1.error().message();
  EXPECT_EQ(hex(av1->description.substr(0, 4)), "81 00 0C 00");
  // A record the coder gave is kept; VP9 and VP8 need none.
  EXPECT_EQ(CompleteTrack(track(Codec::kAV1, 160, 120, "given"), key)->description, "given");
  EXPECT_EQ(CompleteTrack(track(Codec::kVP9, 160, 120), key)->description, "");
}

TEST(WebMMuxerTrack, CompleteTrackRefuses) {
  auto no_size = CompleteTrack(track(Codec::kVP9, 0, 120), chunk("k", 0, true));
  ASSERT_FALSE(no_size);
  EXPECT_EQ(no_size.error().message(), "a video track without a size");
  // A VP9 frame is no AV1 temporal unit.
  const EncodedChunk vp9 = LoadRecorded("vp9").chunks.at(0);
  auto not_av1 = CompleteTrack(track(Codec::kAV1, 160, 120), vp9);
  ASSERT_FALSE(not_av1);
  EXPECT_TRUE(not_av1.error().message().starts_with("AV1 configuration: "))
      << not_av1.error().message();
}

TEST(WebMMuxerErrors, NegativeTimestamp) {
  WebMMuxer muxer(track());
  auto out = muxer.Add(chunk("x", -1, true));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "a chunk before the start of the stream");
}

// Without a key frame for longer than a 16-bit relative timestamp reaches, a Cluster starts
// anyway: 32767 ms after the Cluster's start still fits, 32768 does not.
TEST(WebMMuxerClusters, CutBeforeTheRelativeTimestampOverflows) {
  const std::vector<EncodedChunk> chunks = {
      chunk("k", 0, true), chunk("a", 32'767'000, false), chunk("b", 32'768'000, false),
      chunk("c", 65'535'000, false), chunk("d", 65'536'000, false)};
  WebMMuxer muxer(track());
  std::string stream = muxer.Header();
  for (const auto& c : chunks) stream += *muxer.Add(c);
  EXPECT_EQ(hex(stream.substr(stream.size() - 7)), "A3 85 81 00 00 00 64");  // d at +0

  const Parsed direct = parse(stream);
  EXPECT_TRUE(direct.status.completed_ok());
  EXPECT_EQ(direct.clusters, (std::vector<int64_t>{0, 32'768, 65'536}));
  std::vector<int64_t> times;
  for (const auto& f : direct.frames) times.push_back(f.time);
  EXPECT_EQ(times, (std::vector<int64_t>{0, 32'767, 32'768, 65'535, 65'536}));

  // The writer keeps the times and Clusters, and one Cue: there is one key frame.
  const Parsed finished =
      parse(MuxAndWrite(Recorded{track(), chunks}, {.frame_rate = std::nullopt, .finish = true}));
  EXPECT_TRUE(finished.status.completed_ok());
  EXPECT_EQ(finished.clusters, direct.clusters);
  EXPECT_EQ(finished.cues, (std::vector<uint64_t>{0}));
  EXPECT_GT(finished.duration, 65'536);
}

// The writer sends each frame on as soon as the muxer gives it, in every mode: a live reader
// sees frame i before frame i + 1 is coded.
TEST(WebMMuxerThroughWriter, EachFrameGoesOutAsItIsAdded) {
  const Recorded recorded = LoadRecorded("vp9");
  for (const WebMWriterOptions options :
       {WebMWriterOptions{.frame_rate = std::nullopt, .finish = false},
        WebMWriterOptions{.frame_rate = 30.0, .finish = true}}) {
    testing_support::MemoryOutput out;
    WebMWriter writer(options, out);
    WebMMuxer muxer(*CompleteTrack(recorded.track, recorded.chunks[0]));
    ASSERT_TRUE(writer.Push(muxer.Header()));
    for (const EncodedChunk& c : recorded.chunks) {
      ASSERT_TRUE(writer.Push(*muxer.Add(c)));
      EXPECT_TRUE(out.bytes.ends_with(c.data)) << options.finish;
    }
    ASSERT_TRUE(writer.Finish());
  }
}

struct Case {
  const char* fixture;
  const char* codec_id;
  const char* mode;
  std::optional<double> frame_rate;
  bool finish;
};

std::string caseName(const testing::TestParamInfo<Case>& info) {
  std::string name = std::string(info.param.fixture) + "_" + info.param.mode;
  for (char& c : name) {
    if (c == '-') c = '_';
  }
  return name;
}

std::vector<Case> allCases() {
  std::vector<Case> cases;
  for (auto [fixture, codec_id] : {std::pair{"vp9", "V_VP9"}, {"vp8", "V_VP8"}, {"av1", "V_AV1"}}) {
    cases.push_back({fixture, codec_id, "Live", std::nullopt, false});
    cases.push_back({fixture, codec_id, "LiveAt25", 25.0, false});
    cases.push_back({fixture, codec_id, "Finished", std::nullopt, true});
    cases.push_back({fixture, codec_id, "FinishedAt25", 25.0, true});
  }
  return cases;
}

// The browser's recorded chunks, muxed and passed through the WebM writer in each of its modes,
// read back by libwebm: every frame's bytes, time and key flag, a Cluster at each key frame, the
// track as described, and on a finished file a Cue per key frame and the Duration.
class RecordedThroughWriter : public testing::TestWithParam<Case> {};

INSTANTIATE_TEST_SUITE_P(All, RecordedThroughWriter, testing::ValuesIn(allCases()), caseName);

TEST_P(RecordedThroughWriter, ParsesBackFrameForFrame) {
  const Case& c = GetParam();
  const Recorded recorded = LoadRecorded(c.fixture);
  ASSERT_EQ(recorded.chunks.size(), 12u);
  const Parsed parsed =
      parse(MuxAndWrite(recorded, {.frame_rate = c.frame_rate, .finish = c.finish}));
  ASSERT_TRUE(parsed.status.completed_ok()) << parsed.status.code;

  ExpectOurHeader(parsed);
  EXPECT_NE(parsed.track_uid, 0u);
  EXPECT_EQ(parsed.codec_id, c.codec_id);
  EXPECT_EQ(parsed.width, 160u);
  EXPECT_EQ(parsed.height, 120u);
  EXPECT_EQ(parsed.matrix, 1u);
  EXPECT_EQ(parsed.range, 2u);
  EXPECT_EQ(parsed.transfer, 13u);
  EXPECT_EQ(parsed.primaries, 1u);
  if (std::string(c.fixture) == "av1") {
    // ffmpeg's own muxer writes the same record for these chunks: profile 0, level 0, 4:2:0,
    // then the sequence header OBU.
    EXPECT_EQ(hex(parsed.codec_private.substr(0, 6)), "81 00 0C 00 0A 0D");
    EXPECT_EQ(parsed.codec_private.size(), 19u);
  } else {
    EXPECT_EQ(parsed.codec_private, "");
  }

  ASSERT_EQ(parsed.frames.size(), recorded.chunks.size());
  std::vector<uint64_t> key_times;
  for (std::size_t i = 0; i < parsed.frames.size(); ++i) {
    const EncodedChunk& chunk = recorded.chunks[i];
    const Parsed::Frame& frame = parsed.frames[i];
    const int64_t time = c.frame_rate
                             ? std::llround(1000.0 * static_cast<double>(i) / *c.frame_rate)
                             : std::llround(static_cast<double>(chunk.timestamp_us) / 1000);
    EXPECT_EQ(frame.time, time) << i;
    EXPECT_EQ(frame.key, chunk.key) << i;
    EXPECT_EQ(frame.key, i % 4 == 0) << i;
    EXPECT_EQ(frame.cluster, i / 4) << i;
    const std::string_view expected =
        recorded.track.codec == Codec::kAV1 ? WithoutTemporalDelimiters(chunk.data) : chunk.data;
    EXPECT_EQ(frame.bytes, expected) << i;
    if (frame.key) key_times.push_back(static_cast<uint64_t>(frame.time));
  }
  EXPECT_EQ(parsed.clusters.size(), 3u);
  if (c.finish) {
    EXPECT_EQ(parsed.cues, key_times);
    EXPECT_GT(parsed.duration, static_cast<double>(parsed.frames.back().time));
  } else {
    EXPECT_TRUE(parsed.cues.empty());
    EXPECT_EQ(parsed.duration, -1);
  }
}

// The recorded VP9 chunks with an alpha layer on each frame but one (each frame's bytes reversed:
// libwebm reads BlockAdditionals without decoding them), timestamps from 0.
Recorded transparentVp9() {
  Recorded recorded = LoadRecorded("vp9");
  for (std::size_t i = 0; i < recorded.chunks.size(); ++i) {
    const std::string& data = recorded.chunks[i].data;
    if (i != 6) recorded.chunks[i].alpha = std::string(data.rbegin(), data.rend());
  }
  return recorded;
}

// The frames as `recorded` has them, bar the times.
void expectFrames(const Recorded& got, const Recorded& recorded) {
  EXPECT_TRUE(got.track.alpha);
  ASSERT_EQ(got.chunks.size(), recorded.chunks.size());
  for (std::size_t i = 0; i < got.chunks.size(); ++i) {
    EXPECT_EQ(got.chunks[i].data, recorded.chunks[i].data) << i;
    EXPECT_EQ(got.chunks[i].alpha, recorded.chunks[i].alpha) << i;
    EXPECT_EQ(got.chunks[i].key, recorded.chunks[i].key) << i;
  }
}

struct AlphaCase {
  const char* mode;
  std::optional<double> frame_rate;
  bool finish;
};

class AlphaThroughWriter : public testing::TestWithParam<AlphaCase> {};

// At 1 frame/s each ReferenceBlock grows from one byte to two: the BlockGroup is written anew
// around its BlockAdditions.
INSTANTIATE_TEST_SUITE_P(All, AlphaThroughWriter,
                         testing::Values(AlphaCase{"Live", std::nullopt, false},
                                         AlphaCase{"LiveAt1", 1.0, false},
                                         AlphaCase{"Finished", std::nullopt, true},
                                         AlphaCase{"FinishedAt25", 25.0, true},
                                         AlphaCase{"FinishedAt1", 1.0, true}),
                         [](const auto& info) { return std::string(info.param.mode); });

// Every writer mode keeps each frame's alpha layer, the track's AlphaMode, and the key flags of
// BlockGroups and SimpleBlocks mixed.
TEST_P(AlphaThroughWriter, KeepsEveryLayer) {
  const AlphaCase& c = GetParam();
  const Recorded recorded = transparentVp9();
  const std::string out = MuxAndWrite(recorded, {.frame_rate = c.frame_rate, .finish = c.finish});
  const Recorded got = ReadWebM(out);
  expectFrames(got, recorded);
  for (std::size_t i = 0; i < got.chunks.size(); ++i) {
    const int64_t us = c.frame_rate
                           ? std::llround(1000.0 * static_cast<double>(i) / *c.frame_rate) * 1000
                           : (recorded.chunks[i].timestamp_us + 500) / 1000 * 1000;
    EXPECT_EQ(got.chunks[i].timestamp_us, us) << i;
  }
  const Parsed parsed = parse(out);
  EXPECT_TRUE(parsed.status.completed_ok());
  EXPECT_EQ(parsed.alpha_mode, 1u);
  ASSERT_EQ(parsed.frames.size(), recorded.chunks.size());
  for (std::size_t i = 0; i < parsed.frames.size(); ++i) {
    EXPECT_EQ(parsed.frames[i].cluster, i / 4) << i;
  }
  EXPECT_EQ(parsed.cues.size(), c.finish ? 3u : 0u);
}

// The same frames as bytes for the writer's reader, the route every byte stream takes.
std::string muxAndPushBytes(const Recorded& recorded, WebMWriterOptions options) {
  testing_support::MemoryOutput out;
  WebMWriter writer(options, out);
  WebMMuxer muxer(*CompleteTrack(recorded.track, recorded.chunks.at(0)));
  EXPECT_TRUE(writer.Push(muxer.Header()));
  for (const EncodedChunk& c : recorded.chunks) EXPECT_TRUE(writer.Push(*muxer.Add(c)));
  EXPECT_TRUE(writer.Finish());
  EXPECT_FALSE(writer.stream_error().has_value());
  return out.bytes;
}

// Five frames between which the 16-bit relative timestamps overflow without a rate.
Recorded spreadOut() {
  return Recorded{
      track(),
      {chunk("k", 0, true), chunk("a", 32'767'000, false), chunk("b", 32'768'000, false),
       chunk("c", 65'535'000, false), chunk("d", 65'536'000, false)}};
}

struct BlockCase {
  const char* name;
  Recorded (*frames)();
  std::optional<double> frame_rate;
  bool finish;
};

void PrintTo(const BlockCase& c, std::ostream* os) { *os << c.name; }

class BlocksAsBytes : public testing::TestWithParam<BlockCase> {};

// Blocks handed to the writer as elements are placed, re-timed, clustered, cued and finished
// exactly as their bytes would be: the two routes give the same file, byte for byte. At 1
// frame/s an alpha frame's ReferenceBlock grows; spread-out frames cut Clusters where the
// relative timestamp would overflow, which a rate undoes.
TEST_P(BlocksAsBytes, TheWriterGivesTheSameFileForEither) {
  const BlockCase& c = GetParam();
  const Recorded recorded = c.frames();
  const WebMWriterOptions options{.frame_rate = c.frame_rate, .finish = c.finish};
  const std::string blocks = MuxAndWrite(recorded, options);
  EXPECT_TRUE(parse(blocks).status.completed_ok());
  EXPECT_TRUE(blocks == muxAndPushBytes(recorded, options));
}

INSTANTIATE_TEST_SUITE_P(
    All, BlocksAsBytes,
    testing::Values(BlockCase{"Vp9Live", [] { return LoadRecorded("vp9"); }, std::nullopt, false},
                    BlockCase{"Vp9LiveAt25", [] { return LoadRecorded("vp9"); }, 25.0, false},
                    BlockCase{"Vp9Finished", [] { return LoadRecorded("vp9"); }, std::nullopt,
                              true},
                    BlockCase{"Av1FinishedAt30", [] { return LoadRecorded("av1"); }, 30.0, true},
                    BlockCase{"AlphaLive", transparentVp9, std::nullopt, false},
                    BlockCase{"AlphaFinishedAt1", transparentVp9, 1.0, true},
                    BlockCase{"AlphaFinishedAt25", transparentVp9, 25.0, true},
                    BlockCase{"SpreadOutFinished", spreadOut, std::nullopt, true},
                    BlockCase{"SpreadOutLiveAt30", spreadOut, 30.0, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A block handed over out of turn, or one that is not a block, turns the stream to passing on
// unchanged from there, as the same bytes would: nothing is lost, and a live reader still gets
// every byte.
TEST(WebMWriterBlocks, WhatItCannotPlaceGoesOnAsItCame) {
  WebMMuxer muxer(track());
  const WebMBlock first = *muxer.AddBlock(chunk("key", 0, true));
  std::string first_bytes;
  AppendBlock(first_bytes, first);
  {
    testing_support::MemoryOutput out;
    WebMWriter writer({.frame_rate = 30.0, .finish = true}, out);
    ASSERT_TRUE(writer.PushBlock(first));  // no header yet
    ASSERT_TRUE(writer.Finish());
    ASSERT_TRUE(writer.stream_error().has_value());
    EXPECT_EQ(writer.stream_error()->message(), "a block before the Segment");
    EXPECT_TRUE(out.bytes == first_bytes);
  }
  for (const std::string& element :
       {std::string("\xA3\x85\x81\x00\x00\x80", 6),  // one byte short of its size
        std::string("\xEC\x81\x00", 3)}) {           // a Void, not a block
    testing_support::MemoryOutput out;
    WebMWriter writer({.frame_rate = 30.0, .finish = true}, out);
    ASSERT_TRUE(writer.Push(muxer.Header()));
    ASSERT_TRUE(writer.PushBlock(first));
    const std::size_t placed = out.bytes.size();
    ASSERT_TRUE(writer.PushBlock(WebMBlock{.cluster_time = std::nullopt, .element = element}));
    const WebMBlock next = *muxer.AddBlock(chunk("delta", 33'000, false));
    ASSERT_TRUE(writer.PushBlock(next));
    ASSERT_TRUE(writer.Finish());
    ASSERT_TRUE(writer.stream_error().has_value());
    EXPECT_EQ(writer.stream_error()->message(),
              "a pushed block that is not one whole SimpleBlock or BlockGroup");
    std::string next_bytes;
    AppendBlock(next_bytes, next);
    EXPECT_EQ(out.bytes.substr(placed), next_bytes);
  }
}

// Segments muxed apart, each from its own key frame with its own timestamps from 0, and joined:
// one track with alpha, every layer in place, at the whole video's frame times.
std::string joinSegments(const std::vector<Recorded>& segments, std::string* error) {
  SegmentJoiner joiner;
  std::string joined;
  for (const Recorded& segment : segments) {
    joiner.BeginSegment();
    auto track = CompleteTrack(segment.track, segment.chunks.at(0));
    EXPECT_TRUE(track);
    WebMMuxer muxer(*track);
    std::string bytes = muxer.Header();
    for (const EncodedChunk& c : segment.chunks) bytes += *muxer.Add(c);
    base::Status status = joiner.Push(bytes, joined);
    if (status) status = joiner.EndSegment(joined);
    if (!status) {
      *error = status.error().message();
      return joined;
    }
  }
  return joined;
}

std::vector<Recorded> split(const Recorded& recorded, std::size_t frames) {
  std::vector<Recorded> segments;
  for (std::size_t i = 0; i < recorded.chunks.size(); ++i) {
    if (i % frames == 0) segments.push_back({recorded.track, {}});
    EncodedChunk c = recorded.chunks[i];
    c.timestamp_us -= recorded.chunks[i - i % frames].timestamp_us;
    segments.back().chunks.push_back(std::move(c));
  }
  return segments;
}

TEST(WebMMuxerSegments, JoinedSegmentsKeepTheirAlpha) {
  const Recorded recorded = transparentVp9();
  std::string error;
  const std::string joined = joinSegments(split(recorded, 4), &error);
  ASSERT_EQ(error, "");
  for (const bool finish : {false, true}) {
    testing_support::MemoryOutput out;
    WebMWriter writer({.frame_rate = 30.0, .finish = finish}, out);
    ASSERT_TRUE(writer.Push(joined));
    ASSERT_TRUE(writer.Finish());
    EXPECT_FALSE(writer.stream_error().has_value()) << writer.stream_error()->message();
    const Recorded got = ReadWebM(out.bytes);
    expectFrames(got, recorded);
    for (std::size_t i = 0; i < got.chunks.size(); ++i) {
      EXPECT_EQ(got.chunks[i].timestamp_us,
                std::llround(1000.0 * static_cast<double>(i) / 30) * 1000)
          << i;
    }
  }
}

// A segment whose first frame came without its layer has a track without alpha: it is refused,
// rather than joined into a video whose track says the layers are there.
TEST(WebMMuxerSegments, ASegmentWithoutAlphaIsNotJoinedToOnesWithIt) {
  std::vector<Recorded> segments = split(transparentVp9(), 4);
  segments[1].chunks[0].alpha.reset();
  std::string error;
  (void)joinSegments(segments, &error);
  EXPECT_EQ(error, "segment 1: its Tracks differ from the first segment's");
}

}  // namespace
}  // namespace encoder
