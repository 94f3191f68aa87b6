#include "encoder/input/png_frame_stream.h"

#include <algorithm>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/scope_exit.h"
#include "encoder/input/png_chunk.h"

namespace encoder {
namespace {

// Bytes kept when no signature was found: a signature may have begun in them.
constexpr std::size_t kKeep = kPNGSignature.size() - 1;

// How far past a signature found inside a chunk the splitter waits for that chunk's end, to see
// by its CRC whether the signature is only data. Further than this, or past the end of input, the
// signature is taken as the start of the next image, so that an image cut short in a long chunk
// holds the ones after it back by no more than this.
constexpr std::size_t kChunkLookahead = std::size_t{256} << 10;

constexpr std::size_t kNone = std::string::npos;

// The splitter's pending bytes, pending_[start_, end). Between reads they either begin with the
// signature (an image whose end has not been read yet) or are at most kKeep bytes with none.
//
// An image ends at its IEND chunk when its bytes walk as chunks to it: it is handed on at once,
// and what follows it up to the next signature belongs to no image and is dropped. A signature
// inside a chunk whose CRC holds is data, not a cut. Where the walk cannot go on (bytes that
// cannot open a chunk, an IEND chunk of another form), the image ends at the next signature, as
// does one with a signature inside a chunk that is cut short or whose CRC fails.
//
// Two costs are kept linear in the input. The search for the end of the pending image resumes
// where the last one gave up (kKeep bytes before the new data) instead of rescanning the image
// after every read, and so does the walk over its chunks. And a large image is handed on by
// moving the whole buffer out and copying only the short tail that follows its end; a small one
// is copied out, which is cheaper than moving the buffer and copying the rest of the read. Either
// way the image owns its bytes, so nothing the splitter does afterwards can change them.
class PendingBytes {
 public:
  // Appends `bytes` and hands every image that is now complete to `emit`, in order.
  template <typename Emit>
  void Append(std::string_view bytes, Emit&& emit) {
    Compact();
    pending_.append(bytes);
    EmitComplete(emit, /*at_end=*/false);
  }

  // End of input: hands on every image left, the last one up to the end if it begins with the
  // signature, and drops the rest. With `whole_only` (the input was cut short by a stop) the last
  // one only if it also ends with the IEND chunk: an image whose last bytes were read before the
  // stop is one that was read.
  template <typename Emit>
  void Finish(Emit&& emit, bool whole_only = false) {
    EmitComplete(emit, /*at_end=*/true);
    if (!in_image_) return;
    const std::string_view view = std::string_view(pending_).substr(start_);
    if (whole_only && !view.ends_with(kIENDChunk)) return;
    Compact();
    emit(std::move(pending_));
  }

 private:
  template <typename Emit>
  void EmitComplete(Emit& emit, bool at_end) {
    for (;;) {
      if (!in_image_) {
        const std::size_t at = pending_.find(kPNGSignature, start_);
        if (at == kNone) {
          if (pending_.size() - start_ > kKeep) start_ = pending_.size() - kKeep;
          return;
        }
        BeginImage(at);
      }
      const std::size_t end = ImageEnd(at_end);
      if (end == kNone) return;
      emit(TakeImage(end));
      in_image_ = false;
    }
  }

  void BeginImage(std::size_t at) {
    in_image_ = true;
    start_ = at;
    walk_ = at + kPNGSignature.size();
    walk_stopped_ = false;
    last_chunk_ = kNone;
    checked_end_ = 0;
    resume_ = at + 1;
    candidate_ = kNone;
  }

  // Where the pending image ends, as far as the bytes so far (or, `at_end`, all of them) tell;
  // kNone while that is still open.
  std::size_t ImageEnd(bool at_end) {
    for (;;) {
      if (candidate_ == kNone) {
        candidate_ = pending_.find(kPNGSignature, resume_);
        // The pending image holds at least the signature, so this stays past its start.
        if (candidate_ == kNone) resume_ = pending_.size() - kKeep;
      }
      // A signature inside a chunk whose CRC held is data.
      if (candidate_ != kNone && candidate_ < checked_end_) {
        NextCandidate();
        continue;
      }
      // One that begins in the chunk walked past last shows only now, as it reaches past that
      // chunk's end: that chunk judges it.
      if (candidate_ != kNone && candidate_ < walk_) {
        if (!CheckChunk(last_chunk_, walk_)) return candidate_;
        NextCandidate();
        continue;
      }
      if (walk_stopped_) return candidate_;
      const std::optional<std::size_t> size =
          pngChunkSize(std::string_view(pending_).substr(walk_, kPNGChunkHeaderSize));
      if (!size) {
        // Fewer than 8 bytes so far: no signature can have begun in them yet.
        if (pending_.size() - walk_ < kPNGChunkHeaderSize) return kNone;
        walk_stopped_ = true;
        continue;
      }
      const std::size_t chunk_end = walk_ + *size;
      if (candidate_ != kNone && candidate_ < chunk_end) {
        if (chunk_end - candidate_ > kChunkLookahead) return candidate_;
        if (chunk_end > pending_.size()) {
          if (at_end) return candidate_;
          return kNone;  // its CRC decides once the chunk is in
        }
        if (!CheckChunk(walk_, chunk_end)) return candidate_;
        NextCandidate();
        continue;
      }
      if (chunk_end > pending_.size()) return kNone;
      const std::string_view chunk = std::string_view(pending_).substr(walk_, *size);
      last_chunk_ = walk_;
      walk_ = chunk_end;
      if (chunk.substr(4, 4) == "IEND") {
        if (chunk == kIENDChunk) return chunk_end;
        walk_stopped_ = true;
      }
    }
  }

  // Whether the chunk pending_[begin, end) is whole by its CRC; remembered, so that further
  // signatures inside it cost nothing.
  bool CheckChunk(std::size_t begin, std::size_t end) {
    if (begin == kNone) return false;
    if (!pngChunkCRCHolds(std::string_view(pending_).substr(begin, end - begin))) return false;
    checked_end_ = end;
    return true;
  }

  void NextCandidate() {
    resume_ = candidate_ + 1;
    candidate_ = kNone;
  }

  // Drops the bytes before start_. What remains came with the last read (plus kKeep bytes, or
  // the pending image), so this moves at most one read's worth.
  void Compact() {
    if (start_ == 0) return;
    const auto shift = [this](std::size_t& at) {
      if (at != kNone) at = at > start_ ? at - start_ : 0;
    };
    pending_.erase(0, start_);
    for (std::size_t* at : {&walk_, &last_chunk_, &checked_end_, &resume_, &candidate_}) shift(*at);
    start_ = 0;
  }

  // Cuts pending_[start_, end) off as one image.
  std::string TakeImage(std::size_t end) {
    const std::size_t image_size = end - start_;
    const std::size_t tail_size = pending_.size() - end;
    // Moving hands the whole buffer on; only when the image fills most of it, so that an image
    // never holds much more memory than its own bytes.
    if (start_ == 0 && image_size > tail_size && pending_.capacity() / 2 <= image_size) {
      std::string rest;
      // Images in one stream tend to be alike in size: room for one more like this one spares
      // the copies and page faults of growing the buffer step by step.
      rest.reserve(std::max(tail_size + kPNGReadSize, image_size + image_size / 8));
      rest.append(pending_, end);
      pending_.resize(end);
      std::string image = std::move(pending_);
      pending_ = std::move(rest);
      return image;
    }
    std::string image = pending_.substr(start_, image_size);
    start_ = end;
    return image;
  }

  std::string pending_;
  std::size_t start_ = 0;
  bool in_image_ = false;      // pending_ begins with a signature at start_
  std::size_t walk_ = 0;       // where the next chunk of the pending image begins
  bool walk_stopped_ = false;  // the bytes at walk_ cannot open a chunk: the next signature ends it
  std::size_t last_chunk_ = kNone;  // where the chunk walked past last begins
  std::size_t checked_end_ = 0;     // the end of the last chunk whose CRC was found to hold
  std::size_t resume_ = 0;  // first offset where the end of the pending image may still start
  std::size_t candidate_ = kNone;  // a signature at or after resume_ not yet judged
};

void runSplitter(ByteSource& source, ImageQueue& images) {
  base::ScopeExit cleanup;
  cleanup.Defer([&images] { images.Close(); });

  std::vector<char> buffer(kPNGReadSize);
  PendingBytes pending;
  auto emit = [&images](std::string image) { images.Push(std::move(image)); };
  for (;;) {
    const ByteSource::Piece piece = source.Read(buffer.data(), buffer.size());
    const std::size_t count = std::min(piece.count, buffer.size());
    if (count > 0) pending.Append(std::string_view(buffer.data(), count), emit);
    // An image cut short by a stop is not one that was read: it is left out.
    if (piece.state == ByteSource::State::kStopped)
      return pending.Finish(emit, /*whole_only=*/true);
    // A read error is not told apart from the end of input.
    if (piece.state != ByteSource::State::kMore) break;
  }
  pending.Finish(emit);
}

std::uint32_t bigEndian32(std::string_view bytes) {
  const auto byte = [&bytes](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  return std::uint32_t{byte(0)} << 24 | std::uint32_t{byte(1)} << 16 | std::uint32_t{byte(2)} << 8 |
         std::uint32_t{byte(3)};
}

}  // namespace

std::shared_ptr<ImageQueue> splitPNGFrames(std::unique_ptr<ByteSource> source) {
  auto images = std::make_shared<ImageQueue>(kImageQueueCapacity);
  // Detached: a reader blocked in read(2) or on a full queue must not hold up the process's end.
  std::thread([source = std::move(source), images] { runSplitter(*source, *images); }).detach();
  return images;
}

base::Result<PNGDimensions> getPNGDimensions(std::string_view image) {
  if (image.size() < 24) return base::Fail("png data too short");
  if (image.substr(0, kPNGSignature.size()) != kPNGSignature)
    return base::Fail("invalid png magic");
  if (image.substr(12, 4) != "IHDR") return base::Fail("first chunk is not IHDR");
  return PNGDimensions{.width = bigEndian32(image.substr(16, 4)),
                       .height = bigEndian32(image.substr(20, 4))};
}

}  // namespace encoder
