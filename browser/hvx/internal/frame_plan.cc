#include "browser/hvx/internal/frame_plan.h"

#include "browser/hvx/internal/str.h"

namespace hvx::internal {

std::size_t ClientFrameHeaderSize(std::size_t payload) {
  constexpr std::size_t kMask = 4;
  if (payload <= 125) return 2 + kMask;
  if (payload <= 65535) return 4 + kMask;
  return 10 + kMask;
}

std::size_t DeflateBound(std::size_t size) {
  // zlib's conservative bound for any window and memory level (stored blocks at worst), plus the
  // empty block and the sync flush Beast appends to end a message (it drops the last 4 bytes).
  return size + ((size + 7) >> 3) + ((size + 63) >> 6) + 5 + 6 + 6;
}

base::Result<bool> PlanFrame(std::size_t size, bool deflate, std::size_t compress_threshold,
                             std::size_t frame_limit) {
  if (deflate && size <= compress_threshold) {
    const std::size_t bound = DeflateBound(size);
    if (ClientFrameHeaderSize(bound) + bound <= frame_limit) return true;
  }
  if (ClientFrameHeaderSize(size) + size <= frame_limit) return false;
  return base::Fail(internal::Cat(
      "message too large: ", size, " bytes do not fit in one WebSocket frame of at most ",
      frame_limit, " bytes (use a larger write buffer or compression)"));
}

}  // namespace hvx::internal
