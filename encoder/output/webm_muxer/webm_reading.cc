/*
 * Turns the bytes of a WebM file back into a track description and a list of coded chunks, by
 * running libwebm's parser over them with a callback that fills a Recorded. The file's info and
 * track entry set the tick length and the track number; each cluster then sets a base time and
 * each block of that track opens a chunk. Frame bytes, and a block group's key flag and alpha, go
 * into the chunk opened last, so the callbacks depend on the parser's document order.
 */
#include "encoder/output/webm_muxer/webm_reading.h"

#include <gtest/gtest.h>
#include <webm/buffer_reader.h>
#include <webm/callback.h>
#include <webm/webm_parser.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace encoder::testing_support {
namespace {

// libwebm's parser, filling a Recorded.
class WebMReading : public webm::Callback {
 public:
  Recorded recorded;

  webm::Status OnInfo(const webm::ElementMetadata&, const webm::Info& info) override {
    ns_per_tick_ = info.timecode_scale.value();
    return ok();
  }
  webm::Status OnTrackEntry(const webm::ElementMetadata&, const webm::TrackEntry& t) override {
    // The first video track wins; blocks of other tracks, or met before its entry, add no chunks.
    if (track_ || t.track_type.value() != webm::TrackType::kVideo) return ok();
    track_ = t.track_number.value();
    VideoTrack& track = recorded.track;
    const std::string& id = t.codec_id.value();
    track.codec = id == "V_VP8" ? Codec::kVP8 : id == "V_AV1" ? Codec::kAV1 : Codec::kVP9;
    track.description.assign(t.codec_private.value().begin(), t.codec_private.value().end());
    const webm::Video& video = t.video.value();
    track.width = static_cast<int64_t>(video.pixel_width.value());
    track.height = static_cast<int64_t>(video.pixel_height.value());
    track.alpha = video.alpha_mode.value() == 1;
    if (video.colour.is_present()) {
      const webm::Colour& c = video.colour.value();
      // A range other than full, unspecified included, is recorded as 0.
      track.colour = {.matrix = static_cast<int>(c.matrix_coefficients.value()),
                      .full_range = c.range.value() == webm::Range::kFull ? 1 : 0,
                      .transfer = static_cast<int>(c.transfer_characteristics.value()),
                      .primaries = static_cast<int>(c.primaries.value())};
    }
    return ok();
  }
  webm::Status OnClusterBegin(const webm::ElementMetadata&, const webm::Cluster& cluster,
                              webm::Action* action) override {
    cluster_time_ = static_cast<int64_t>(cluster.timecode.value());
    *action = webm::Action::kRead;
    return ok();
  }
  webm::Status OnSimpleBlockBegin(const webm::ElementMetadata&, const webm::SimpleBlock& block,
                                  webm::Action* action) override {
    return begin(block, block.is_key_frame, action);
  }
  webm::Status OnBlockBegin(const webm::ElementMetadata&, const webm::Block& block,
                            webm::Action* action) override {
    return begin(block, false, action);  // the key flag comes with the whole group
  }
  webm::Status OnBlockGroupEnd(const webm::ElementMetadata&,
                               const webm::BlockGroup& group) override {
    // Without this check, another track's group would overwrite the flag and alpha of this track's
    // last chunk.
    if (!in_track_) return ok();
    EncodedChunk& chunk = recorded.chunks.back();
    // A grouped block has no key flag of its own; it is a key frame when it references no other
    // block.
    chunk.key = group.references.empty();
    for (const auto& more : group.additions.value().block_mores) {
      // WebM keeps the alpha layer under addition ID 1.
      if (more.value().id.value() != 1) continue;
      const auto& data = more.value().data.value();
      chunk.alpha.emplace(data.begin(), data.end());
    }
    return ok();
  }
  webm::Status OnFrame(const webm::FrameMetadata&, webm::Reader* reader,
                       std::uint64_t* remaining) override {
    // Frames of other tracks are still read, into nothing, so that the parser gets past them.
    std::string* bytes = in_track_ ? &recorded.chunks.back().data : nullptr;
    while (*remaining > 0) {
      std::uint8_t buffer[4096];
      std::uint64_t got = 0;
      const webm::Status s =
          reader->Read(std::min<std::uint64_t>(*remaining, sizeof buffer), buffer, &got);
      // A partial read can still deliver bytes, so they are kept and counted before the status is
      // checked.
      if (bytes) bytes->append(reinterpret_cast<char*>(buffer), got);
      *remaining -= got;
      if (!s.completed_ok()) return s;
    }
    return ok();
  }

 private:
  webm::Status begin(const webm::Block& block, bool key, webm::Action* action) {
    *action = webm::Action::kRead;
    in_track_ = track_ && block.track_number == *track_;
    if (!in_track_) return ok();
    EncodedChunk chunk;
    // Block times are relative to their cluster: at 1,000,000 ns per tick, cluster 1000 and block
    // 33 give 1033 * 1,000,000 / 1000 = 1,033,000 us.
    chunk.timestamp_us =
        (cluster_time_ + block.timecode) * static_cast<int64_t>(ns_per_tick_) / 1000;
    chunk.key = key;
    recorded.chunks.push_back(std::move(chunk));
    return ok();
  }
  static webm::Status ok() { return webm::Status(webm::Status::kOkCompleted); }

  std::optional<uint64_t> track_;
  uint64_t ns_per_tick_ = 1'000'000;
  int64_t cluster_time_ = 0;
  // Whether the latest block belongs to track_; set by begin() and read by the callbacks that
  // follow it.
  bool in_track_ = false;
};

}  // namespace

Recorded ReadWebM(const std::string& webm) {
  WebMReading reading;
  webm::BufferReader reader(std::vector<std::uint8_t>(webm.begin(), webm.end()));
  webm::WebmParser parser;
  const webm::Status status = parser.Feed(&reading, &reader);
  EXPECT_TRUE(status.completed_ok()) << status.code;
  EXPECT_FALSE(reading.recorded.chunks.empty());
  // A member is not moved implicitly on return, so the move saves copying all the chunks.
  return std::move(reading.recorded);
}

}  // namespace encoder::testing_support
