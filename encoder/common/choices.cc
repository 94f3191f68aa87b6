/*
 * Maps a codec to its MIME type; VP9 leaves the switch for the final return, which also serves
 * values outside the enumerators.
 */
#include "encoder/common/choices.h"

namespace encoder {

std::string_view codecMimeType(Codec codec) {
  switch (codec) {
    case Codec::kVP8:
      return "video/webm;codecs=vp8";
    case Codec::kAV1:
      return "video/webm;codecs=av1";
    case Codec::kH264:
      return "video/mp4;codecs=avc1";
    case Codec::kVP9:
      break;
  }
  return "video/webm;codecs=vp9";
}

}  // namespace encoder
