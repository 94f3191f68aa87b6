// Stage output: the writer task between the recording and standard output, and the WebM writer
// beneath it. It may include common, input and base/; not the launch, the page or anything above.
//
// The writer of standard output: takes the recording's chunks (output_chunk.h) from the encoder's
// output-chunk queue and writes each one before it takes the next, so that the video reaches its
// reader as it is recorded. A ByteSink is where the bytes go; FdSink writes a file descriptor.
//
//   base::Signal done;
//   std::thread([chunks, sink, rate, done, budget] {
//     encoder::writeWebMChunks(*chunks, *sink, rate, done, budget);
//   }).detach();
//   done.Wait();  // every chunk written, or a write failed
#ifndef ENCODER_OUTPUT_CHUNK_WRITER_H_
#define ENCODER_OUTPUT_CHUNK_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/byte_budget.h"
#include "base/error.h"
#include "base/queue.h"
#include "base/signal.h"
#include "encoder/common/recording_types.h"

namespace encoder {

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // The writing task only. Writes up to `size` bytes (at least one, or fails) and returns how many.
  virtual base::Result<std::size_t> Write(const char* data, std::size_t size) = 0;
  // The writing task only, before the first Write. Whether bytes already written can be
  // overwritten with WriteAt, which the WebM writer needs to finish a seekable file.
  virtual bool CanPatch() { return false; }
  // The writing task only. Writes all of `bytes` at `offset` from the start, leaving the position
  // of Write as it is. Errors: the sink's, or a sink that cannot patch.
  virtual base::Status WriteAt(uint64_t offset, std::string_view bytes);
  // The writing task only, once, after the last write of a video written whole. Makes what was
  // written all there is (a file that held more before gets cut at the end of ours). Errors: the
  // sink's.
  virtual base::Status End() { return base::Ok(); }
  // Any thread. The output in words for an error line ("standard output (/dev/full)").
  virtual std::string Name() const { return "the output"; }
};

// A sink on an open file descriptor, which it neither owns nor closes. Interrupted writes are
// repeated; a descriptor in non-blocking mode is waited on. SIGPIPE keeps whatever disposition
// the process has: with the default one a broken pipe ends the process.
class FdSink : public ByteSink {
 public:
  // Create it before anything is written to `fd`: it notes where the descriptor starts.
  explicit FdSink(int fd);
  base::Result<std::size_t> Write(const char* data, std::size_t size) override;
  // True for a regular file opened without O_APPEND whose offset is 0: what we write is the whole
  // file. A pipe, socket, terminal or /dev/null, a file appended to or written from the middle
  // gets a live stream.
  bool CanPatch() override;
  base::Status WriteAt(uint64_t offset, std::string_view bytes) override;
  // For a file that CanPatch (opened without truncation, `1<>old.webm`): cuts off the old file's
  // bytes past the furthest one written. Errors: "ftruncate: <errno text>".
  base::Status End() override;
  // "standard output" or "descriptor N", with what it is: a path ("standard output (/dev/full)"),
  // "a pipe" or "a socket".
  std::string Name() const override;

 private:
  int fd_;
  bool whole_file_ = false;  // a regular file written from offset 0 without O_APPEND
  uint64_t end_ = 0;         // with whole_file_: the furthest byte written, plus one
};

// The writing task only. Writes all of `bytes`, continuing after partial writes. Errors: the
// sink's, at the first failed write.
base::Status writeAll(ByteSink& sink, std::string_view bytes);

// The writer task's next chunk, counted out of `budget` (when set) as it is taken: what the writer
// holds from then on is bounded by the writer itself (one chunk, or MP4's open fragment), so that
// the budget counts only what waits and a writer that holds a frame can never keep it full.
std::optional<OutputChunk> takeChunk(OutputQueue& chunks, base::ByteBudget* budget);

// The writer task with the WebM writer (webm_writer/webm_writer.h) in front of `sink`: coded
// frames are muxed (webm_muxer/webm_muxer.h) with the levels of their stream
// (track/video_track.h), container bytes taken as they came; the elements go out as they
// complete; with `frame_rate` the blocks are re-timed to it; when the sink can patch, the file is
// finished once the queue is closed and empty. A frame the muxer refuses is said once and the rest
// dropped; a failed write stops the task and any patching and is returned, for the driver to
// report. Counts each chunk out of `budget` as it takes it. Closes `done` on every way out.
base::Status writeWebMChunks(OutputQueue& chunks, ByteSink& sink, std::optional<double> frame_rate,
                             base::Signal done, std::shared_ptr<base::ByteBudget> budget = nullptr);

}  // namespace encoder

#endif  // ENCODER_OUTPUT_CHUNK_WRITER_H_
