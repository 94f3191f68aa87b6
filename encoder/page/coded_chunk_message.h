// The messages of the coder script (codec_script.h): what the page's VideoEncoder gave, one JSON
// object per binding call. This reader turns each into the hand-over types of a container writer
// (encoded_chunk.h), so that any writer of ours (WebM, MP4) can take the page's chunks:
//   {"config": {"codec": "av01.0.08M.08", "description": base64, "colorSpace": {...}}}
//   {"chunk": base64, "timestamp": microseconds, "key": true}
//   {"chunk": base64, "timestamp": microseconds, "key": true, "alpha": base64}  (a transparent
//       stream: the frame's alpha layer, coded as a frame of its own; EncodedChunk::alpha)
//   {"warning": "frame 7: the coder gave no chunk for it"}
//   {"failure": "the coder failed: …"}
//   {"done": true}
//
//   auto message = encoder::parseCodedChunkMessage(payload);
//   if (!message) return Fail("read the page's message", message.error());
//   if (message->chunk) muxer.Add(*message->chunk);
#ifndef ENCODER_PAGE_CODED_CHUNK_MESSAGE_H_
#define ENCODER_PAGE_CODED_CHUNK_MESSAGE_H_

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "encoder/common/encoded_chunk.h"

namespace encoder {

// What the coder said of its output with its first chunk.
struct CoderConfig {
  std::string codec;        // the decoder's codec string
  std::string description;  // the decoder configuration record's bytes (av1C, avcC); may be empty
  // How the coder turned RGB into YUV, when it said (the measured conversion where it left a field
  // out, webcodecs_colour.h); otherwise nullopt.
  std::optional<ColourInfo> colour;
};

struct codedChunkMessage {
  std::optional<CoderConfig> config;
  std::optional<EncodedChunk> chunk;  // its timestamp as the page gave it
  std::string warning;
  std::string failure;
  bool done = false;
};

// Any thread. Reads one message. Members of other names are ignored. Errors (each says what):
// malformed JSON, not an object, a member of the wrong type, base64 that does not decode, a
// timestamp that is not a whole number of microseconds, an empty alpha layer.
base::Result<codedChunkMessage> parseCodedChunkMessage(std::string_view payload);

}  // namespace encoder

#endif  // ENCODER_PAGE_CODED_CHUNK_MESSAGE_H_
