// The writer task for MP4: it hands the recording's coded frames straight to the MP4 writer
// (mp4_writer/mp4_writer.h), the track with the levels of its stream (track/video_track.h): a
// finished fast-start file when the sink can patch, fragments as they come on a pipe. Container
// bytes (a browser recorder's WebM, which the set-up refuses for MP4; a stand-in encoder's) are
// read back by the frame reader (webm_frame_reader.h).
//
//   std::thread([&] { encoder::writeMp4Chunks(*chunks, sink, STDOUT_FILENO, rate, done, budget);
//   });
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

// The most frame bytes an MP4 fragment holds before it is written (a larger frame is a fragment of
// its own): the writer's own memory, beside the output budget, which counts a chunk out as the
// writer takes it.
inline constexpr std::size_t kMp4FragmentBytes = std::size_t{512} << 10;

// The writer task. Writes the chunks' video into `sink` as MP4, the frames at i / `frame_rate`
// when given, else at the chunks' own microsecond timestamps; `fd` is the file behind the sink
// (for the frames a finished file moves), or -1. A stream that cannot go into MP4 (bytes that are
// not WebM, a codec MP4 cannot carry, a frame the writer refuses) is logged once and the rest of
// the chunks are taken and dropped; a failed write, or a finish that cannot complete, stops the
// task and is returned, for the driver to report. Counts each chunk out of `budget` as it takes
// it. Closes `done` on every way out.
base::Status writeMp4Chunks(OutputQueue& chunks, ByteSink& sink, int fd,
                            std::optional<double> frame_rate, base::Signal done,
                            std::shared_ptr<base::ByteBudget> budget = nullptr);

}  // namespace encoder

#endif  // ENCODER_OUTPUT_MP4_CHUNK_WRITER_H_
