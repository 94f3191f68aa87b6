// The 8 bytes that open every PNG file, on their own so that a stage that only tells PNG from
// other images need not take in the stream splitter.
#ifndef ENCODER_INPUT_PNG_SIGNATURE_H_
#define ENCODER_INPUT_PNG_SIGNATURE_H_

#include <string_view>

namespace encoder {

inline constexpr std::string_view kPNGSignature("\x89PNG\r\n\x1a\n", 8);

}  // namespace encoder

#endif  // ENCODER_INPUT_PNG_SIGNATURE_H_
