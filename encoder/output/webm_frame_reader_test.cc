/*
 * Checks the frame reader on a browser's recording and on small streams put together here from
 * EBML elements. readInPieces drives both: it feeds the stream in pieces of a fixed length,
 * collects what the callbacks receive and keeps the final status, so the tests judge the outcome
 * alone. The recording is read with several piece lengths against the same expected values, which
 * shows that the cuts do not matter. The built streams add a codec configuration, a negative
 * relative time and the inputs that must fail.
 */
#include "encoder/output/webm_frame_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "encoder/output/webm_writer/ebml.h"

namespace encoder {
namespace {

// A file that cannot be opened gives an empty string, which is why the caller asserts that the
// stream is not empty before reading it.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The tracks are a list so that a second call of on_track would show in its size. After an error,
// the lists still hold what was handed out before it.
struct ReadBack {
  std::vector<VideoTrack> tracks;
  std::vector<EncodedChunk> chunks;
  base::Status status = base::Ok();
};

// Reads `stream` in pieces of `piece` bytes.
ReadBack readInPieces(std::string_view stream, std::size_t piece) {
  ReadBack out;
  WebMFrameReader reader;
  auto on_track = [&](const VideoTrack& track) -> base::Status {
    out.tracks.push_back(track);
    return base::Ok();
  };
  auto on_chunk = [&](EncodedChunk chunk) -> base::Status {
    out.chunks.push_back(std::move(chunk));
    return base::Ok();
  };
  // The last piece may be shorter, as substr stops at the end. `piece` must not be 0, or the loop
  // would not advance.
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    out.status = reader.Push(stream.substr(at, piece), on_track, on_chunk);
    // Returning here keeps the first error: a reader that has failed is spent, and a call of
    // Finish would overwrite the status.
    if (!out.status) return out;
  }
  out.status = reader.Finish(on_track, on_chunk);
  return out;
}

// The browser's recording of 110 frames (VP9 with alpha in BlockAdditions): ffprobe lists its
// packets as 0 s (609 bytes, key), 0.026 s (38 bytes), ..., 3.337 s (the 102nd, 622 bytes, key), ...
class RecordedStream : public testing::TestWithParam<std::size_t> {};

TEST_P(RecordedStream, GivesTheTrackAndEveryFrameWhereverTheStreamIsCut) {
  const std::string stream = readFile(QEL_WEBM_TESTDATA "/recorded_alpha.webm");
  ASSERT_FALSE(stream.empty());
  const ReadBack back = readInPieces(stream, GetParam());
  ASSERT_TRUE(back.status) << back.status.error().message();
  ASSERT_EQ(back.tracks.size(), 1u);
  EXPECT_EQ(back.tracks[0].codec, Codec::kVP9);
  EXPECT_EQ(back.tracks[0].width, 64);
  EXPECT_EQ(back.tracks[0].height, 48);
  EXPECT_TRUE(back.tracks[0].description.empty());
  EXPECT_EQ(back.tracks[0].colour.matrix, 1);
  // The reader gives 1 here only for a Range element of 2, or if that was the value before.
  EXPECT_EQ(back.tracks[0].colour.full_range, 1);
  EXPECT_EQ(back.tracks[0].colour.transfer, 13);
  EXPECT_EQ(back.tracks[0].colour.primaries, 1);

  ASSERT_EQ(back.chunks.size(), 110u);
  std::vector<std::size_t> keys;
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < back.chunks.size(); ++i) {
    if (back.chunks[i].key) keys.push_back(i);
    bytes += back.chunks[i].data.size();
    if (i > 0) {
      // Strictly greater, so a frame handed out twice would fail here as well as in the count.
      EXPECT_GT(back.chunks[i].timestamp_us, back.chunks[i - 1].timestamp_us) << i;
    }
  }
  // Indices count from 0, so the 102nd packet is 101.
  EXPECT_EQ(keys, (std::vector<std::size_t>{0, 101}));
  EXPECT_EQ(back.chunks[0].data.size(), 609u);
  EXPECT_EQ(back.chunks[1].data.size(), 38u);
  EXPECT_EQ(back.chunks[1].timestamp_us, 26'000);
  EXPECT_EQ(back.chunks[101].timestamp_us, 3'337'000);
  EXPECT_EQ(back.chunks[101].data.size(), 622u);
  EXPECT_EQ(bytes, 16665u);  // the frames alone: the alpha layers are not frames of the track
}

// A piece length of 1 puts a cut between every two bytes, and so inside every ID, size and payload
// longer than one byte. The larger lengths let one piece hold several elements.
INSTANTIATE_TEST_SUITE_P(Pieces, RecordedStream, testing::Values(1, 7, 4096, 1 << 20));

// A stream of our own: an EBML header, Info, one Tracks entry and one Cluster of `blocks`.
std::string stream(std::string_view codec_id, const std::vector<std::string>& blocks,
                   bool tracks_first = true, uint64_t cluster_ms = 1000) {
  std::string out;
  std::string ebml_header;
  ebml::AppendElement(ebml_header, 0x4282, "webm");
  ebml::AppendElement(out, ebml::kEBML, ebml_header);
  ebml::AppendID(out, ebml::kSegment);
  // No size is given, as in a live stream whose length is not known when its header is written.
  // The Cluster below is opened the same way.
  ebml::AppendSize(out, std::nullopt);
  std::string info;
  // One tick is 1000000 ns, or 1 ms, so the Cluster and block times in these tests can be read as
  // milliseconds.
  ebml::AppendUint(info, ebml::kTimestampScale, 1'000'000);
  ebml::AppendElement(out, ebml::kInfo, info);
  std::string entry;
  ebml::AppendUint(entry, ebml::kTrackNumber, 1);
  ebml::AppendUint(entry, ebml::kTrackType, 1);
  ebml::AppendElement(entry, ebml::kCodecID, codec_id);
  ebml::AppendElement(entry, 0x63A2, "config");
  std::string track;
  ebml::AppendElement(track, ebml::kTrackEntry, entry);
  std::string tracks;
  ebml::AppendElement(tracks, ebml::kTracks, track);
  std::string cluster;
  // Ahead of the blocks, because the reader applies a Cluster's time only to the blocks after it.
  ebml::AppendUint(cluster, ebml::kTimestamp, cluster_ms);
  for (const auto& block : blocks) ebml::AppendElement(cluster, ebml::kSimpleBlock, block);
  if (tracks_first) out += tracks;
  ebml::AppendID(out, ebml::kCluster);
  ebml::AppendSize(out, std::nullopt);
  out += cluster;
  if (!tracks_first) out += tracks;
  return out;
}

// A SimpleBlock of track 1 at `relative` ms into its Cluster.
std::string simpleBlock(int relative, unsigned char flags, std::string_view frame) {
  // 0x81 is the number 1 as a one-byte varint. The time follows as 16 bits in two's complement,
  // high byte first: -5 becomes FF FB.
  std::string out = "\x81";
  out += static_cast<char>((relative >> 8) & 0xFF);
  out += static_cast<char>(relative & 0xFF);
  out += static_cast<char>(flags);
  out += frame;
  return out;
}

TEST(WebMFrameReader, TakesTheCodecConfigurationAndTheClusterTimestamp) {
  // The Cluster starts at the default 1000 ms, so the blocks fall at 1000 ms and 995 ms. The
  // reader keeps stream order and accepts the step back in time.
  const ReadBack back =
      readInPieces(stream("V_AV1", {simpleBlock(0, 0x80, "key"), simpleBlock(-5, 0, "d")}), 3);
  ASSERT_TRUE(back.status) << back.status.error().message();
  ASSERT_EQ(back.tracks.size(), 1u);
  EXPECT_EQ(back.tracks[0].codec, Codec::kAV1);
  EXPECT_EQ(back.tracks[0].description, "config");
  ASSERT_EQ(back.chunks.size(), 2u);
  EXPECT_EQ(back.chunks[0].data, "key");
  EXPECT_TRUE(back.chunks[0].key);
  EXPECT_EQ(back.chunks[0].timestamp_us, 1'000'000);
  EXPECT_EQ(back.chunks[1].data, "d");
  EXPECT_FALSE(back.chunks[1].key);
  EXPECT_EQ(back.chunks[1].timestamp_us, 995'000);  // a signed relative timestamp
}

// `name` becomes the test's name, so it may hold only letters, digits and underscores; `error` is
// a part of the message to look for.
struct BadStream {
  const char* name;
  std::string bytes;
  const char* error;
};

class BadStreams : public testing::TestWithParam<BadStream> {};

TEST_P(BadStreams, EndInAnErrorThatSaysWhy) {
  const ReadBack back = readInPieces(GetParam().bytes, 5);
  // Must come before the message is read, as a status that succeeded has no error to ask for.
  ASSERT_FALSE(back.status);
  EXPECT_NE(back.status.error().message().find(GetParam().error), std::string::npos)
      << back.status.error().message();
}

// Laced sets 0x02, one of the two lacing bits, beside the key bit 0x80. CutShort has 2 bytes where
// a block header needs 4, and gives its length because the zero byte would otherwise end the
// string. TimestampPastMicroseconds puts the Cluster at 2^62 ms, about 4.6e21 microseconds and
// past the 9.0e18 limit.
INSTANTIATE_TEST_SUITE_P(
    Streams, BadStreams,
    testing::Values(
        BadStream{"UnknownCodec", stream("V_MPEGH/ISO/HEVC", {}), "cannot take: V_MPEGH/ISO/HEVC"},
        BadStream{"Laced", stream("V_VP9", {simpleBlock(0, 0x82, "xx")}), "a laced block"},
        BadStream{"CutShort", stream("V_VP9", {std::string("\x81\x00", 2)}), "cut short"},
        BadStream{"BlockBeforeTracks", stream("V_VP9", {simpleBlock(0, 0x80, "k")}, false),
                  "before the stream's Tracks"},
        BadStream{"NotWebM", "not a webm stream at all", ""},
        BadStream{"TimestampPastMicroseconds",
                  stream("V_VP9", {simpleBlock(0, 0x80, "k")}, true, uint64_t{1} << 62),
                  "a block timestamp out of range"},
        BadStream{"CutInsideAnElement",
                  stream("V_VP9", {simpleBlock(0, 0x80, "key")}).substr(0, 60), ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace encoder
