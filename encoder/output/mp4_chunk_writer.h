// The writer task for MP4: it takes the same recorded stream the WebM writer takes (a live WebM,
// as the page's coder's chunks are muxed, or segments joined), reads its frames back
// (webm_frame_reader.h) and hands them to the MP4 writer (mp4_writer/mp4_writer.h): a finished
// fast-start file when the sink can patch, fragments as they come on a pipe.
//
//   std::thread([&] { encoder::writeMp4Chunks(*chunks, sink, STDOUT_FILENO, rate, done); });
#ifndef ENCODER_OUTPUT_MP4_CHUNK_WRITER_H_
#define ENCODER_OUTPUT_MP4_CHUNK_WRITER_H_

#include <cstddef>
#include <optional>
#include <string>

#include "base/queue.h"
#include "base/signal.h"
#include "encoder/common/recording_types.h"
#include "encoder/output/chunk_writer.h"

namespace encoder {

// The most frame bytes an MP4 fragment holds before it is written: under the output budget, so
// that a fragment waiting for its next key frame can never hold the budget full and stall the
// recording that would bring that frame.
inline constexpr std::size_t kMp4FragmentBytes = kOutputBudgetBytes / 2;

// The writer task. Writes the chunks' video into `sink` as MP4, the frames at i / `frame_rate`
// when given, else at the stream's own timestamps; `fd` is the file behind the sink (for the
// frames a finished file moves), or -1. A stream that cannot go into MP4 (not WebM, a codec MP4
// cannot carry) is logged once and the rest of the chunks are taken and dropped; a failed write,
// or a finish that cannot complete, stops the task and is returned, for the driver to report.
// Closes `done` on every way out.
base::Status writeMp4Chunks(base::Queue<std::string>& chunks, ByteSink& sink, int fd,
                            std::optional<double> frame_rate, base::Signal done);

}  // namespace encoder

#endif  // ENCODER_OUTPUT_MP4_CHUNK_WRITER_H_
