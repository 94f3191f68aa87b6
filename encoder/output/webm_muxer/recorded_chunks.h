// Test support: the chunks the browser's WebCodecs VideoEncoder gave for the fixtures in testdata/
// (scripts/record-webcodecs-chunks), and a whole WebM made of them by the muxer and the WebM
// writer together, as the product makes it.
#ifndef ENCODER_OUTPUT_WEBM_MUXER_RECORDED_CHUNKS_H_
#define ENCODER_OUTPUT_WEBM_MUXER_RECORDED_CHUNKS_H_

#include <optional>
#include <string>
#include <vector>

#include "encoder/common/encoded_chunk.h"
#include "encoder/output/webm_writer/webm_writer.h"

namespace encoder::testing_support {

struct Recorded {
  VideoTrack track;  // the colour is WebCodecsColour()
  std::vector<EncodedChunk> chunks;
};

// testdata/<name>.txt and .bin ("vp9", "vp8", "av1", "bars-vp9", "bars-vp8"); fails the test
// when they cannot be read.
Recorded LoadRecorded(const std::string& name);

// The muxer's stream of `recorded` (its track completed from the first chunk), passed through a
// WebMWriter with `options` into memory: the header as bytes, the frames as blocks.
std::string MuxAndWrite(const Recorded& recorded, WebMWriterOptions options);

// An output in memory that can be patched.
class MemoryOutput : public WebMOutput {
 public:
  base::Status Append(std::string_view bytes) override;
  base::Status Patch(uint64_t offset, std::string_view bytes) override;
  std::string bytes;
};

}  // namespace encoder::testing_support

#endif  // ENCODER_OUTPUT_WEBM_MUXER_RECORDED_CHUNKS_H_
