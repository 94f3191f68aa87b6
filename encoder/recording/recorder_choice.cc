/*
 * Picks the coder for a recording from its settings, its first frame and, last, a check against
 * the page. The settings that demand WebCodecs become one string: while it is empty, transparency
 * or a failed check leads to MediaRecorder, otherwise a failed check becomes an error that starts
 * with that string. The image scan walks PNG chunk headers without decoding pixels.
 */
#include "encoder/recording/recorder_choice.h"

#include <cstdint>

#include "base/log/log.h"
#include "encoder/input/png_frame_stream.h"
#include "encoder/page/codec_script.h"

namespace encoder {
namespace {

// Big-endian, as PNG stores lengths. The caller must ensure that at + 4 bytes exist; the unsigned
// char casts keep bytes of 0x80 and above from sign-extending.
std::uint32_t readUint32(std::string_view bytes, std::size_t at) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3]));
}

}  // namespace

bool imageMayHaveAlpha(std::string_view image) {
  // The signature, then IHDR: length, type, width, height, bit depth, colour type.
  constexpr std::size_t kColourType = 8 + 4 + 4 + 4 + 4 + 1;
  if (!image.starts_with(kPNGSignature) || image.size() <= kColourType) return false;
  const unsigned char colour = static_cast<unsigned char>(image[kColourType]);
  if (colour == 4 || colour == 6) return true;
  // Chunks: length, type, data, CRC. tRNS must come before IDAT.
  std::size_t at = kPNGSignature.size();
  while (at + 8 <= image.size()) {
    // Held in 64 bits so that a length of 0xFFFFFFFF plus 12 moves past the end and stops the
    // loop, where 32 bits would wrap to 11.
    const std::uint64_t length = readUint32(image, at);
    const std::string_view type = image.substr(at + 4, 4);
    if (type == "tRNS") return true;
    if (type == "IDAT" || type == "IEND") return false;
    // The 12 covers length, type and CRC: IHDR at 8 with 13 data bytes leads to the next chunk at
    // 33.
    at += 12 + length;
  }
  return false;
}

std::string_view whatNeedsWebCodecs(const EncoderOptions& options) {
  if (options.recorder == Recorder::kWebCodecs) return "QEL_RECORDER=webcodecs";
  if (options.quality) return "QEL_QUALITY";
  if (options.container == Container::kMp4) return "QEL_CONTAINER=mp4";
  return {};
}

base::Result<Recorder> ChooseRecorder(const base::Context& ctx, hvxclient::Holder& page,
                                      const EncoderOptions& options, std::string_view image,
                                      std::int64_t width, std::int64_t height) {
  const std::string_view needs = whatNeedsWebCodecs(options);
  // An explicit MediaRecorder choice still goes on to the check when quality or MP4 is set.
  if (options.recorder == Recorder::kMediaRecorder && needs.empty()) {
    return Recorder::kMediaRecorder;
  }
  const bool forced = !needs.empty();
  const bool alpha = imageMayHaveAlpha(image);
  if (!forced && alpha) return Recorder::kMediaRecorder;  // only the browser's recorder keeps it
  if (auto supported = checkVideoEncoder(ctx, page, options, width, height); !supported) {
    if (!forced) return Recorder::kMediaRecorder;
    return base::Fail(needs, supported.error());
  }
  // Unforced alpha has already returned, so needs is non-empty here.
  if (alpha) {
    base::log::Warningf(
        "webm recorder: the first frame has transparency, which the WebCodecs route does not keep: "
        "the video is opaque (%s takes that route; only WebM from the browser's recorder keeps "
        "transparency)",
        needs);
  }
  return Recorder::kWebCodecs;
}

}  // namespace encoder
