// The finishing of a WebM file the writer passes on: while the stream goes out it keeps room for
// a SeekHead and for Info's Duration and notes where the Segment, Info, Tracks and each key frame's
// Cluster are; at the end it gives the Cues to append and the patches that fill the room and
// set the Segment's size. Until the last patch the output is a valid live stream.
//
//   finisher.SegmentAt(size_offset, data_offset);
//   finisher.ReserveSeekHead(out, offset);
//   ...
//   finisher.AppendCues(out, offset);  // then write `out`
//   for (const auto& patch : finisher.Patches(end, retimer.Duration())) Patch(patch);
#ifndef ENCODER_OUTPUT_WEBM_WRITER_FILE_FINISHER_H_
#define ENCODER_OUTPUT_WEBM_WRITER_FILE_FINISHER_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace encoder {

// Bytes to write over bytes already written, `at` from the start of the output.
struct OutputPatch {
  uint64_t at;
  std::string bytes;
};

// One task only, like the writer it serves. Offsets are from the start of the output.
class FileFinisher {
 public:
  // A Duration element: ID, size, 8-byte float.
  static constexpr std::size_t kDurationLength = 11;

  // The Segment's 8-byte size field is at `size_offset`, its first child at `data_offset`.
  void SegmentAt(uint64_t size_offset, uint64_t data_offset);
  // Appends the Void that the SeekHead takes at the end; `at` is where it starts.
  void ReserveSeekHead(std::string& out, uint64_t at);
  // Appends the Void, kDurationLength bytes, that Duration takes at the end, inside Info.
  void ReserveDuration(std::string& out, uint64_t at);
  // Info and Tracks start at `at`.
  void InfoAt(uint64_t at) { info_ = at - segment_data_; }
  void TracksAt(uint64_t at) { tracks_ = at - segment_data_; }
  // A key frame of `track` at `time` (ticks), in the Cluster that starts at `cluster_at`.
  void AddCue(uint64_t time, uint64_t track, uint64_t cluster_at);

  // Appends the Cues element, when there are key frames, to `out`, which starts at `at`.
  void AppendCues(std::string& out, uint64_t at);
  // The patches that finish a file whose bytes end at `end`, the Segment's size last: Duration
  // (`duration` ticks, when known and room was kept), the SeekHead (when room was kept), the
  // Segment's size.
  std::vector<OutputPatch> Patches(uint64_t end, std::optional<double> duration) const;

 private:
  struct CuePoint {
    uint64_t time;
    uint64_t track;
    uint64_t cluster_position;  // from the Segment's data
  };

  uint64_t segment_size_offset_ = 0;
  uint64_t segment_data_ = 0;
  std::optional<uint64_t> seek_head_offset_;
  std::optional<uint64_t> duration_offset_;
  // From the Segment's data, as SeekHead and Cues count.
  std::optional<uint64_t> info_;
  std::optional<uint64_t> tracks_;
  std::optional<uint64_t> cues_;
  std::vector<CuePoint> cue_points_;
};

}  // namespace encoder

#endif  // ENCODER_OUTPUT_WEBM_WRITER_FILE_FINISHER_H_
