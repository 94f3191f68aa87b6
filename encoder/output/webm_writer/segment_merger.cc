/*
 * Splits each segment's recording into EBML items and passes on those that continue a single
 * stream. Push and EndSegment both run drain, which decides by an item's depth and by whether the
 * segment is the first. The first segment's Tracks, reduced by comparableTracks, are kept as the
 * measure for the later ones. A failure is final for the whole join, not just for its segment.
 */
#include "encoder/output/webm_writer/segment_merger.h"

#include <fmt/format.h>

#include <utility>

#include "encoder/output/webm_writer/ebml.h"

namespace encoder {
namespace {

constexpr uint32_t kTrackUID = 0x73C5;

}  // namespace

base::Result<std::string> comparableTracks(std::string_view tracks_element) {
  auto header = ebml::ReadHeader(tracks_element);
  if (!header || !*header) return base::Fail("a Tracks element cut short");
  std::string out;
  QEL_RETURN_IF_ERROR(ebml::ForEachChild(
      ebml::PayloadOf(**header, tracks_element),
      [&](const ebml::Header& entry, std::string_view whole) -> base::Status {
        if (entry.id != ebml::kTrackEntry) {
          out.append(whole);
          return base::Ok();
        }
        std::string fields;
        QEL_RETURN_IF_ERROR(ebml::ForEachChild(
            ebml::PayloadOf(entry, whole),
            [&](const ebml::Header& child, std::string_view field) -> base::Status {
              if (child.id != kTrackUID) fields.append(field);
              return base::Ok();
            }));
        // The entry gets a new header sized for the remaining fields, so TrackUIDs of different
        // lengths do not make equal tracks compare as different.
        ebml::AppendElement(out, ebml::kTrackEntry, fields);
        return base::Ok();
      }));
  return out;
}

void SegmentJoiner::BeginSegment() {
  // segments_ grows when a segment ends well, so it is also the zero-based index of the one
  // starting now.
  index_ = segments_;
  blocks_ = 0;
  // A new reader drops the parse state and depth of the previous recording.
  reader_ = ebml::Reader();
  tracks_seen_ = false;
}

base::Status SegmentJoiner::failSegment(const base::Error& why) {
  // BeginSegment does not clear this, so later calls to Push and EndSegment are refused too.
  failed_ = true;
  return base::Fail(fmt::format("segment {}: {}", index_, why.message()));
}

base::Status SegmentJoiner::Push(std::string_view bytes, std::string& out) {
  if (failed_) return base::Fail("a segment failed before");
  reader_.Append(bytes);
  return drain(false, out);
}

base::Status SegmentJoiner::drain(bool at_end, std::string& out) {
  const bool first = index_ == 0;
  while (true) {
    auto item = reader_.Next(at_end);
    if (!item) return failSegment(item.error());
    if (!*item) break;
    const ebml::Item& it = **item;
    if (it.depth == 0) {
      // One EBML header and one Segment: the first segment's.
      if (first && it.kind != ebml::Item::kClose &&
          (it.header.id == ebml::kEBML || it.header.id == ebml::kSegment)) {
        out.append(it.bytes);
      }
      continue;
    }
    if (it.depth == 1) {
      if (it.kind == ebml::Item::kClose) continue;
      if (it.header.id == ebml::kTracks && it.kind == ebml::Item::kElement) {
        auto tracks = comparableTracks(it.bytes);
        if (!tracks) return failSegment(base::Wrap("its Tracks", tracks.error()));
        if (first) {
          first_tracks_ = std::move(*tracks);
        } else if (!first_tracks_ || *tracks != *first_tracks_) {
          // Nothing of a later segment has been appended by this point, because its head is
          // dropped and its Clusters are refused until the Tracks have matched.
          return failSegment(base::Error("its Tracks differ from the first segment's"));
        }
        tracks_seen_ = true;
        if (first) out.append(it.bytes);
        continue;
      }
      if (it.header.id == ebml::kCluster && it.kind == ebml::Item::kOpen) {
        if (!tracks_seen_) return failSegment(base::Error("a Cluster before its Tracks"));
        // This is the Cluster's opening alone; its children follow as deeper items.
        out.append(it.bytes);
        continue;
      }
      // Info and the rest of the Segment's head come from the first segment alone.
      if (first) out.append(it.bytes);
      continue;
    }
    if (it.header.id == ebml::kSimpleBlock || it.header.id == ebml::kBlockGroup) ++blocks_;
    out.append(it.bytes);  // a Cluster's children
  }
  return base::Ok();
}

base::Status SegmentJoiner::EndSegment(std::string& out) {
  if (failed_) return base::Fail("a segment failed before");
  // With at_end set, bytes left over from an unfinished element become an error instead of a wait
  // for more.
  QEL_RETURN_IF_ERROR(drain(true, out));
  if (!tracks_seen_) return failSegment(base::Error("it ends before its Tracks"));
  ++segments_;
  return base::Ok();
}

}  // namespace encoder
