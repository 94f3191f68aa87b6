/*
 * Finds the timestamp and reference fields inside a block's bytes, then copies the block to an
 * output string with those fields patched. The offsets found by readBlock are what Write patches
 * at. Place works from the count of video frames that Write advances, so a block's Write has to
 * come before the next block's Place. Write also records old and new times, and later blocks'
 * references are looked up there, so a block must be written before one that refers to it.
 * Duration reads the counters Write leaves behind.
 */
#include "encoder/output/webm_writer/block_retimer.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "encoder/output/webm_writer/ebml.h"

namespace encoder {
namespace {

// Blocks remembered for mapping ReferenceBlock values: the recorder refers to the last one.
constexpr std::size_t kRecentBlocks = 16;

// Overwrites `length` bytes of `out` at `at` with the big-endian `value`.
void putBigEndian(std::string& out, std::size_t at, uint64_t value, std::size_t length) {
  // The bytes must already exist in `out`. Higher bits are dropped, so a negative value cast to
  // unsigned comes out as two's complement: -34 in two bytes is FF DE.
  for (std::size_t i = 0; i < length; ++i) {
    out[at + i] = static_cast<char>(value >> (8 * (length - 1 - i)));
  }
}

bool fitsSigned(int64_t value, std::size_t length) {
  // Returning early also keeps the shift below within 63 bits. For one byte the range is -128 to
  // 127.
  if (length >= 8) return true;
  const int64_t low = -(int64_t{1} << (8 * length - 1));
  return value >= low && value < -low;
}

}  // namespace

base::Result<BlockLayout> readBlock(const ebml::Item& item) {
  const std::string_view whole = item.bytes;
  BlockLayout layout;
  // Where the Block's own bytes start within `whole`.
  std::size_t block_at = item.header.length();
  if (item.header.id == ebml::kBlockGroup) {
    std::optional<std::size_t> found;
    // Runs along the children as an offset into the whole element, not into the payload, so that
    // Write can use the offsets on its copy.
    std::size_t at = item.header.length();
    QEL_RETURN_IF_ERROR(ebml::ForEachChild(
        ebml::PayloadOf(item.header, whole),
        [&](const ebml::Header& child, std::string_view bytes) -> base::Status {
          if (child.id == ebml::kBlock && !found) found = at + child.length();
          // Reading `*child.size` is sound because ForEachChild rejects children of unknown size
          // before it calls the visitor.
          if (child.id == ebml::kReferenceBlock && !layout.reference && *child.size >= 1 &&
              *child.size <= 8) {
            layout.reference =
                BlockLayout::Reference{at, bytes.size(), static_cast<std::size_t>(*child.size)};
          }
          at += bytes.size();
          return base::Ok();
        }));
    if (!found) return base::Fail("a BlockGroup without a Block");
    block_at = *found;
  }
  const auto track = ebml::ReadVarint(whole.substr(block_at));
  // The 3 bytes after the track number are the 16-bit timestamp and the flags, both read below.
  if (!track || whole.size() < block_at + track->second + 3) return base::Fail("a block cut short");
  layout.track = track->first;
  layout.time_at = block_at + track->second;
  layout.relative = ebml::ReadInt(whole.substr(layout.time_at, 2));
  const uint8_t flags = static_cast<uint8_t>(whole[layout.time_at + 2]);
  // A Block inside a BlockGroup carries no key flag, so there the absence of a reference decides.
  layout.key = item.header.id == ebml::kSimpleBlock ? (flags & 0x80) != 0 : !layout.reference;
  return layout;
}

int64_t BlockRetimer::Place(bool video, int64_t from) const {
  if (!video || !frame_rate_) return from;
  // At 30 frames per second and 1,000,000 ns per tick this is 33.33 ticks, so frames land at 0,
  // 33, 67, 100. Multiplying by the frame count, rather than adding a rounded step, keeps rounding
  // errors from piling up.
  const double ticks_per_frame = 1e9 / (*frame_rate_ * static_cast<double>(timestamp_scale_));
  return std::llround(static_cast<double>(video_frames_) * ticks_per_frame);
}

void BlockRetimer::Write(const ebml::Item& item, const BlockLayout& block, bool video, int64_t from,
                         int64_t to, int64_t cluster_time, std::string& out) {
  const std::string_view whole = item.bytes;
  // A ReferenceBlock names the block it refers to by time, which the new timestamps change.
  // Matroska counts it from this block (signed); the browser's muxer writes the other block's
  // own timestamp, unsigned. Either is kept as it was meant, for the blocks' new times.
  std::optional<int64_t> new_reference;
  bool absolute = false;
  const auto& reference = block.reference;
  if (reference) {
    const std::string_view value = whole.substr(reference->value_at(), reference->value_length);
    const int64_t relative_value = ebml::ReadInt(value);
    const uint64_t absolute_value = ebml::ReadUint(value);
    // This block joins the list at the end of Write, so it cannot match itself. When several
    // entries match, the latest wins; when none does, the reference bytes stay as they were.
    for (const Mapped& m : recent_) {
      if (m.track != block.track) continue;
      // Say the block at 80 moves to 67 and the one at 40 went to 33. A signed -40 gives 80 - 40 =
      // 40 and becomes 33 - 67 = -34, while an unsigned 40 matches the entry's own time and
      // becomes 33.
      if (m.from == from + relative_value) {
        new_reference = m.to - to;
        absolute = false;
      } else if (static_cast<uint64_t>(m.from) == absolute_value) {
        new_reference = m.to;
        absolute = true;
      }
    }
  }
  const std::size_t start = out.size();
  out.append(whole);
  // The caller must choose a Cluster whose time is within -32768 to 32767 ticks of `to`, since two
  // bytes are kept.
  putBigEndian(out, start + block.time_at, static_cast<uint64_t>(to - cluster_time), 2);
  if (new_reference) {
    const std::size_t width = reference->value_length;
    // The width test comes first because shifting a 64-bit value by 64 is undefined.
    const bool fits = absolute
                          ? width >= 8 || static_cast<uint64_t>(*new_reference) >> (8 * width) == 0
                          : fitsSigned(*new_reference, width);
    if (fits) {
      putBigEndian(out, start + reference->value_at(), static_cast<uint64_t>(*new_reference),
                   width);
    } else {
      // Wider than before (a low frame rate spreads frames out): the BlockGroup is written anew
      // around its children, only that one grown.
      const std::string group = out.substr(start);
      out.resize(start);
      std::string payload =
          group.substr(item.header.length(), reference->at - item.header.length());
      if (absolute) {
        ebml::AppendUint(payload, ebml::kReferenceBlock, static_cast<uint64_t>(*new_reference));
      } else {
        ebml::AppendInt(payload, ebml::kReferenceBlock, *new_reference);
      }
      payload.append(group, reference->at + reference->length);
      ebml::AppendID(out, ebml::kBlockGroup);
      // The old size field's width serves as a minimum, so the header grows only if the new
      // payload needs it.
      ebml::AppendSize(out, payload.size(), item.header.size_length);
      out.append(payload);
    }
  }
  recent_.push_back({block.track, from, to});
  // The limit counts blocks of all tracks together, so audio blocks also push out older video
  // entries.
  if (recent_.size() > kRecentBlocks) recent_.pop_front();
  if (video) {
    ++video_frames_;
    if (!first_video_time_) first_video_time_ = to;
    last_video_time_ = std::max(last_video_time_.value_or(to), to);
  }
}

std::optional<double> BlockRetimer::Duration() const {
  if (!last_video_time_) return std::nullopt;
  if (frame_rate_) {
    // 90 frames at 30 per second and 1,000,000 ns per tick give 3000 ticks.
    return static_cast<double>(video_frames_) * 1e9 /
           (*frame_rate_ * static_cast<double>(timestamp_scale_));
  }
  // Frames at 0, 33 and 67 are on average 33.5 ticks apart, so the length is 100.5. The count
  // check avoids dividing by zero for a single frame.
  const double frame = video_frames_ > 1
                           ? static_cast<double>(*last_video_time_ - *first_video_time_) /
                                 static_cast<double>(video_frames_ - 1)
                           : 1e6 / static_cast<double>(timestamp_scale_);  // 1 ms
  return static_cast<double>(*last_video_time_) + frame;
}

}  // namespace encoder
