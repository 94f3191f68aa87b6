// The visual sample entry of an MP4 video track, the box inside stsd that tells a player the codec,
// the picture size, the codec's configuration and the colour: avc1 with avcC, av01 with av1C, vp09
// with vpcC, each with a colr box ('nclx') from the track's colour.
//
//   QEL_ASSIGN_OR_RETURN(std::string entry, encoder::mp4::SampleEntry(track));
#ifndef ENCODER_OUTPUT_MP4_WRITER_SAMPLE_ENTRY_H_
#define ENCODER_OUTPUT_MP4_WRITER_SAMPLE_ENTRY_H_

#include <string>
#include <string_view>

#include "base/error.h"
#include "encoder/common/encoded_chunk.h"

namespace encoder::mp4 {

// Any thread. The sample entry box of `track`:
//   - H.264: avcC is the coder's description (an AVCDecoderConfigurationRecord; the samples are
//     then length-prefixed NAL units);
//   - AV1: av1C is the description when there is one, else it is made from the codec string
//     ("av01.P.LLT.DD[.M.CCC...]") without configuration OBUs, which key frames carry anyway;
//   - VP9: vpcC is made from the codec string ("vp09.PP.LL.DD[.CC...]") and the track's colour.
// Errors: VP8 (not written to MP4 here), a size that is not 1 to 65535, an H.264 track without
// an avcC description, a codec string that does not parse.
base::Result<std::string> SampleEntry(const VideoTrack& track);

// The ftyp compatible brand that names the codec ("avc1", "av01"), or empty when there is none.
std::string_view CodecBrand(Codec codec);

}  // namespace encoder::mp4

#endif  // ENCODER_OUTPUT_MP4_WRITER_SAMPLE_ENTRY_H_
