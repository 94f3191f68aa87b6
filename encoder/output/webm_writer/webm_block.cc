/*
 * Turns a block handed over as an element back into live-stream bytes; a Cluster begun here keeps
 * an unknown size, since nothing here returns to fill it in.
 */
#include "encoder/output/webm_writer/webm_block.h"

#include "encoder/output/webm_writer/ebml.h"

namespace encoder {

void AppendBlock(std::string& out, const WebMBlock& block) {
  if (block.cluster_time) AppendClusterStart(out, *block.cluster_time);
  out += block.element;
}

void AppendClusterStart(std::string& out, int64_t timestamp) {
  ebml::AppendID(out, ebml::kCluster);
  ebml::AppendSize(out, std::nullopt);
  ebml::AppendUint(out, ebml::kTimestamp, static_cast<uint64_t>(timestamp));
}

}  // namespace encoder
