/*
 * Notes positions while a WebM stream is written and turns them into the Cues and the patches that
 * complete it. SegmentAt has to come before the other positions are given, since they are stored
 * relative to the Segment's data. AppendCues has to come before Patches, because it sets the Cues
 * position that the SeekHead lists.
 */
#include "encoder/output/webm_writer/file_finisher.h"

#include "encoder/output/webm_writer/ebml.h"

namespace encoder {
namespace {

// Room for a SeekHead of three entries with 8-byte positions (68 bytes), and some to spare.
constexpr std::size_t kSeekHeadSpace = 96;

}  // namespace

void FileFinisher::SegmentAt(uint64_t size_offset, uint64_t data_offset) {
  segment_size_offset_ = size_offset;
  segment_data_ = data_offset;
}

void FileFinisher::ReserveSeekHead(std::string& out, uint64_t at) {
  seek_head_offset_ = at;
  ebml::AppendVoid(out, kSeekHeadSpace);
}

void FileFinisher::ReserveDuration(std::string& out, uint64_t at) {
  duration_offset_ = at;
  ebml::AppendVoid(out, kDurationLength);
}

void FileFinisher::AddCue(uint64_t time, uint64_t track, uint64_t cluster_at) {
  cue_points_.push_back({time, track, cluster_at - segment_data_});
}

void FileFinisher::AppendCues(std::string& out, uint64_t at) {
  // Without cues, cues_ stays unset and the SeekHead gets no entry for them.
  if (cue_points_.empty()) return;
  std::string points;
  for (const CuePoint& cue : cue_points_) {
    std::string positions;
    ebml::AppendUint(positions, ebml::kCueTrack, cue.track);
    ebml::AppendUint(positions, ebml::kCueClusterPosition, cue.cluster_position);
    std::string point;
    ebml::AppendUint(point, ebml::kCueTime, cue.time);
    ebml::AppendElement(point, ebml::kCueTrackPositions, positions);
    ebml::AppendElement(points, ebml::kCuePoint, point);
  }
  // Taken before the append, while out still ends where the Cues will start: with at 1000, 20
  // bytes in out and Segment data at 50, the position is 970.
  cues_ = at + out.size() - segment_data_;
  ebml::AppendElement(out, ebml::kCues, points);
}

std::vector<OutputPatch> FileFinisher::Patches(uint64_t end, std::optional<double> duration) const {
  std::vector<OutputPatch> patches;
  // The element has the 11 bytes that were reserved, so what follows it in Info is untouched.
  if (duration_offset_ && duration) {
    std::string element;
    ebml::AppendFloat(element, ebml::kDuration, *duration);
    patches.push_back({*duration_offset_, std::move(element)});
  }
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
    seek(ebml::kInfo, info_);
    seek(ebml::kTracks, tracks_);
    seek(ebml::kCues, cues_);
    std::string head;
    ebml::AppendElement(head, ebml::kSeekHead, seeks);
    // The smallest Void is two bytes, so a gap of one could not be filled. A 68-byte head leaves a
    // Void of 28; a head that does not fit leaves the reserved Void in place.
    if (head.size() + 2 <= kSeekHeadSpace) {
      ebml::AppendVoid(head, kSeekHeadSpace - head.size());
      patches.push_back({*seek_head_offset_, std::move(head)});
    }
  }
  // Last, the Segment's size: from here on the file is finished.
  patches.push_back({segment_size_offset_, ebml::PatchableSize(end - segment_data_)});
  return patches;
}

}  // namespace encoder
