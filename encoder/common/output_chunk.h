// What the recording hands to the writer task, one item at a time: on the WebCodecs route the
// page's coded frames, each with the track it belongs to, for the container writer to mux itself;
// on the MediaRecorder route the browser's own container bytes, as they came.
//
//   encoder::OutputChunk item = encoder::CodedFrame{.track = track, .chunk = std::move(chunk)};
//   budget->Add(encoder::BytesOf(item));
#ifndef ENCODER_COMMON_OUTPUT_CHUNK_H_
#define ENCODER_COMMON_OUTPUT_CHUNK_H_

#include <cstddef>
#include <memory>
#include <string>
#include <variant>

#include "encoder/common/encoded_chunk.h"

namespace encoder {

// One coded frame and its track, which every frame of a recording shares.
struct CodedFrame {
  std::shared_ptr<const VideoTrack> track;
  EncodedChunk chunk;
};

// The browser recorder's container bytes (a WebM stream, cut anywhere), or one coded frame.
using OutputChunk = std::variant<std::string, CodedFrame>;

// The bytes an item holds, as the output budget counts them.
inline std::size_t BytesOf(const OutputChunk& item) {
  if (const auto* bytes = std::get_if<std::string>(&item)) return bytes->size();
  const EncodedChunk& chunk = std::get<CodedFrame>(item).chunk;
  return chunk.data.size() + (chunk.alpha ? chunk.alpha->size() : 0);
}

}  // namespace encoder

#endif  // ENCODER_COMMON_OUTPUT_CHUNK_H_
