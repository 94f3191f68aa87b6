// What the containers need of an AV1 stream beyond its chunks: the av1C record (WebM's
// CodecPrivate, MP4's av1C box), made from the sequence header that leads every AV1 key frame
// when the coder's decoder config has none, and frames without the temporal delimiters a coder
// puts before each one (neither a Matroska block nor an MP4 sample stores them).
//
//   auto record = encoder::Av1ConfigRecord(first_key_frame);  // 81 00 0C 00 0A 0D ...
//   std::string_view block = encoder::WithoutTemporalDelimiters(chunk);
#ifndef ENCODER_OUTPUT_AV1_AV1_CONFIG_H_
#define ENCODER_OUTPUT_AV1_AV1_CONFIG_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace encoder {

// The av1C record (version 1, no initial presentation delay) of the first sequence header OBU in
// `chunk`, an AV1 temporal unit in the low-overhead format (every OBU with its size), that OBU
// following as the record's configOBUs. Any thread. Errors: no sequence header before the first
// frame, an OBU that runs past the chunk, or a sequence header cut short.
base::Result<std::string> Av1ConfigRecord(std::string_view chunk);

// `chunk` without the temporal delimiter OBUs at its start; the same bytes when it has none or is
// not in the low-overhead format. Any thread.
std::string_view WithoutTemporalDelimiters(std::string_view chunk);

}  // namespace encoder

#endif  // ENCODER_OUTPUT_AV1_AV1_CONFIG_H_
