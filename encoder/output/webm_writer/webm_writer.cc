#include "encoder/output/webm_writer/webm_writer.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <utility>

namespace encoder {
namespace {

using ebml::Header;

// Room for a SeekHead of three entries with 8-byte positions (68 bytes), and some to spare.
constexpr std::size_t kSeekHeadSpace = 96;
// A Duration element: ID, size, 8-byte float.
constexpr std::size_t kDurationLength = 11;
// Blocks remembered for mapping ReferenceBlock values: the recorder refers to the last one.
constexpr std::size_t kRecentBlocks = 16;

// Overwrites `length` bytes of `out` at `at` with the big-endian `value`.
void putBigEndian(std::string& out, std::size_t at, uint64_t value, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) {
    out[at + i] = static_cast<char>(value >> (8 * (length - 1 - i)));
  }
}

bool fitsSigned(int64_t value, std::size_t length) {
  if (length >= 8) return true;
  const int64_t low = -(int64_t{1} << (8 * length - 1));
  return value >= low && value < -low;
}

}  // namespace

WebMWriter::WebMWriter(WebMWriterOptions options, WebMOutput& output)
    : options_(options), output_(output) {}

base::Status WebMWriter::Push(std::string_view bytes) {
  if (raw_) {
    out_.append(bytes);
    return flush();
  }
  // Anything that does not start like EBML is passed on at once rather than held back.
  if (!seen_header_ && reader_.Pending().empty() && !bytes.empty() &&
      static_cast<uint8_t>(bytes[0]) != 0x1A) {
    raw_ = true;
    stream_error_ = base::Error("not an EBML stream");
    out_.append(bytes);
    return flush();
  }
  reader_.Append(bytes);
  QEL_RETURN_IF_ERROR(drain(false));
  return flush();
}

base::Status WebMWriter::Finish() {
  if (!raw_ && !reader_.Pending().empty()) {
    // The recording ended inside an element, which holds no whole frame. A live stream gets the
    // bytes as they came, as it would without the writer; a finished file is finished without.
    const std::size_t cut = reader_.Pending().size();
    stream_error_ = base::Error(fmt::format("the stream ends inside an element ({} bytes)", cut));
    if (!options_.finish) out_.append(reader_.Pending());
    reader_ = ebml::Reader();
  }
  if (!raw_) QEL_RETURN_IF_ERROR(drain(true));
  QEL_RETURN_IF_ERROR(flush());
  if (options_.finish && !raw_ && seen_segment_) return finishFile();
  return base::Ok();
}

base::Status WebMWriter::drain(bool at_end) {
  while (!raw_) {
    auto item = reader_.Next(at_end);
    if (!item) {
      passThrough(item.error());
      break;
    }
    if (!*item) break;
    if (auto handled = handle(**item); !handled) {
      passThrough(handled.error());
      break;
    }
  }
  return base::Ok();
}

void WebMWriter::passThrough(base::Error why) {
  raw_ = true;
  stream_error_ = std::move(why);
  out_.append(reader_.Pending());
}

base::Status WebMWriter::flush() {
  if (out_.empty()) return base::Ok();
  QEL_RETURN_IF_ERROR(output_.Append(out_));
  written_ += out_.size();
  out_.clear();
  // A Cluster's size once all of it is out: a reader of the file so far still sees a valid
  // stream, and ffmpeg wants no Cluster of unknown size inside a Segment of known size.
  for (const auto& [at, size] : size_patches_) QEL_RETURN_IF_ERROR(output_.Patch(at, size));
  size_patches_.clear();
  return base::Ok();
}

base::Status WebMWriter::handle(const ebml::Item& item) {
  const uint32_t id = item.header.id;
  if (item.depth == 0) {
    if (item.kind == ebml::Item::kClose) return base::Ok();
    if (item.kind == ebml::Item::kOpen) {
      if (seen_segment_) return base::Fail("a second Segment");
      seen_segment_ = true;
      ebml::AppendID(out_, ebml::kSegment);
      segment_size_offset_ = offset();
      ebml::AppendSize(out_, std::nullopt);  // 8 bytes, so that the size can be patched in
      segment_data_ = offset();
      if (options_.finish) {
        seek_head_offset_ = offset();
        ebml::AppendVoid(out_, kSeekHeadSpace);
      }
      return base::Ok();
    }
    if (id == ebml::kEBML) {
      if (seen_header_) return base::Fail("a second EBML stream");
      seen_header_ = true;
      out_.append(item.bytes);
    }
    return base::Ok();  // anything else beside the Segment has no place in the output
  }
  if (item.depth == 1) {
    if (item.kind == ebml::Item::kOpen) {
      input_cluster_started_ = true;
      input_cluster_time_.reset();
    }
    if (item.kind != ebml::Item::kElement) return base::Ok();
    return segmentChild(item);
  }
  switch (id) {
    case ebml::kTimestamp:
      input_cluster_time_ =
          static_cast<int64_t>(ebml::ReadUint(ebml::PayloadOf(item.header, item.bytes)));
      return base::Ok();
    case ebml::kSimpleBlock:
    case ebml::kBlockGroup:
      return block(item);
    case ebml::kPosition:
    case ebml::kPrevSize:
    case ebml::kCRC32:
      return base::Ok();  // they describe the browser's Clusters, not ours
    default:
      if (cluster_open_) out_.append(item.bytes);
      return base::Ok();
  }
}

base::Status WebMWriter::segmentChild(const ebml::Item& item) {
  switch (item.header.id) {
    case ebml::kSeekHead:
    case ebml::kCues:
      return base::Ok();  // positions in the browser's stream; ours are written anew
    case ebml::kInfo:
      QEL_RETURN_IF_ERROR(info(item));
      break;
    case ebml::kTracks:
      QEL_RETURN_IF_ERROR(tracks(item));
      break;
    default:
      closeCluster();
      out_.append(item.bytes);
  }
  return base::Ok();
}

base::Status WebMWriter::info(const ebml::Item& item) {
  std::string children;
  QEL_RETURN_IF_ERROR(
      ebml::ForEachChild(ebml::PayloadOf(item.header, item.bytes),
                   [&](const Header& child, std::string_view whole) -> base::Status {
                     if (child.id == ebml::kTimestampScale) {
                       timestamp_scale_ = ebml::ReadUint(ebml::PayloadOf(child, whole));
                       if (timestamp_scale_ == 0) return base::Fail("a TimestampScale of 0");
                     }
                     if (child.id != ebml::kDuration || !options_.finish) children.append(whole);
                     return base::Ok();
                   }));
  closeCluster();
  info_position_ = offset() - segment_data_;
  if (!options_.finish) {
    out_.append(item.bytes);
    return base::Ok();
  }
  // The browser's children as they are, then room for Duration, filled in at the end.
  ebml::AppendID(out_, ebml::kInfo);
  ebml::AppendSize(out_, children.size() + kDurationLength, item.header.size_length);
  out_.append(children);
  duration_offset_ = offset();
  ebml::AppendVoid(out_, kDurationLength);
  return base::Ok();
}

base::Status WebMWriter::tracks(const ebml::Item& item) {
  tracks_.clear();
  QEL_RETURN_IF_ERROR(
      ebml::ForEachChild(ebml::PayloadOf(item.header, item.bytes),
                   [&](const Header& entry, std::string_view whole) -> base::Status {
                     if (entry.id != ebml::kTrackEntry) return base::Ok();
                     Track track;
                     QEL_RETURN_IF_ERROR(ebml::ForEachChild(
                         ebml::PayloadOf(entry, whole),
                         [&](const Header& child, std::string_view field) -> base::Status {
                           if (child.id == ebml::kTrackNumber)
                             track.number = ebml::ReadUint(ebml::PayloadOf(child, field));
                           if (child.id == ebml::kTrackType)
                             track.video = ebml::ReadUint(ebml::PayloadOf(child, field)) == 1;
                           return base::Ok();
                         }));
                     tracks_.push_back(track);
                     return base::Ok();
                   }));
  closeCluster();
  tracks_position_ = offset() - segment_data_;
  out_.append(item.bytes);  // verbatim: Colour, VideoAlphaMode, CodecPrivate and the rest
  return base::Ok();
}

bool WebMWriter::isVideo(uint64_t track) const {
  for (const Track& t : tracks_) {
    if (t.number == track) return t.video;
  }
  return false;
}

int64_t WebMWriter::frameTimestamp(uint64_t index) const {
  const double ticks_per_frame =
      1e9 / (*options_.frame_rate * static_cast<double>(timestamp_scale_));
  return std::llround(static_cast<double>(index) * ticks_per_frame);
}

void WebMWriter::closeCluster() {
  if (cluster_open_ && cluster_size_offset_) {
    const uint64_t data = *cluster_size_offset_ + ebml::kPatchableSizeLength;
    size_patches_.emplace_back(*cluster_size_offset_, ebml::PatchableSize(offset() - data));
  }
  cluster_open_ = false;
  cluster_size_offset_.reset();
}

void WebMWriter::openCluster(int64_t timestamp) {
  closeCluster();
  cluster_position_ = offset() - segment_data_;
  ebml::AppendID(out_, ebml::kCluster);
  if (options_.finish) cluster_size_offset_ = offset();
  ebml::AppendSize(out_, std::nullopt);
  ebml::AppendUint(out_, ebml::kTimestamp, static_cast<uint64_t>(timestamp));
  cluster_open_ = true;
  cluster_has_blocks_ = false;
  cluster_time_ = timestamp;
}

base::Status WebMWriter::block(const ebml::Item& item) {
  if (!input_cluster_time_) return base::Fail("a block before its Cluster's Timestamp");
  const std::string_view whole = item.bytes;
  // Where the Block's own bytes start within `whole`, and the ReferenceBlock's value, if any.
  std::size_t block_at = item.header.length();
  struct Reference {
    std::size_t at;      // the element's offset in `whole`
    std::size_t length;  // the whole element's
    std::size_t value_length;
    std::size_t value_at() const { return at + length - value_length; }
  };
  std::optional<Reference> reference;
  if (item.header.id == ebml::kBlockGroup) {
    std::optional<std::size_t> found;
    std::size_t at = item.header.length();
    QEL_RETURN_IF_ERROR(ebml::ForEachChild(
        ebml::PayloadOf(item.header, whole),
        [&](const Header& child, std::string_view bytes) -> base::Status {
          if (child.id == ebml::kBlock && !found) found = at + child.length();
          if (child.id == ebml::kReferenceBlock && !reference && *child.size >= 1 &&
              *child.size <= 8) {
            reference = Reference{at, bytes.size(), static_cast<std::size_t>(*child.size)};
          }
          at += bytes.size();
          return base::Ok();
        }));
    if (!found) return base::Fail("a BlockGroup without a Block");
    block_at = *found;
  }
  const auto track = ebml::ReadVarint(whole.substr(block_at));
  if (!track || whole.size() < block_at + track->second + 3) return base::Fail("a block cut short");
  const std::size_t time_at = block_at + track->second;
  const int64_t relative = ebml::ReadInt(whole.substr(time_at, 2));
  const uint8_t flags = static_cast<uint8_t>(whole[time_at + 2]);
  const bool key = item.header.id == ebml::kSimpleBlock ? (flags & 0x80) != 0 : !reference;
  const bool video = isVideo(track->first);

  const int64_t from = *input_cluster_time_ + relative;
  int64_t to = from;
  if (video && options_.frame_rate) to = frameTimestamp(video_frames_);
  if (to < 0) return base::Fail("a block before the start of the stream");

  const bool overflows = to - cluster_time_ > std::numeric_limits<int16_t>::max() ||
                         to - cluster_time_ < std::numeric_limits<int16_t>::min();
  if (!cluster_open_ || input_cluster_started_ || overflows ||
      (video && key && cluster_has_blocks_)) {
    openCluster(to);
  }
  input_cluster_started_ = false;
  cluster_has_blocks_ = true;
  if (video && key) cues_.push_back({static_cast<uint64_t>(to), track->first, cluster_position_});

  // A ReferenceBlock names the block it refers to by time, which the new timestamps change.
  // Matroska counts it from this block (signed); the browser's muxer writes the other block's
  // own timestamp, unsigned. Either is kept as it was meant, for the blocks' new times.
  std::optional<int64_t> new_reference;
  bool absolute = false;
  if (reference) {
    const std::string_view value = whole.substr(reference->value_at(), reference->value_length);
    const int64_t relative_value = ebml::ReadInt(value);
    const uint64_t absolute_value = ebml::ReadUint(value);
    for (const Mapped& m : recent_) {
      if (m.track != track->first) continue;
      if (m.from == from + relative_value) {
        new_reference = m.to - to;
        absolute = false;
      } else if (static_cast<uint64_t>(m.from) == absolute_value) {
        new_reference = m.to;
        absolute = true;
      }
    }
  }
  const std::size_t start = out_.size();
  out_.append(whole);
  putBigEndian(out_, start + time_at, static_cast<uint64_t>(to - cluster_time_), 2);
  if (new_reference) {
    const std::size_t width = reference->value_length;
    const bool fits = absolute
                          ? width >= 8 || static_cast<uint64_t>(*new_reference) >> (8 * width) == 0
                          : fitsSigned(*new_reference, width);
    if (fits) {
      putBigEndian(out_, start + reference->value_at(), static_cast<uint64_t>(*new_reference),
                   width);
    } else {
      // Wider than before (a low frame rate spreads frames out): the BlockGroup is written anew
      // around its children, only that one grown.
      const std::string group = out_.substr(start);
      out_.resize(start);
      std::string payload =
          group.substr(item.header.length(), reference->at - item.header.length());
      if (absolute) {
        ebml::AppendUint(payload, ebml::kReferenceBlock, static_cast<uint64_t>(*new_reference));
      } else {
        ebml::AppendInt(payload, ebml::kReferenceBlock, *new_reference);
      }
      payload.append(group, reference->at + reference->length);
      ebml::AppendID(out_, ebml::kBlockGroup);
      ebml::AppendSize(out_, payload.size(), item.header.size_length);
      out_.append(payload);
    }
  }
  recent_.push_back({track->first, from, to});
  if (recent_.size() > kRecentBlocks) recent_.pop_front();
  if (video) {
    ++video_frames_;
    if (!first_video_time_) first_video_time_ = to;
    last_video_time_ = std::max(last_video_time_.value_or(to), to);
  }
  return base::Ok();
}

base::Status WebMWriter::finishFile() {
  // 1. The last Cluster's size, and the Cues at the end: a live stream may end with them.
  closeCluster();
  QEL_RETURN_IF_ERROR(flush());
  std::optional<uint64_t> cues_position;
  if (!cues_.empty()) {
    std::string points;
    for (const CuePoint& cue : cues_) {
      std::string positions;
      ebml::AppendUint(positions, ebml::kCueTrack, cue.track);
      ebml::AppendUint(positions, ebml::kCueClusterPosition, cue.cluster_position);
      std::string point;
      ebml::AppendUint(point, ebml::kCueTime, cue.time);
      ebml::AppendElement(point, ebml::kCueTrackPositions, positions);
      ebml::AppendElement(points, ebml::kCuePoint, point);
    }
    cues_position = offset() - segment_data_;
    ebml::AppendElement(out_, ebml::kCues, points);
    QEL_RETURN_IF_ERROR(flush());
  }
  // 2. Duration: the last frame's timestamp plus one frame.
  if (duration_offset_ && last_video_time_) {
    double duration = 0;
    if (options_.frame_rate) {
      duration = static_cast<double>(video_frames_) * 1e9 /
                 (*options_.frame_rate * static_cast<double>(timestamp_scale_));
    } else {
      const double frame = video_frames_ > 1
                               ? static_cast<double>(*last_video_time_ - *first_video_time_) /
                                     static_cast<double>(video_frames_ - 1)
                               : 1e6 / static_cast<double>(timestamp_scale_);  // 1 ms
      duration = static_cast<double>(*last_video_time_) + frame;
    }
    std::string element;
    ebml::AppendFloat(element, ebml::kDuration, duration);
    QEL_RETURN_IF_ERROR(output_.Patch(*duration_offset_, element));
  }
  // 3. The SeekHead, in the Void reserved for it.
  if (seek_head_offset_) {
    std::string seeks;
    const auto seek = [&](uint32_t id, std::optional<uint64_t> position) {
      if (!position) return;
      std::string entry;
      std::string id_bytes;
      ebml::AppendID(id_bytes, id);
      ebml::AppendElement(entry, ebml::kSeekID, id_bytes);
      ebml::AppendUint8Bytes(entry, ebml::kSeekPosition, *position);
      ebml::AppendElement(seeks, ebml::kSeek, entry);
    };
    seek(ebml::kInfo, info_position_);
    seek(ebml::kTracks, tracks_position_);
    seek(ebml::kCues, cues_position);
    std::string head;
    ebml::AppendElement(head, ebml::kSeekHead, seeks);
    if (head.size() + 2 <= kSeekHeadSpace) {
      ebml::AppendVoid(head, kSeekHeadSpace - head.size());
      QEL_RETURN_IF_ERROR(output_.Patch(*seek_head_offset_, head));
    }
  }
  // 4. Last, the Segment's size: from here on the file is finished.
  return output_.Patch(segment_size_offset_, ebml::PatchableSize(offset() - segment_data_));
}

}  // namespace encoder
