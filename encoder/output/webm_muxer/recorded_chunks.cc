/*
 * Turns a recorded fixture into a track with its chunks, and those into a whole WebM held in
 * memory. The text file lists codec, size and chunks, while the binary file holds the chunks'
 * bytes. Muxing completes the track from the first chunk, then sends the muxer's header and blocks
 * through the writer into a MemoryOutput, whose bytes are the result.
 */
#include "encoder/output/webm_muxer/recorded_chunks.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "encoder/common/webcodecs_colour.h"
#include "encoder/output/track/video_track.h"
#include "encoder/output/webm_muxer/webm_muxer.h"

namespace encoder::testing_support {

Recorded LoadRecorded(const std::string& name) {
  const std::string base = std::string(QEL_MUXER_TESTDATA) + "/" + name;
  std::ifstream text(base + ".txt");
  std::ifstream binary(base + ".bin", std::ios::binary);
  EXPECT_TRUE(text && binary) << base;
  const std::string bytes(std::istreambuf_iterator<char>(binary), {});
  Recorded recorded;
  recorded.track.colour = WebCodecsColour();
  // Chunks lie back to back in the binary file in the order of their text lines, which give only
  // sizes, so this running offset finds each one.
  std::size_t at = 0;
  for (std::string line; std::getline(text, line);) {
    std::istringstream fields(line);
    std::string key;
    fields >> key;
    if (key == "codec") {
      fields >> recorded.track.codec_string;
      const std::string& c = recorded.track.codec_string;
      recorded.track.codec = c.starts_with("av01") ? Codec::kAV1
                             : c == "vp8"          ? Codec::kVP8
                                                   : Codec::kVP9;
    } else if (key == "size") {
      fields >> recorded.track.width >> recorded.track.height;
    } else if (key == "chunk") {
      EncodedChunk chunk;
      std::string type;
      std::size_t size = 0;
      fields >> chunk.timestamp_us >> type >> size;
      chunk.key = type == "key";
      EXPECT_LE(at + size, bytes.size()) << base;
      chunk.data = bytes.substr(at, size);
      at += size;
      recorded.chunks.push_back(std::move(chunk));
    }
  }
  // Bytes left over mean that the listing and the binary file do not belong together.
  EXPECT_EQ(at, bytes.size()) << base;
  EXPECT_FALSE(recorded.chunks.empty()) << base;
  return recorded;
}

std::string MuxAndWrite(const Recorded& recorded, WebMWriterOptions options) {
  MemoryOutput out;
  WebMWriter writer(options, out);
  // Pushed as the product pushes it: the header's bytes, then each chunk's block as the muxer
  // gives it.
  auto track = CompleteTrack(recorded.track, recorded.chunks.at(0));
  EXPECT_TRUE(track) << track.error().message();
  if (!track) return "";
  // The muxer needs the completed track: for AV1 its header writes the av1C record, which
  // CompleteTrack may have just made from the first chunk.
  WebMMuxer muxer(*track);
  EXPECT_TRUE(writer.Push(muxer.Header()));
  for (const EncodedChunk& chunk : recorded.chunks) {
    // AddBlock leaves the Cluster's start out of the bytes and gives its time beside them when a
    // new Cluster is due.
    auto block = muxer.AddBlock(chunk);
    EXPECT_TRUE(block) << block.error().message();
    if (block) {
      EXPECT_TRUE(writer.PushBlock(*block));
    }
  }
  EXPECT_TRUE(writer.Finish());
  EXPECT_FALSE(writer.stream_error().has_value()) << writer.stream_error()->message();
  return out.bytes;
}

base::Status MemoryOutput::Append(std::string_view more) {
  bytes.append(more);
  return base::Ok();
}

// Overwrites in place and never grows the output: with 10 bytes held, 2 bytes at offset 8 fit and
// 3 fail.
base::Status MemoryOutput::Patch(uint64_t offset, std::string_view patch) {
  if (offset + patch.size() > bytes.size()) return base::Fail("patch past the end");
  bytes.replace(offset, patch.size(), patch);
  return base::Ok();
}

}  // namespace encoder::testing_support
