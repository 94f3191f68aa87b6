// The clock of an MP4 track at a fixed frame rate: a timescale (ticks per second) and the ticks of
// one frame, both whole numbers, so that frame i starts at exactly i * frame_ticks and the file's
// times carry no rounding. 30 fps gives 30000 and 1000; 29.97 is taken as NTSC's 30000/1001.
//
//   QEL_ASSIGN_OR_RETURN(encoder::mp4::MediaClock clock, encoder::mp4::ClockForRate(29.97));
//   // clock.timescale == 30000, clock.frame_ticks == 1001
#ifndef ENCODER_OUTPUT_MP4_WRITER_MEDIA_CLOCK_H_
#define ENCODER_OUTPUT_MP4_WRITER_MEDIA_CLOCK_H_

#include <cstdint>

#include "base/error.h"

namespace encoder::mp4 {

struct MediaClock {
  uint32_t timescale = 0;
  uint32_t frame_ticks = 0;
  friend bool operator==(const MediaClock&, const MediaClock&) = default;
};

// Any thread. The clock for `rate` frames per second: the rate as a fraction n/d with d up to 1000
// (NTSC's 24000/1001, 30000/1001, 60000/1001 for 23.976, 29.97, 59.94), scaled so that the
// timescale is at least 30000 where it fits. A rate that no such fraction holds gets the nearest
// one. Errors: a rate that is not positive and finite, below 0.001 or too high for 32 bits.
base::Result<MediaClock> ClockForRate(double rate);

}  // namespace encoder::mp4

#endif  // ENCODER_OUTPUT_MP4_WRITER_MEDIA_CLOCK_H_
