// One frame's block as a muxer in this process makes it, handed to the WebM writer as an element
// (WebMWriter::PushBlock) rather than as bytes for its reader to find again: no copy into the
// reader's buffer and no bound on the element's size but memory.
//
//   WebMBlock block{.cluster_time = 0, .element = simple_block_bytes};
//   if (!writer.PushBlock(block)) return;  // an output error
#ifndef ENCODER_OUTPUT_WEBM_WRITER_WEBM_BLOCK_H_
#define ENCODER_OUTPUT_WEBM_WRITER_WEBM_BLOCK_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace encoder {

struct WebMBlock {
  // Set when the muxer begins a Cluster before this block: that Cluster's Timestamp, in the
  // stream's ticks. The block's own 16-bit time is relative to the last Cluster begun.
  std::optional<int64_t> cluster_time;
  // The whole SimpleBlock or BlockGroup, header and payload.
  std::string element;
};

// Appends `block` as a live stream carries it: the start of its Cluster when it begins one, then
// the element.
void AppendBlock(std::string& out, const WebMBlock& block);
// Appends the start of a live stream's Cluster: its ID, an unknown size, its Timestamp.
void AppendClusterStart(std::string& out, int64_t timestamp);

}  // namespace encoder

#endif  // ENCODER_OUTPUT_WEBM_WRITER_WEBM_BLOCK_H_
