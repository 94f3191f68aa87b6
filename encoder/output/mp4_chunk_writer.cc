#include "encoder/output/mp4_chunk_writer.h"

#include <utility>

#include "base/log/log.h"
#include "base/scope_exit.h"
#include "encoder/output/mp4_sink_output.h"
#include "encoder/output/mp4_writer/mp4_writer.h"
#include "encoder/output/track/video_track.h"
#include "encoder/output/webm_frame_reader.h"

namespace encoder {

base::Status writeMp4Chunks(OutputQueue& chunks, ByteSink& sink, int fd,
                            std::optional<double> frame_rate, base::Signal done,
                            std::shared_ptr<base::ByteBudget> budget) {
  base::ScopeExit cleanup;
  cleanup.Defer([done] { done.Close(); });
  SinkMp4Output output(sink, fd);
  Mp4Writer writer({.frame_rate = frame_rate,
                    .finish = sink.CanPatch(),
                    .max_fragment_bytes = kMp4FragmentBytes},
                   output);
  WebMFrameReader reader;
  bool started = false;
  // Errors of the MP4 writer are the output's once it has started: they end the task. Errors of
  // the stream (the reader's, or a track MP4 cannot take) are said once, and the rest dropped.
  bool output_failed = false;
  const auto on_track = [&](const VideoTrack& track) -> base::Status {
    auto status = writer.Start(WithStreamLevels(track, frame_rate));
    if (!status) {
      // The header's write failed (the output's failure), or the track is one MP4 cannot take.
      output_failed = output.failed();
      return status;
    }
    started = true;
    return base::Ok();
  };
  const auto on_chunk = [&](EncodedChunk chunk) -> base::Status {
    auto status = writer.Add(std::move(chunk));
    if (!status) output_failed = true;
    return status;
  };
  bool stream_failed = false;
  const auto failed = [&](const base::Status& status) {
    if (output_failed) return true;
    stream_failed = true;
    base::log::Warningf(
        "webm encoder: the recording cannot be written as MP4 (%s); the rest of it "
        "is dropped",
        status.error().message());
    return false;
  };
  bool read_back = false;  // container bytes came: the frame reader has the stream
  while (auto chunk = takeChunk(chunks, budget.get())) {
    if (stream_failed) continue;
    base::Status status = base::Ok();
    if (auto* bytes = std::get_if<std::string>(&*chunk)) {
      if (started && !read_back) {
        status = base::Fail("container bytes after coded frames");
      } else {
        read_back = true;
        status = reader.Push(*bytes, on_track, on_chunk);
      }
    } else if (read_back) {
      status = base::Fail("coded frames after container bytes");
    } else {
      CodedFrame& frame = std::get<CodedFrame>(*chunk);
      if (!started) status = on_track(*frame.track);
      if (status) status = on_chunk(std::move(frame.chunk));
    }
    if (!status && failed(status)) return status;
  }
  if (!stream_failed && read_back) {
    if (auto status = reader.Finish(on_track, on_chunk); !status && failed(status)) return status;
  }
  if (started) return writer.Finish();
  return base::Ok();
}

}  // namespace encoder
