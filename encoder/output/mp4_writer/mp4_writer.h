// The MP4 (ISO-BMFF) writer of a video whose frames the page coded itself: it takes the track and
// one encoded chunk per frame, in order, and writes
//   - to a live stream (a pipe): a fragmented MP4, ftyp and a moov with mvex at Start, then a
//     moof+mdat fragment for each run of frames from a key frame, each written once the next
//     fragment begins (a fragment also ends after max_fragment_duration_us or
//     max_fragment_bytes, which bound the memory it takes);
//   - to a file that can be finished: the same fragmented MP4 while it runs, so that a process
//     killed at any moment leaves the fragments written so far playable, with free space held
//     after the moov; at Finish, a moov with the whole index (stts, stss, stsc, stsz, stco or
//     co64) is written over the first one and every moof is turned into a free box. The file is
//     then an ordinary fast-start MP4: ftyp, moov, then the frames' mdat boxes. When the index
//     outgrows the space held, the frames are moved forward to make room (read back through
//     ReadAt); an output that cannot read gets the index at the end instead (fast_start() false).
// Frame i is at exactly i / frame_rate when there is one (media_clock.h), else at the chunk's own
// timestamp in microseconds. No frame is kept beyond its fragment: what grows with the video is
// the index of a finished file, 4 bytes a frame, 4 a key frame and 24 a fragment.
//
//   class FileOutput : public encoder::Mp4Output { ... write(2), pwrite(2), pread(2) ... };
//   FileOutput out(fd);
//   encoder::Mp4Writer writer({.frame_rate = 30, .finish = true}, out);
//   QEL_RETURN_IF_ERROR(writer.Start(track));
//   for (auto& chunk : chunks) QEL_RETURN_IF_ERROR(writer.Add(std::move(chunk)));
//   QEL_RETURN_IF_ERROR(writer.Finish());
#ifndef ENCODER_OUTPUT_MP4_WRITER_MP4_WRITER_H_
#define ENCODER_OUTPUT_MP4_WRITER_MP4_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "encoder/common/encoded_chunk.h"
#include "encoder/output/mp4_writer/media_clock.h"

namespace encoder {

// Where the writer puts its bytes.
class Mp4Output {
 public:
  virtual ~Mp4Output() = default;
  // The writer's task. Appends `bytes` after everything written so far. Errors: the output's.
  virtual base::Status Append(std::string_view bytes) = 0;
  // The writer's task; only for a writer that finishes. Writes `bytes` at `offset` from the
  // start, over bytes already appended or, at the end, extending the file. Errors: the output's.
  virtual base::Status WriteAt(uint64_t offset, std::string_view bytes) = 0;
  // The writer's task; only for a writer that finishes and only when the index outgrows the
  // space held for it. Reads up to `size` bytes at `offset` (at least one) into `data` and says
  // how many. Errors: the output's; this default cannot read.
  virtual base::Result<std::size_t> ReadAt(uint64_t offset, char* data, std::size_t size);
};

// The free space held after the first moov of a file that will be finished: the finished moov's
// index of 36000 frames at a fixed rate (20 minutes at 30 fps) fits in it. Longer videos move
// their frames forward at the end: 0.2 s a GB from the page cache, 1.5 s from disk
// (mp4_writer_benchmark).
inline constexpr uint64_t kDefaultMoovReserve = 192 * 1024;

struct Mp4WriterOptions {
  // Frames per second; nullopt keeps the chunks' timestamps (microseconds).
  std::optional<double> frame_rate{};
  // Write a finished fast-start file at Finish (needs WriteAt); else a live fragmented stream.
  bool finish = false;
  // When finishing: bytes of free space held after the first moov for the finished one.
  uint64_t moov_reserve = kDefaultMoovReserve;
  // A fragment ends at the next key frame, or earlier once it holds this much video or data.
  int64_t max_fragment_duration_us = 1'000'000;
  std::size_t max_fragment_bytes = 8 * 1024 * 1024;
};

class Mp4Writer {
 public:
  Mp4Writer(Mp4WriterOptions options, Mp4Output& output);

  // One task only, once, first. Writes ftyp and the first moov (and the free space held).
  // Errors: a track that cannot go into MP4 (sample_entry.h), a frame rate out of range
  // (media_clock.h), the output's. After an error the writer must not be used again.
  base::Status Start(const VideoTrack& track);
  // One task only, after Start. Takes the next frame; writes the fragment before it when this
  // frame begins a new one. Errors: a chunk of 4 GiB or more, the output's; after one the writer
  // must not be used again.
  base::Status Add(EncodedChunk chunk);
  // One task only, once, after the last Add: writes the last fragment and, when finishing, the
  // finished file. Errors: Start not called or failed, the output's.
  base::Status Finish();

  // Once finished: whether the index came before the frames (false: it is at the end).
  bool fast_start() const { return fast_start_; }
  // Frames taken so far.
  uint64_t frames() const { return frames_; }

 private:
  struct Sample {
    uint32_t size;
    uint32_t duration;  // track ticks; 0 until the next frame's time is known
    bool key;
  };
  struct Fragment {
    uint64_t start_time = 0;  // track ticks
    std::vector<Sample> samples;
    std::string data;
  };
  struct Chunk {
    uint64_t moof_offset;  // where the moof that becomes free space starts
    uint64_t data_offset;  // where the samples start, in the mdat after it
    uint32_t samples;
  };
  struct TimeRun {
    uint32_t count;
    uint32_t delta;
  };

  base::Status append(std::string_view bytes);
  base::Status flushFragment();
  void recordSample(const Sample& sample);
  // The moov: with an empty index and mvex for the fragments, or finished, with the index of
  // every frame whose chunk offsets are moved by `shift`.
  std::string moov(bool finished, uint64_t shift) const;
  base::Status finishFile();
  base::Status moveFrames(uint64_t shift);
  // Turns the fragments' moof boxes, now `shift` bytes further on, into free space.
  base::Status freeMoofs(uint64_t shift);

  Mp4WriterOptions options_;
  Mp4Output& output_;
  bool started_ = false;
  bool failed_ = false;
  VideoTrack track_;
  std::string sample_entry_;
  std::optional<mp4::MediaClock> clock_;  // nullopt: microseconds
  uint32_t timescale_ = 1'000'000;

  uint64_t written_ = 0;     // bytes appended so far
  uint64_t moov_start_ = 0;  // the first moov, then the space held after it
  uint64_t data_start_ = 0;  // the first fragment
  uint32_t sequence_ = 0;    // moof sequence number

  uint64_t frames_ = 0;
  std::optional<int64_t> first_timestamp_us_;
  uint64_t last_time_ = 0;  // the last frame's time, in track ticks
  std::optional<int64_t> last_duration_us_;
  Fragment fragment_;

  // The index of a finished file.
  std::vector<uint32_t> sizes_;
  std::vector<uint32_t> sync_;  // 1-based sample numbers of key frames
  std::vector<Chunk> chunks_;
  std::vector<TimeRun> times_;
  uint64_t duration_ = 0;
  bool fast_start_ = false;
};

}  // namespace encoder

#endif  // ENCODER_OUTPUT_MP4_WRITER_MP4_WRITER_H_
