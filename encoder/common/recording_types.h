// Stage common: what the stages above share (the queues between them, a recording's options, the
// choices the settings name, the coded chunk, the run's counters, the default bitrate). It may
// include the input and base/, nothing above.
//
// The types that the driver, the encoder's entry and the recorder task share: the queues between
// them and the options of a recording.
#ifndef ENCODER_COMMON_RECORDING_TYPES_H_
#define ENCODER_COMMON_RECORDING_TYPES_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/byte_budget.h"
#include "base/queue.h"
#include "base/timer.h"
#include "encoder/common/choices.h"
#include "encoder/common/feed_probe_memo.h"
#include "encoder/common/output_chunk.h"
#include "encoder/common/run_stats.h"
#include "encoder/common/stream_transparency.h"
#include "encoder/input/screencast_frame.h"

namespace encoder {

// Frame records from the driver to the recorder task.
using FrameQueue = base::Queue<ScreencastFrame>;
// Coded frames or container bytes (output_chunk.h) from the recorder's chunk decoder to the
// writer task.
using OutputQueue = base::Queue<OutputChunk>;

// How a recording is made, beyond what the frames themselves say.
struct EncoderOptions {
  // Frames per second at which frames are handed to the page (frame_rate.h), so that the video
  // plays at that rate; nullopt hands each over as soon as the page takes it, and the video plays
  // at the pace the frames came.
  std::optional<double> frame_rate{};
  // False: frames go to the page as fast as it takes them even with a frame_rate, which then only
  // sets the key-frame interval in frames (each segment of a parallel recording).
  bool pace_frames = true;
  // The recorder's options (recorder_options.h): its codec, in WebM; bits per second, nullopt
  // choosing by the first frame's size (video_bitrate.h); seconds between key frames, nullopt
  // leaving the browser's choice.
  Codec codec = Codec::kVP9;
  std::optional<std::int64_t> video_bitrate{};
  std::optional<double> keyframe_interval{};
  // What codes the frames in the page (QEL_RECORDER), and the WebCodecs coder's constant
  // quantizer (QEL_QUALITY; nullopt: the bitrate decides).
  Recorder recorder = Recorder::kAuto;
  std::optional<std::int64_t> quality{};
  // The output's container (QEL_CONTAINER): MP4 is made only from the page coder's chunks, so it
  // needs the WebCodecs route as QEL_RECORDER=webcodecs does.
  Container container = Container::kWebM;
  // How page commands reach the hidden tab (QEL_BROWSER_SESSIONS).
  BrowserSessions browser_sessions = BrowserSessions::kAuto;
  // The end of the set-up (QEL_CONNECT_TIMEOUT after the first dial): the encoder's set-up calls
  // fail with "context deadline exceeded" after it; nullopt: no bound but the context's.
  std::optional<base::Clock::time_point> setup_deadline{};
  // A frame call (the recorder script's set-up on the first frame) with no reply for this long
  // ends the recording as a failed one does. The slowest seen with 16 encoders at 1280x720 on one
  // browser took 0.6 s; a hundred times that never trips on a healthy browser.
  base::Clock::duration frame_call_timeout = std::chrono::seconds(60);
  // Output waiting for standard output: the chunk decoder counts each chunk in, the writer counts
  // it out as it takes it, and the recorder takes no frame while it is full, so that a stalled
  // reader holds the input back instead of growing our memory. nullptr: no bound.
  std::shared_ptr<base::ByteBudget> output_budget{};
  // False: a failed frame call, stop request or set-up of the page's recorder is not logged by
  // the recorder, since the caller records the frames again elsewhere and says so once.
  bool say_failures = true;
  // A segment of a parallel recording: the route by the stream's first frame, which the frame task
  // looked at, instead of the segment's own, so that the segments agree. Null: by the first frame
  // this recording takes.
  std::shared_ptr<const StreamTransparency> stream_transparency{};
  // Frames recorded are counted here when set.
  std::shared_ptr<RunStats> stats{};
  // How frames reach the page (QEL_FRAME_FEED). StartRecording resolves kAuto by the browser's host
  // (frame_route.h); the recorder task serves the frame feed only for kHttp.
  FrameRoute frame_route = FrameRoute::kAuto;
  // Frame calls in flight at once, bounded by their count and their frames' bytes (a frame larger
  // than the byte bound goes alone): a far browser answers each a round trip later, and the
  // window keeps that many on their way meanwhile, so that one recorder does at most
  // frame_window frames per round trip: 16 is 320 frames/s at 50 ms, above what the coders do.
  // 1: each call waits for its answer.
  std::size_t frame_window = 16;
  std::size_t frame_window_bytes = std::size_t{32} << 20;
  // Threads that decode the frames in this process when the page's coder pulls them from the
  // frame feed (frame_delivery.h); 0: half the cores, 1 to 8 (pixels::DefaultDecodeWorkers). The
  // segments of a parallel recording that are open at once share that number.
  std::size_t decode_workers = 0;
  // QEL_FRAME_DECODE: whether those frames are decoded here or by the page.
  FrameDecode frame_decode = FrameDecode::kAuto;
  // The recording codes alpha: the frames decoded in this process go to the page as I420A (every
  // one, an opaque one with alpha 255 throughout), colour and alpha straight; without, a frame
  // with translucent pixels is laid onto black first. The page's second coder codes the alpha
  // plane, and each chunk carries its frame's alpha layer (set by the route choice).
  bool code_alpha = false;
  // The frame-feed probe's finding for this endpoint, shared by its recorders; null: each
  // recorder probes and says its fall-back itself.
  std::shared_ptr<FeedProbeMemo> feed_probe{};
};

// The output-chunk queue's capacity. The output budget, not this count, holds the chunks waiting
// for a stalled reader to a few MiB: the chunk decoder must not wait for the writer, or the chunks
// would pile up unbounded, and uncounted, in the DevTools subscription before it. Only chunks
// averaging under kOutputBudgetBytes / kOutputQueueCapacity (256 bytes) fill it first.
inline constexpr std::size_t kOutputQueueCapacity = 4096;

// The output budget's size: about 3 s of video at the recorder's default 2.5 Mbit/s, so a reader
// that keeps up never feels it.
inline constexpr std::size_t kOutputBudgetBytes = std::size_t{1} << 20;

}  // namespace encoder

#endif  // ENCODER_COMMON_RECORDING_TYPES_H_
