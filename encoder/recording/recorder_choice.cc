/*
 * Settles the coder in two stages: a decision from the settings and one transparency flag, then a
 * check on the page that can overturn it. ChooseRecorder drives both. It takes transparency from
 * the stream's stored answer if there is one, else from the frame, and passes it to DecideRoute.
 * The page is asked about its encoder only when the resulting step allows WebCodecs. A refusal
 * then means either the browser's recorder or an error, depending on whether whatNeedsWebCodecs
 * names a setting.
 */
#include "encoder/recording/recorder_choice.h"

#include <cstdint>

#include "base/log/log.h"
#include "encoder/input/png_frame_stream.h"
#include "encoder/page/codec_script.h"
#include "encoder/recording/transparency_watch.h"

namespace encoder {
namespace {

// Big-endian, as PNG stores its integers: 00 00 00 0D gives 13. The caller must make sure that
// four bytes exist from `at`.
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
  // The colour type sits at offset 25, so at least 26 bytes are needed before it is read.
  if (!image.starts_with(kPNGSignature) || image.size() <= kColourType) return false;
  const unsigned char colour = static_cast<unsigned char>(image[kColourType]);
  if (colour == 4 || colour == 6) return true;
  // Chunks: length, type, data, CRC. tRNS must come before IDAT.
  std::size_t at = kPNGSignature.size();
  while (at + 8 <= image.size()) {
    const std::uint64_t length = readUint32(image, at);
    const std::string_view type = image.substr(at + 4, 4);
    if (type == "tRNS") return true;
    if (type == "IDAT" || type == "IEND") return false;
    // The 12 covers the length, type and CRC fields: IHDR at 8 with 13 data bytes leads to 33. The
    // 64-bit length keeps a huge value from wrapping to a small step.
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

bool webCodecsKeepsAlpha(const EncoderOptions& options) {
  return options.container == Container::kWebM &&
         (options.codec == Codec::kVP9 || options.codec == Codec::kVP8) &&
         options.frame_route != FrameRoute::kDevTools;
}

// The order of the tests matters: keeping alpha comes first, then settings that force WebCodecs,
// then the fallback to the browser's recorder. Transparent MP4 fails the first test and is
// flattened by the second.
RouteDecision DecideRoute(const EncoderOptions& options, bool transparent) {
  if (transparent && options.recorder != Recorder::kMediaRecorder && webCodecsKeepsAlpha(options)) {
    return {.step = whatNeedsWebCodecs(options).empty() ? RouteStep::kWebCodecsIfSupported
                                                        : RouteStep::kWebCodecs,
            .alpha = true};
  }
  if (!whatNeedsWebCodecs(options).empty()) {
    return {.step = RouteStep::kWebCodecs, .flattened = transparent};
  }
  if (options.recorder == Recorder::kMediaRecorder || transparent) {
    return {.step = RouteStep::kMediaRecorder};
  }
  return {.step = RouteStep::kWebCodecsIfSupported};
}

base::Result<RecorderChoice> ChooseRecorder(const base::Context& ctx, hvxclient::Holder& page,
                                            const EncoderOptions& options, std::string_view image,
                                            std::int64_t width, std::int64_t height) {
  // Nothing to look at when the route is the recorder whatever the frame shows.
  if (DecideRoute(options, false).step == RouteStep::kMediaRecorder) {
    return RecorderChoice{.recorder = Recorder::kMediaRecorder};
  }
  const std::optional<bool> stream =
      options.stream_transparency ? options.stream_transparency->Get() : std::nullopt;
  // The stored answer wins over this image, which may come from later in the stream.
  const bool transparent = stream ? *stream : FrameShowsTransparency(image);
  const RouteDecision decision = DecideRoute(options, transparent);
  if (decision.step == RouteStep::kMediaRecorder) {
    return RecorderChoice{.recorder = Recorder::kMediaRecorder};
  }
  if (auto supported = checkVideoEncoder(ctx, page, options, width, height); !supported) {
    // No setting insists on WebCodecs here, so a refusal is not an error; MediaRecorder also keeps
    // a transparent stream's alpha.
    if (decision.step == RouteStep::kWebCodecsIfSupported) {
      return RecorderChoice{.recorder = Recorder::kMediaRecorder};
    }
    return base::Fail(whatNeedsWebCodecs(options), supported.error());
  }
  if (decision.flattened) {
    base::log::Warningf(
        "webm recorder: the first frame has transparency, which the WebCodecs route does not keep "
        "here: the video is opaque, transparent pixels flattened onto black (%s takes that route; "
        "only WebM with VP8 or VP9 keeps transparency, from a browser the frame feed reaches)",
        whatNeedsWebCodecs(options));
  }
  return RecorderChoice{.recorder = Recorder::kWebCodecs,
                        .watch_frames = !transparent && !options.stream_transparency,
                        .code_alpha = decision.alpha};
}

}  // namespace encoder
