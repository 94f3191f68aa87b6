/*
 * Turns a byte stream that arrives in arbitrary pieces into a sequence of items. Append adds to a
 * buffer, and Next looks at its unread part, hands out at most one item and moves the buffer
 * offset and the stream offset forward together. The stack of open masters gives the depth and the
 * limits that children are checked against. Items view the buffer without copying, so they must be
 * used before the next Append, which may move or reallocate it.
 */
#include "encoder/output/webm_writer/ebml_reader.h"

#include <fmt/format.h>

namespace encoder::ebml {
namespace {

// Once this much has been handed out, the buffer drops it.
constexpr std::size_t kCompactAt = 64 << 10;

// What may stand inside a Cluster; any other element ends a Cluster of unknown size.
bool isClusterChild(uint32_t id) {
  switch (id) {
    case kTimestamp:
    case 0x5854:  // SilentTracks
    case kPosition:
    case kPrevSize:
    case kSimpleBlock:
    case kBlockGroup:
    case 0xAF:  // EncryptedBlock
    case kVoid:
    case kCRC32:
      return true;
    default:
      return false;
  }
}

}  // namespace

void Reader::Append(std::string_view bytes) {
  // Waiting until at least half the buffer is read means an erase moves no more bytes than it
  // drops, which keeps the cost low for long streams.
  if (read_ >= kCompactAt && read_ * 2 >= buffer_.size()) {
    buffer_.erase(0, read_);
    read_ = 0;
  }
  buffer_.append(bytes);
}

base::Result<std::optional<Item>> Reader::fail(std::string message) {
  // Makes later calls to Next fail at once, since the position of the next element is no longer
  // known.
  failed_ = true;
  return base::Fail(fmt::format("{} at byte {}", message, consumed_));
}

base::Result<std::optional<Item>> Reader::Next(bool at_end) {
  if (failed_) return base::Fail("the stream was already found broken");
  const auto close = [this]() -> std::optional<Item> {
    Item item;
    item.kind = Item::kClose;
    item.header.id = open_.back().id;
    open_.pop_back();
    item.depth = static_cast<int>(open_.size());
    return item;
  };
  // One master is closed per call. If a Cluster and its Segment end at the same offset, two calls
  // return the two closes, innermost first.
  if (!open_.empty() && open_.back().end && consumed_ >= *open_.back().end) return close();
  const std::string_view available = Pending();
  if (available.empty()) {
    if (at_end && !open_.empty()) return close();
    return std::nullopt;
  }
  auto read = ReadHeader(available);
  if (!read) return fail(read.error().message());
  if (!*read) {
    if (at_end) return fail("the stream ends inside an element header");
    return std::nullopt;
  }
  const Header header = **read;
  // The offset is zero just for the first element, so this checks how the stream begins.
  if (consumed_ == 0 && header.id != kEBML) return fail("not an EBML stream");
  if (!open_.empty() && !open_.back().end) {
    const uint32_t parent = open_.back().id;
    if ((parent == kCluster && !isClusterChild(header.id)) ||
        (parent == kSegment && header.id == kEBML)) {
      // Nothing is consumed here. The next call reads the same header again one level up, so a
      // second Cluster first closes the one before it and is then opened itself.
      return close();
    }
  }
  const bool bounded = !open_.empty() && open_.back().end.has_value();
  const uint64_t parent_end = bounded ? *open_.back().end : 0;
  const auto overruns = [&](uint64_t length) {
    // The second test catches a sum that wraps past 64 bits and would look small.
    return bounded && (consumed_ + length > parent_end || consumed_ + length < consumed_);
  };
  Item item;
  item.header = header;
  item.depth = static_cast<int>(open_.size());
  // The depth counts as well as the ID: a Cluster is opened directly under the Segment, and
  // elsewhere the same ID is handled as an ordinary element.
  const bool master =
      (item.depth == 0 && header.id == kSegment) || (item.depth == 1 && header.id == kCluster);
  if (master) {
    if (overruns(header.length() + header.size.value_or(0))) {
      return fail("a Cluster runs past its Segment");
    }
    item.kind = Item::kOpen;
    item.bytes = available.substr(0, header.length());
    // The end is kept as a stream offset, so it stays valid when Append compacts the buffer.
    open_.push_back({header.id, header.size
                                    ? std::optional(consumed_ + header.length() + *header.size)
                                    : std::nullopt});
    read_ += header.length();
    consumed_ += header.length();
    return item;
  }
  if (!header.size) return fail(fmt::format("element 0x{:X} of unknown size", header.id));
  // Checked before waiting for the payload, so an oversized element fails on its header instead of
  // filling the buffer.
  if (*header.size > kMaxElementSize) {
    return fail(fmt::format("element 0x{:X} of {} bytes is too large", header.id, *header.size));
  }
  const uint64_t length = header.length() + *header.size;
  if (overruns(length)) return fail(fmt::format("element 0x{:X} runs past its parent", header.id));
  if (available.size() < length) {
    if (at_end) return fail("the stream ends inside an element");
    // Nothing has been consumed, so the header is parsed again once more bytes have been appended.
    return std::nullopt;
  }
  item.kind = Item::kElement;
  item.bytes = available.substr(0, length);
  read_ += length;
  consumed_ += length;
  return item;
}

}  // namespace encoder::ebml
