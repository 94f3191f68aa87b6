// Fuzzes the incremental EBML reader, and the writer on top of it, with streams cut into pieces
// at places the input chooses: the first byte sets the piece length. Every item must lie within
// the bytes given, and the writer must never patch outside what it wrote: neither with the
// pieces as bytes nor with each piece handed over as a block after a header of one video track
// (every third beginning a Cluster).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "encoder/output/webm_writer/ebml.h"
#include "encoder/output/webm_writer/ebml_reader.h"
#include "encoder/output/webm_writer/webm_writer.h"

namespace {

class CheckedOutput : public encoder::WebMOutput {
 public:
  base::Status Append(std::string_view bytes) override {
    size_ += bytes.size();
    return base::Ok();
  }
  base::Status Patch(uint64_t offset, std::string_view bytes) override {
    if (offset + bytes.size() > size_) std::abort();
    return base::Ok();
  }
  uint64_t size_ = 0;
};

// EBML header, a Segment of unknown size, Info and Tracks with video track 1.
std::string header() {
  namespace ebml = encoder::ebml;
  std::string out, info, entry, tracks;
  ebml::AppendElement(out, ebml::kEBML, "");
  ebml::AppendID(out, ebml::kSegment);
  ebml::AppendSize(out, std::nullopt);
  ebml::AppendUint(info, ebml::kTimestampScale, 1'000'000);
  ebml::AppendElement(out, ebml::kInfo, info);
  ebml::AppendUint(entry, ebml::kTrackNumber, 1);
  ebml::AppendUint(entry, ebml::kTrackType, 1);
  ebml::AppendElement(tracks, ebml::kTrackEntry, entry);
  ebml::AppendElement(out, ebml::kTracks, tracks);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

  encoder::ebml::Reader reader;
  std::size_t handed_out = 0;
  bool broken = false;
  for (std::size_t at = 0; at <= stream.size() && !broken; at += piece) {
    const bool last = at + piece > stream.size();
    reader.Append(stream.substr(at, piece));
    while (true) {
      auto item = reader.Next(last);
      if (!item) {
        broken = true;
        break;
      }
      if (!*item) break;
      handed_out += (*item)->bytes.size();
      if (handed_out > stream.size()) std::abort();
    }
  }

  CheckedOutput out;
  encoder::WebMWriter writer({30.0, true}, out);
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    (void)writer.Push(stream.substr(at, piece));
  }
  (void)writer.Finish();

  CheckedOutput blocks_out;
  encoder::WebMWriter blocks({30.0, true}, blocks_out);
  (void)blocks.Push(header());
  for (std::size_t at = 0, n = 0; at < stream.size(); at += piece, ++n) {
    encoder::WebMBlock block{.cluster_time = std::nullopt,
                             .element = std::string(stream.substr(at, piece))};
    if (n % 3 == 0) block.cluster_time = static_cast<int64_t>(at);
    (void)blocks.PushBlock(block);
  }
  (void)blocks.Finish();
  return 0;
}
