#include "encoder/command/make_encoder.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "base/timer.h"
#include "encoder/command/endpoint_options.h"
#include "encoder/recording/parallel_encoder.h"
#include "encoder/recording/webm_encoder.h"

namespace encoder {

Encode makeEncoder(const Settings& settings, std::shared_ptr<base::ByteBudget> output_budget,
                   std::shared_ptr<RunStats> stats) {
  EncoderOptions options = settings.recording;
  options.output_budget = output_budget;
  options.stats = std::move(stats);
  if (settings.parallel <= 1) {
    return [options](const base::Context& ctx, const base::Context& setup,
                     std::shared_ptr<hvxclient::Holder> browser, const std::string& url,
                     std::shared_ptr<FrameQueue> frames) {
      EncoderOptions recording = optionsForEndpoint(options, url);
      recording.setup_deadline = setup.Deadline();
      return EncodeWebM(ctx, std::move(browser), url, std::move(frames), recording);
    };
  }
  // The settings made sure of the frame rate, which the segments' timeline comes from.
  const ParallelOptions parallel{
      .recorders = settings.parallel,
      .segment_frames = settings.segment_frames.value_or(
          defaultSegmentFrames(options.frame_rate.value_or(30.0), options.keyframe_interval))};
  options.pace_frames = false;
  options.output_budget = nullptr;  // the joined output is counted instead
  const auto timeout = std::chrono::duration_cast<base::Clock::duration>(settings.connect_timeout);
  return [options, parallel, timeout, output_budget](
             const base::Context& ctx, const base::Context& setup,
             std::shared_ptr<hvxclient::Holder> browser, const std::string& url,
             std::shared_ptr<FrameQueue> frames) {
    auto encode_segment = [options, timeout, browser, url, first_deadline = setup.Deadline()](
                              const base::Context& segment_ctx, std::uint64_t index,
                              std::shared_ptr<FrameQueue> segment_frames) {
      EncoderOptions recording = optionsForEndpoint(options, url);
      recording.setup_deadline = index == 0 ? first_deadline : base::Clock::now() + timeout;
      return EncodeWebM(segment_ctx, browser, url, std::move(segment_frames), recording);
    };
    return EncodeParallelWebM(ctx, std::move(encode_segment), std::move(frames), parallel,
                              output_budget);
  };
}

}  // namespace encoder
