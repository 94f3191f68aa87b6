#include "encoder/input/png_frame_stream.h"

#include <algorithm>
#include <thread>
#include <utility>
#include <vector>

#include "base/scope_exit.h"

namespace encoder {
namespace {

// The last chunk of every PNG: length 0, "IEND", its CRC.
constexpr std::string_view kIENDChunk("\0\0\0\0IEND\xAE\x42\x60\x82", 12);

// Bytes kept when no signature was found: a signature may have begun in them.
constexpr std::size_t kKeep = kPNGSignature.size() - 1;

// The splitter's pending bytes, pending_[start_, end). Between reads they either begin with the
// signature (an image whose end has not been read yet) or are at most kKeep bytes with none.
//
// Two costs are kept linear in the input. The search for the end of the pending image resumes
// where the last one gave up (kKeep bytes before the new data) instead of rescanning the image
// after every read. And a large image is handed on by moving the whole buffer out and copying
// only the short tail that follows its end; a small one is copied out, which is cheaper than
// moving the buffer and copying the rest of the read. Either way the image owns its bytes, so
// nothing the splitter does afterwards can change them.
class PendingBytes {
 public:
  // Appends `bytes` and hands every image that is now complete to `emit`, in order.
  template <typename Emit>
  void Append(std::string_view bytes, Emit&& emit) {
    Compact();
    pending_.append(bytes);
    for (;;) {
      std::string_view view(pending_);
      view.remove_prefix(start_);
      if (!view.starts_with(kPNGSignature)) {
        const std::size_t at = view.find(kPNGSignature);
        if (at == std::string_view::npos) {
          if (view.size() > kKeep) start_ = pending_.size() - kKeep;
          return;
        }
        start_ += at;
        resume_ = start_ + 1;
      }
      const std::size_t end = pending_.find(kPNGSignature, std::max(resume_, start_ + 1));
      if (end == std::string::npos) {
        resume_ = pending_.size() - kKeep;  // the pending image holds at least the signature
        return;
      }
      emit(TakeImage(end));
      resume_ = start_ + 1;
    }
  }

  // End of input: hands on what is pending if it begins with the signature, else drops it. With
  // `whole_only` (the input was cut short by a stop) only if it also ends with the IEND chunk: an
  // image whose last bytes were read before the stop is one that was read.
  template <typename Emit>
  void Finish(Emit&& emit, bool whole_only = false) {
    const std::string_view view = std::string_view(pending_).substr(start_);
    if (!view.starts_with(kPNGSignature)) return;
    if (whole_only && !view.ends_with(kIENDChunk)) return;
    Compact();
    emit(std::move(pending_));
  }

 private:
  // Drops the bytes before start_. What remains came with the last read (plus kKeep bytes), so
  // this moves at most one read's worth.
  void Compact() {
    if (start_ == 0) return;
    pending_.erase(0, start_);
    resume_ = resume_ > start_ ? resume_ - start_ : 0;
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
  std::size_t resume_ = 0;  // first offset where the end of the pending image may still start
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
    if (piece.state == ByteSource::State::kStopped) return pending.Finish(emit, /*whole_only=*/true);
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
