#include "encoder/output/webm_muxer/webm_muxer.h"

#include <limits>
#include <string_view>
#include <utility>

#include "encoder/output/av1/av1_config.h"
#include "encoder/output/webm_writer/ebml.h"

namespace encoder {
namespace {

constexpr uint64_t kTrack = 1;
// Fixed rather than random, so that the same chunks always give the same bytes.
constexpr uint64_t kTrackUid = 1;
constexpr std::string_view kApp = "qel_encoder";

std::string_view codecId(Codec codec) {
  switch (codec) {
    case Codec::kVP8:
      return "V_VP8";
    case Codec::kAV1:
      return "V_AV1";
    // In a stream of ours only: the MP4 writer reads it back (Matroska's name for H.264 in avc
    // form, with the avcC record as CodecPrivate); a WebM file never carries it.
    case Codec::kH264:
      return "V_MPEG4/ISO/AVC";
    case Codec::kVP9:
      break;
  }
  return "V_VP9";
}

std::string element(uint32_t id, std::string_view payload) {
  std::string out;
  ebml::AppendElement(out, id, payload);
  return out;
}

std::string colour(const ColourInfo& c) {
  std::string out;
  ebml::AppendUint(out, ebml::kMatrixCoefficients, static_cast<uint64_t>(c.matrix));
  // Matroska's Range: 1 broadcast (limited), 2 full; 0 would say "unspecified".
  ebml::AppendUint(out, ebml::kRange, c.full_range ? 2 : 1);
  ebml::AppendUint(out, ebml::kTransferCharacteristics, static_cast<uint64_t>(c.transfer));
  ebml::AppendUint(out, ebml::kPrimaries, static_cast<uint64_t>(c.primaries));
  return element(ebml::kColour, out);
}

// Microseconds (never negative here) to the stream's milliseconds, halves up.
int64_t toMilliseconds(int64_t us) { return (us + 500) / 1000; }

// What a SimpleBlock and a Block start with: the track number as a 1-byte varint, the time
// relative to the Cluster, the flags.
void appendBlockHead(std::string& out, uint16_t relative, uint8_t flags) {
  out.push_back(static_cast<char>(0x80 | kTrack));
  out.push_back(static_cast<char>(relative >> 8));
  out.push_back(static_cast<char>(relative & 0xFF));
  out.push_back(static_cast<char>(flags));
}

// A frame with its alpha layer: a BlockGroup holding the Block and, in BlockAdditions, the layer
// as BlockAdditional with BlockAddID 1. A Block has no key flag: a delta frame says so with a
// ReferenceBlock, naming the frame before it by its time relative to this one. Written in one
// pass, so that the frame's bytes are copied once.
void appendBlockGroup(std::string& out, uint16_t relative, std::string_view data,
                      std::string_view alpha, std::optional<int64_t> previous_ms, int64_t ms) {
  std::string block_header;
  ebml::AppendID(block_header, ebml::kBlock);
  ebml::AppendSize(block_header, 4 + data.size());
  std::string more;
  ebml::AppendUint(more, ebml::kBlockAddID, 1);
  ebml::AppendElement(more, ebml::kBlockAdditional, alpha);
  std::string after;  // what follows the Block
  ebml::AppendElement(after, ebml::kBlockAdditions, element(ebml::kBlockMore, more));
  if (previous_ms) ebml::AppendInt(after, ebml::kReferenceBlock, *previous_ms - ms);
  ebml::AppendID(out, ebml::kBlockGroup);
  ebml::AppendSize(out, block_header.size() + 4 + data.size() + after.size());
  out += block_header;
  appendBlockHead(out, relative, 0x00);
  out += data;
  out += after;
}

}  // namespace

WebMMuxer::WebMMuxer(VideoTrack track) : track_(std::move(track)) {}

std::string WebMMuxer::Header() const {
  std::string ebml_header;
  ebml::AppendUint(ebml_header, ebml::kEBMLVersion, 1);
  ebml::AppendUint(ebml_header, ebml::kEBMLReadVersion, 1);
  ebml::AppendUint(ebml_header, ebml::kEBMLMaxIDLength, 4);
  ebml::AppendUint(ebml_header, ebml::kEBMLMaxSizeLength, 8);
  ebml::AppendElement(ebml_header, ebml::kDocType, "webm");
  ebml::AppendUint(ebml_header, ebml::kDocTypeVersion, 4);
  ebml::AppendUint(ebml_header, ebml::kDocTypeReadVersion, 2);

  std::string info;
  ebml::AppendUint(info, ebml::kTimestampScale, 1'000'000);
  ebml::AppendElement(info, ebml::kMuxingApp, kApp);
  ebml::AppendElement(info, ebml::kWritingApp, kApp);

  std::string video;
  ebml::AppendUint(video, ebml::kPixelWidth, static_cast<uint64_t>(track_.width));
  ebml::AppendUint(video, ebml::kPixelHeight, static_cast<uint64_t>(track_.height));
  if (track_.alpha) ebml::AppendUint(video, ebml::kAlphaMode, 1);
  video += colour(track_.colour);

  std::string entry;
  ebml::AppendUint(entry, ebml::kTrackNumber, kTrack);
  ebml::AppendUint(entry, ebml::kTrackUID, kTrackUid);
  ebml::AppendUint(entry, ebml::kTrackType, 1);  // video
  ebml::AppendUint(entry, ebml::kFlagLacing, 0);
  ebml::AppendElement(entry, ebml::kCodecID, codecId(track_.codec));
  // The coder's codec string ("vp09.00.10.08"), for people reading the file and for a writer of
  // MP4 reading this stream back, whose VP9 sample entry is made from it.
  if (!track_.codec_string.empty()) {
    ebml::AppendElement(entry, ebml::kCodecName, track_.codec_string);
  }
  // VP8 and VP9 need none; AV1's is the av1C record, H.264's the avcC, which the coder's decoder
  // config carries.
  if ((track_.codec == Codec::kAV1 || track_.codec == Codec::kH264) &&
      !track_.description.empty()) {
    ebml::AppendElement(entry, ebml::kCodecPrivate, track_.description);
  }
  // The alpha layers go in BlockAdditions with BlockAddID 1.
  if (track_.alpha) ebml::AppendUint(entry, ebml::kMaxBlockAdditionID, 1);
  ebml::AppendElement(entry, ebml::kVideo, video);

  std::string out = element(ebml::kEBML, ebml_header);
  ebml::AppendID(out, ebml::kSegment);
  ebml::AppendSize(out, std::nullopt);
  ebml::AppendElement(out, ebml::kInfo, info);
  ebml::AppendElement(out, ebml::kTracks, element(ebml::kTrackEntry, entry));
  return out;
}

base::Result<std::string> WebMMuxer::Add(const EncodedChunk& chunk) {
  std::string out;
  QEL_RETURN_IF_ERROR(appendBlock(chunk, true, out));
  return out;
}

base::Result<WebMBlock> WebMMuxer::AddBlock(const EncodedChunk& chunk) {
  WebMBlock block;
  QEL_ASSIGN_OR_RETURN(block.cluster_time, appendBlock(chunk, false, block.element));
  return block;
}

base::Result<std::optional<int64_t>> WebMMuxer::appendBlock(const EncodedChunk& chunk,
                                                            bool with_cluster, std::string& out) {
  const std::string_view data =
      track_.codec == Codec::kAV1 ? WithoutTemporalDelimiters(chunk.data) : chunk.data;
  if (data.empty()) return base::Fail("an empty chunk");
  if (chunk.timestamp_us < 0) return base::Fail("a chunk before the start of the stream");
  if (chunk.alpha && !track_.alpha) return base::Fail("an alpha layer on a track without alpha");
  if (chunk.alpha && chunk.alpha->empty()) return base::Fail("an empty alpha layer");
  if (!last_us_ && !chunk.key) return base::Fail("the first chunk is not a key frame");
  if (last_us_ && chunk.timestamp_us < *last_us_) {
    return base::Fail("a chunk earlier than the one before it");
  }
  const int64_t ms = toMilliseconds(chunk.timestamp_us);
  std::optional<int64_t> cluster_time;
  if (!cluster_start_ms_ || chunk.key ||
      ms - *cluster_start_ms_ > std::numeric_limits<int16_t>::max()) {
    cluster_time = ms;
    cluster_start_ms_ = ms;
    if (with_cluster) AppendClusterStart(out, ms);
  }
  const auto relative = static_cast<uint16_t>(ms - *cluster_start_ms_);
  if (chunk.alpha) {
    const std::optional<int64_t> previous_ms =
        chunk.key ? std::nullopt : std::optional(toMilliseconds(*last_us_));
    appendBlockGroup(out, relative, data, *chunk.alpha, previous_ms, ms);
  } else {
    ebml::AppendID(out, ebml::kSimpleBlock);
    ebml::AppendSize(out, 4 + data.size());
    appendBlockHead(out, relative, chunk.key ? 0x80 : 0x00);
    out += data;
  }
  last_us_ = chunk.timestamp_us;
  return cluster_time;
}

}  // namespace encoder
