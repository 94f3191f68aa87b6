#include "encoder/output/webm_writer/webm_writer.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <string_view>
#include <utility>

namespace encoder {
namespace {

using ebml::Header;

}  // namespace

WebMWriter::WebMWriter(WebMWriterOptions options, WebMOutput& output)
    : options_(options), output_(output), retimer_(options.frame_rate) {}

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
  drain(false);
  return flush();
}

base::Status WebMWriter::PushBlock(const WebMBlock& pushed) {
  if (!raw_ && !seen_segment_) passThrough(base::Error("a block before the Segment"));
  if (raw_) {
    AppendBlock(out_, pushed);
    return flush();
  }
  // What the reader would have handed out for these bytes: the Cluster's start and Timestamp,
  // then the block as a whole element inside it.
  if (pushed.cluster_time) {
    input_cluster_started_ = true;
    input_cluster_time_ = *pushed.cluster_time;
  }
  ebml::Item item;
  item.depth = 2;
  item.bytes = pushed.element;
  auto header = ebml::ReadHeader(item.bytes);
  base::Status handled = base::Ok();
  if (!header || !*header || !(*header)->size ||
      *(*header)->size != item.bytes.size() - (*header)->length() ||
      ((*header)->id != ebml::kSimpleBlock && (*header)->id != ebml::kBlockGroup)) {
    handled = base::Fail("a pushed block that is not one whole SimpleBlock or BlockGroup");
  } else {
    item.header = **header;
    handled = block(item);
  }
  if (!handled) passThrough(handled.error());
  return flush();
}

base::Status WebMWriter::Finish() {
  if (!raw_ && !reader_.Pending().empty()) keepCutTail();
  if (!raw_) drain(true);
  QEL_RETURN_IF_ERROR(flush());
  if (options_.finish && !raw_ && seen_segment_) return finishFile();
  return base::Ok();
}

void WebMWriter::keepCutTail() {
  // The recording ended inside an element, which holds no whole frame. Its bytes still go out as
  // they came: a live stream gets them as it would without the writer; a file to be finished gets
  // them in a Void where they came, which every reader skips, so that Cues can follow.
  const std::string_view tail = reader_.Pending();
  stream_error_ =
      base::Error(fmt::format("the stream ends inside an element ({} bytes)", tail.size()));
  if (options_.finish && seen_segment_) {
    ebml::AppendElement(out_, ebml::kVoid, tail);
  } else {
    out_.append(tail);
  }
  reader_ = ebml::Reader();
}

void WebMWriter::drain(bool at_end) {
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
      const uint64_t size_offset = offset();
      ebml::AppendSize(out_, std::nullopt);  // 8 bytes, so that the size can be patched in
      finisher_.SegmentAt(size_offset, offset());
      if (options_.finish) finisher_.ReserveSeekHead(out_, offset());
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
                             const uint64_t scale = ebml::ReadUint(ebml::PayloadOf(child, whole));
                             if (scale == 0) return base::Fail("a TimestampScale of 0");
                             retimer_.SetTimestampScale(scale);
                           }
                           if (child.id != ebml::kDuration || !options_.finish)
                             children.append(whole);
                           return base::Ok();
                         }));
  closeCluster();
  finisher_.InfoAt(offset());
  if (!options_.finish) {
    out_.append(item.bytes);
    return base::Ok();
  }
  // The browser's children as they are, then room for Duration, filled in at the end.
  ebml::AppendID(out_, ebml::kInfo);
  ebml::AppendSize(out_, children.size() + FileFinisher::kDurationLength, item.header.size_length);
  out_.append(children);
  finisher_.ReserveDuration(out_, offset());
  return base::Ok();
}

base::Status WebMWriter::tracks(const ebml::Item& item) {
  tracks_.clear();
  // With a frame rate every video track says how long its frames last, so that players report
  // the rate and the length exactly instead of estimating them from the timestamps.
  std::optional<uint64_t> frame_ns;
  if (options_.frame_rate) {
    frame_ns = options_.frame_duration_ns.value_or(std::llround(1e9 / *options_.frame_rate));
  }
  std::string entries;
  QEL_RETURN_IF_ERROR(
      ebml::ForEachChild(ebml::PayloadOf(item.header, item.bytes),
                         [&](const Header& entry, std::string_view whole) -> base::Status {
                           if (entry.id != ebml::kTrackEntry) {
                             entries.append(whole);
                             return base::Ok();
                           }
                           Track track;
                           std::string children;
                           QEL_RETURN_IF_ERROR(ebml::ForEachChild(
                               ebml::PayloadOf(entry, whole),
                               [&](const Header& child, std::string_view field) -> base::Status {
                                 if (child.id == ebml::kTrackNumber)
                                   track.number = ebml::ReadUint(ebml::PayloadOf(child, field));
                                 if (child.id == ebml::kTrackType)
                                   track.video = ebml::ReadUint(ebml::PayloadOf(child, field)) == 1;
                                 if (child.id != ebml::kDefaultDuration || !frame_ns)
                                   children.append(field);
                                 return base::Ok();
                               }));
                           tracks_.push_back(track);
                           if (!track.video || !frame_ns) {
                             entries.append(whole);
                             return base::Ok();
                           }
                           ebml::AppendUint(children, ebml::kDefaultDuration, *frame_ns);
                           ebml::AppendElement(entries, ebml::kTrackEntry, children);
                           return base::Ok();
                         }));
  closeCluster();
  finisher_.TracksAt(offset());
  // Otherwise verbatim: Colour, VideoAlphaMode, CodecPrivate and the rest.
  if (!frame_ns) {
    out_.append(item.bytes);
  } else {
    ebml::AppendElement(out_, ebml::kTracks, entries);
  }
  return base::Ok();
}

bool WebMWriter::isVideo(uint64_t track) const {
  for (const Track& t : tracks_) {
    if (t.number == track) return t.video;
  }
  return false;
}

void WebMWriter::closeCluster() {
  if (cluster_open_ && cluster_size_offset_) {
    const uint64_t data = *cluster_size_offset_ + ebml::kPatchableSizeLength;
    size_patches_.push_back({*cluster_size_offset_, ebml::PatchableSize(offset() - data)});
  }
  cluster_open_ = false;
  cluster_size_offset_.reset();
}

void WebMWriter::openCluster(int64_t timestamp) {
  closeCluster();
  cluster_offset_ = offset();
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
  QEL_ASSIGN_OR_RETURN(const BlockLayout layout, readBlock(item));
  const bool video = isVideo(layout.track);
  const int64_t from = *input_cluster_time_ + layout.relative;
  const int64_t to = retimer_.Place(video, from);
  if (to < 0) return base::Fail("a block before the start of the stream");

  // A new Cluster where the browser began one, where the block's 16-bit relative timestamp would
  // overflow, and at every video key frame.
  const bool overflows = to - cluster_time_ > std::numeric_limits<int16_t>::max() ||
                         to - cluster_time_ < std::numeric_limits<int16_t>::min();
  if (!cluster_open_ || input_cluster_started_ || overflows ||
      (video && layout.key && cluster_has_blocks_)) {
    openCluster(to);
  }
  input_cluster_started_ = false;
  cluster_has_blocks_ = true;
  if (video && layout.key) {
    finisher_.AddCue(static_cast<uint64_t>(to), layout.track, cluster_offset_);
  }
  retimer_.Write(item, layout, video, from, to, cluster_time_, out_);
  return base::Ok();
}

base::Status WebMWriter::finishFile() {
  // The last Cluster's size, and the Cues at the end: a live stream may end with them.
  closeCluster();
  QEL_RETURN_IF_ERROR(flush());
  finisher_.AppendCues(out_, offset());
  QEL_RETURN_IF_ERROR(flush());
  for (const auto& [at, bytes] : finisher_.Patches(offset(), retimer_.Duration())) {
    QEL_RETURN_IF_ERROR(output_.Patch(at, bytes));
  }
  return base::Ok();
}

}  // namespace encoder
