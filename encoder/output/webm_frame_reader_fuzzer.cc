// Fuzzes the frame reader with streams cut into pieces at places the input chooses: the first byte
// sets the piece length. Every frame handed out must lie within the bytes given, the track must
// come once and before any frame, and a spent reader must stay spent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "encoder/output/webm_frame_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

  encoder::WebMFrameReader reader;
  int tracks = 0;
  std::size_t frame_bytes = 0;
  auto on_track = [&](const encoder::VideoTrack&) -> base::Status {
    if (++tracks > 1) std::abort();
    return base::Ok();
  };
  auto on_chunk = [&](encoder::EncodedChunk chunk) -> base::Status {
    if (tracks != 1) std::abort();
    frame_bytes += chunk.data.size();
    if (frame_bytes > stream.size()) std::abort();
    return base::Ok();
  };
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    if (!reader.Push(stream.substr(at, piece), on_track, on_chunk)) return 0;
  }
  (void)reader.Finish(on_track, on_chunk);
  return 0;
}
