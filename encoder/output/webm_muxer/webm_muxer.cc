// Stand-in WebM muxer, to be replaced by the real one: the least that makes a live stream the WebM
// writer takes (Colour as reported, no alpha).
#include "encoder/output/webm_muxer/webm_muxer.h"

#include <utility>

#include "encoder/output/webm_writer/ebml.h"

namespace encoder {
namespace {

constexpr uint32_t kDocType = 0x4282;
constexpr uint32_t kDocTypeVersion = 0x4287;
constexpr uint32_t kDocTypeReadVersion = 0x4285;
constexpr uint32_t kMuxingApp = 0x4D80;
constexpr uint32_t kWritingApp = 0x5741;
constexpr uint32_t kCodecPrivate = 0x63A2;
constexpr uint32_t kVideo = 0xE0;
constexpr uint32_t kPixelWidth = 0xB0;
constexpr uint32_t kPixelHeight = 0xBA;
constexpr uint32_t kTrackUID = 0x73C5;

const char* codecID(Codec codec) {
  switch (codec) {
    case Codec::kVP8:
      return "V_VP8";
    case Codec::kAV1:
      return "V_AV1";
    case Codec::kVP9:
      break;
  }
  return "V_VP9";
}

}  // namespace

WebMMuxer::WebMMuxer(VideoTrack track) : track_(std::move(track)) {}

std::string WebMMuxer::Header() const {
  std::string ebml_header;
  ebml::AppendElement(ebml_header, kDocType, "webm");
  ebml::AppendUint(ebml_header, kDocTypeVersion, 4);
  ebml::AppendUint(ebml_header, kDocTypeReadVersion, 2);
  std::string out;
  ebml::AppendElement(out, ebml::kEBML, ebml_header);
  ebml::AppendID(out, ebml::kSegment);
  ebml::AppendSize(out, std::nullopt);
  std::string info;
  ebml::AppendUint(info, ebml::kTimestampScale, 1'000'000);
  ebml::AppendElement(info, kMuxingApp, "qel_encoder");
  ebml::AppendElement(info, kWritingApp, "qel_encoder");
  ebml::AppendElement(out, ebml::kInfo, info);
  std::string video;
  ebml::AppendUint(video, kPixelWidth, static_cast<uint64_t>(track_.width));
  ebml::AppendUint(video, kPixelHeight, static_cast<uint64_t>(track_.height));
  // Colour as the coder reported it (Range: 1 limited, 2 full).
  std::string colour;
  ebml::AppendUint(colour, 0x55B1, static_cast<uint64_t>(track_.colour.matrix));
  ebml::AppendUint(colour, 0x55B9, track_.colour.full_range ? 2 : 1);
  ebml::AppendUint(colour, 0x55BA, static_cast<uint64_t>(track_.colour.transfer));
  ebml::AppendUint(colour, 0x55BB, static_cast<uint64_t>(track_.colour.primaries));
  ebml::AppendElement(video, 0x55B0, colour);
  std::string entry;
  ebml::AppendUint(entry, ebml::kTrackNumber, 1);
  ebml::AppendUint(entry, kTrackUID, 1);
  ebml::AppendUint(entry, ebml::kTrackType, 1);
  ebml::AppendElement(entry, ebml::kCodecID, codecID(track_.codec));
  if (!track_.description.empty()) ebml::AppendElement(entry, kCodecPrivate, track_.description);
  ebml::AppendElement(entry, kVideo, video);
  std::string tracks;
  ebml::AppendElement(tracks, ebml::kTrackEntry, entry);
  ebml::AppendElement(out, ebml::kTracks, tracks);
  return out;
}

base::Result<std::string> WebMMuxer::Add(const EncodedChunk& chunk) {
  const std::int64_t ms = chunk.timestamp_us / 1000;
  if (!last_ms_ && !chunk.key) return base::Fail("the first chunk is not a key frame");
  if (last_ms_ && ms < *last_ms_) return base::Fail("a chunk earlier than the one before it");
  std::string out;
  if (!cluster_start_ms_ || chunk.key || ms - *cluster_start_ms_ > 32767) {
    ebml::AppendID(out, ebml::kCluster);
    ebml::AppendSize(out, std::nullopt);
    ebml::AppendUint(out, ebml::kTimestamp, static_cast<uint64_t>(ms));
    cluster_start_ms_ = ms;
  }
  std::string block;
  block.push_back(static_cast<char>(0x81));  // track 1
  const auto relative = static_cast<std::int16_t>(ms - *cluster_start_ms_);
  block.push_back(static_cast<char>((relative >> 8) & 0xFF));
  block.push_back(static_cast<char>(relative & 0xFF));
  block.push_back(static_cast<char>(chunk.key ? 0x80 : 0x00));
  block.append(chunk.data);
  ebml::AppendElement(out, ebml::kSimpleBlock, block);
  last_ms_ = ms;
  return out;
}

}  // namespace encoder
