// The re-timing of the WebM writer's blocks. With a frame rate the i-th video frame's timestamp
// becomes round(i / rate) in the stream's timestamp scale, whatever the recorder stamped on it;
// without one every block keeps its time. Either way a block is written anew relative to the
// Cluster it lands in, and a ReferenceBlock, which names another block by time, is changed to
// name the same block at its new time. The writer decides where Clusters go; this unit only says
// where each block lands and writes it there.
//
//   BlockRetimer retimer(30.0);
//   auto block = readBlock(item);                   // a SimpleBlock or BlockGroup
//   const int64_t to = retimer.Place(video, from);  // its new timestamp
//   retimer.Write(item, *block, from, to, cluster_time, out);
#ifndef ENCODER_OUTPUT_WEBM_WRITER_BLOCK_RETIMER_H_
#define ENCODER_OUTPUT_WEBM_WRITER_BLOCK_RETIMER_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "base/error.h"
#include "encoder/output/webm_writer/ebml_reader.h"

namespace encoder {

// Where the parts of a SimpleBlock or BlockGroup are, within the whole element's bytes.
struct BlockLayout {
  // A BlockGroup's ReferenceBlock child, when it has one of 1 to 8 bytes.
  struct Reference {
    std::size_t at;      // the element's offset
    std::size_t length;  // the whole element's
    std::size_t value_length;
    std::size_t value_at() const { return at + length - value_length; }
  };
  uint64_t track = 0;
  std::size_t time_at = 0;  // the 16-bit relative timestamp
  int64_t relative = 0;     // its value
  bool key = false;         // a SimpleBlock's key flag, or a BlockGroup without a reference
  std::optional<Reference> reference;
};

// Any thread. The layout of `item`, a whole SimpleBlock or BlockGroup. Errors: "a BlockGroup
// without a Block", "a block cut short", or a malformed child.
base::Result<BlockLayout> readBlock(const ebml::Item& item);

class BlockRetimer {
 public:
  // `frame_rate`: frames per second for the video frames; nullopt keeps every block's time.
  explicit BlockRetimer(std::optional<double> frame_rate) : frame_rate_(frame_rate) {}

  // The stream's Info says how many nanoseconds a tick is (never 0).
  void SetTimestampScale(uint64_t ns_per_tick) { timestamp_scale_ = ns_per_tick; }

  // One task only. The new timestamp, in ticks, of the next block, found at `from` in the
  // stream: with a frame rate a video block goes at its frame's place, anything else stays.
  int64_t Place(bool video, int64_t from) const;

  // One task only. Appends `item` to `out` moved from `from` to `to`, relative to a Cluster at
  // `cluster_time`, with its ReferenceBlock following, and counts it.
  void Write(const ebml::Item& item, const BlockLayout& block, bool video, int64_t from, int64_t to,
             int64_t cluster_time, std::string& out);

  // Video frames written so far.
  uint64_t video_frames() const { return video_frames_; }
  // The video's length in ticks: the last frame's timestamp plus one frame (at the frame rate,
  // or the frames' average spacing, 1 ms for a single frame); nullopt before any video frame.
  std::optional<double> Duration() const;

 private:
  struct Mapped {
    uint64_t track;
    int64_t from;
    int64_t to;
  };

  std::optional<double> frame_rate_;
  uint64_t timestamp_scale_ = 1'000'000;  // ns per tick
  uint64_t video_frames_ = 0;
  std::optional<int64_t> first_video_time_;
  std::optional<int64_t> last_video_time_;
  std::deque<Mapped> recent_;  // the last blocks' old and new times, for ReferenceBlock
};

}  // namespace encoder

#endif  // ENCODER_OUTPUT_WEBM_WRITER_BLOCK_RETIMER_H_
