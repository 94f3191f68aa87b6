// Part of stage output: the container writer on its own, including only base/ and its own files,
// so that it knows nothing of browsers or recordings.
//
// The WebM writer between the recorder and standard output. It reads the recorder's live stream
// element by element and passes it on, changing only what must change:
//   - with a frame rate, the i-th video frame's timestamp becomes round(i / rate) in the stream's
//     timestamp scale (the frame's index decides, not its capture time), with the Clusters cut
//     anew around it: where the browser cut them, at key frames, and where a block's 16-bit
//     relative timestamp would overflow; ReferenceBlock values follow; every video TrackEntry
//     gets the DefaultDuration of one frame, replacing one it had;
//   - when the output can be finished (a regular file written from its start), the header it
//     writes first holds Void space for a SeekHead and for Info's Duration, and each Cluster's
//     size is patched in once it is complete; at the end it appends Cues, then patches Duration,
//     the SeekHead and last the Segment's size. Until that last patch the output is a valid live
//     stream, so a process killed at any moment leaves a playable file.
// The writer routes the elements and cuts the Clusters; the re-timing is block_retimer.h's and
// the finishing file_finisher.h's. Tracks (but for DefaultDuration), the frames' bytes and their
// BlockAdditions are never changed. A stream that is not WebM, or that breaks, is passed on
// unchanged from that point.
//
// Why not libwebm: Debian's libwebm-dev ships only its parser's headers (webm/), not mkvmuxer's,
// and a muxer would write Tracks anew from what it was told rather than carry over what the
// browser wrote. Its parser alone reads the recording at about 150 MB/s; this reader and writer
// together pass it on at about 1 GB/s (webm_writer_benchmark). The tests check the output with
// libwebm's parser.
//
//   class FileOutput : public encoder::WebMOutput { ... write(2) and pwrite(2) ... };
//   FileOutput out(fd);
//   WebMWriter writer({.frame_rate = 30, .finish = true}, out);
//   for (const auto& chunk : chunks) {
//     if (!writer.Push(chunk)) return;  // an output error
//   }
//   (void)writer.Finish();
//
// A muxer in this process hands its frames on as elements instead (PushBlock, after its header
// through Push): the same placing, re-timing and finishing, without reading them back.
#ifndef ENCODER_OUTPUT_WEBM_WRITER_WEBM_WRITER_H_
#define ENCODER_OUTPUT_WEBM_WRITER_WEBM_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "encoder/output/webm_writer/block_retimer.h"
#include "encoder/output/webm_writer/ebml_reader.h"
#include "encoder/output/webm_writer/file_finisher.h"
#include "encoder/output/webm_writer/webm_block.h"

namespace encoder {

// Where the writer puts its bytes.
class WebMOutput {
 public:
  virtual ~WebMOutput() = default;
  // The writer's task. Appends `bytes` after everything written so far. Errors: the output's.
  virtual base::Status Append(std::string_view bytes) = 0;
  // The writer's task; only for a writer that finishes. Overwrites bytes already appended, at
  // `offset` from the start. Errors: the output's.
  virtual base::Status Patch(uint64_t offset, std::string_view bytes) = 0;
};

struct WebMWriterOptions {
  // Frames per second; nullopt keeps the recorder's timestamps.
  std::optional<double> frame_rate;
  // Write a finished file: Duration, SeekHead, Cues and the Segment's size (needs Patch).
  bool finish = false;
  // With a frame rate, the DefaultDuration the video tracks state; nullopt: 1e9 / frame_rate,
  // rounded (the writer task gives an NTSC rate's exact one).
  std::optional<uint64_t> frame_duration_ns{};
};

class WebMWriter {
 public:
  WebMWriter(WebMWriterOptions options, WebMOutput& output);

  // One task only. Takes the next bytes of the recorder's stream and writes every element they
  // complete, in one Append (none when nothing is complete). Errors: the output's; after one the
  // writer must not be used again.
  base::Status Push(std::string_view bytes);
  // One task only. Takes the next block of a stream whose header came through Push, as an
  // element (a muxer's in this process) rather than bytes: it is placed, re-timed and finished
  // exactly as the same bytes pushed would be, without going through the reader (no copy into
  // its buffer, no bound on its size). A block before any Segment, or one that cannot be read,
  // turns the stream to passing on unchanged, as Push does; once it is, the block goes on as the
  // bytes it stands for (AppendBlock). Errors: the output's.
  base::Status PushBlock(const WebMBlock& block);
  // One task only, once, after the last Push: writes what is left and, when finishing, the Cues
  // and the patches. An element cut short at the end holds no whole frame, but its bytes are kept
  // as they came: at the end of a live stream as they are, and in a finished file inside a Void
  // element where they came, so that the file stays whole and finished. Errors: the output's.
  base::Status Finish();

  // Why the stream is being passed on unchanged, once it is; nullopt while it is read as WebM.
  const std::optional<base::Error>& stream_error() const { return stream_error_; }
  // Whether the stream began as WebM (an EBML header), whatever came after.
  bool began_as_webm() const { return seen_header_; }

 private:
  struct Track {
    uint64_t number = 0;
    bool video = false;
  };

  void drain(bool at_end);
  base::Status handle(const ebml::Item& item);
  base::Status segmentChild(const ebml::Item& item);
  base::Status info(const ebml::Item& item);
  base::Status tracks(const ebml::Item& item);
  base::Status block(const ebml::Item& item);
  void openCluster(int64_t timestamp);
  void closeCluster();
  bool isVideo(uint64_t track) const;
  uint64_t offset() const { return written_ + out_.size(); }
  base::Status flush();
  void passThrough(base::Error why);
  void keepCutTail();
  base::Status finishFile();

  WebMWriterOptions options_;
  WebMOutput& output_;
  ebml::Reader reader_;
  std::string out_;       // this Push's bytes, appended in one go
  uint64_t written_ = 0;  // bytes appended before out_
  std::optional<base::Error> stream_error_;
  bool raw_ = false;  // passing bytes on unchanged

  bool seen_header_ = false;
  bool seen_segment_ = false;
  std::vector<Track> tracks_;
  BlockRetimer retimer_;
  FileFinisher finisher_;

  std::optional<int64_t> input_cluster_time_;
  bool input_cluster_started_ = false;
  bool cluster_open_ = false;
  bool cluster_has_blocks_ = false;
  int64_t cluster_time_ = 0;
  uint64_t cluster_offset_ = 0;
  // When finishing: where the open Cluster's size goes, and the sizes to patch in once the bytes
  // they count are out (offset, size field).
  std::optional<uint64_t> cluster_size_offset_;
  std::vector<OutputPatch> size_patches_;
};

}  // namespace encoder

#endif  // ENCODER_OUTPUT_WEBM_WRITER_WEBM_WRITER_H_
