#include "encoder/command/make_encoder.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/timer.h"
#include "encoder/command/endpoint_display.h"
#include "encoder/command/endpoint_options.h"
#include "encoder/recording/browser_probe.h"
#include "encoder/recording/parallel_encoder.h"
#include "encoder/recording/webm_encoder.h"

namespace encoder {

namespace {

EncoderOptions recordingOptions(const Settings& settings,
                                std::shared_ptr<base::ByteBudget> output_budget,
                                std::shared_ptr<RunStats> stats) {
  EncoderOptions options = settings.recording;
  options.output_budget = std::move(output_budget);
  options.stats = std::move(stats);
  return options;
}

}  // namespace

Encode makeEncoder(const Settings& settings, std::shared_ptr<base::ByteBudget> output_budget,
                   std::shared_ptr<RunStats> stats) {
  const EncoderOptions options =
      recordingOptions(settings, std::move(output_budget), std::move(stats));
  return [options](const base::Context& ctx, const base::Context& setup,
                   std::shared_ptr<hvxclient::Holder> browser, const std::string& url,
                   std::shared_ptr<FrameQueue> frames) {
    EncoderOptions recording = optionsForEndpoint(options, url);
    recording.setup_deadline = setup.Deadline();
    return EncodeWebM(ctx, std::move(browser), url, std::move(frames), recording);
  };
}

EncodeOnBrowsers makeParallelEncoder(const Settings& settings,
                                     std::shared_ptr<base::ByteBudget> output_budget,
                                     std::shared_ptr<RunStats> stats) {
  if (settings.parallel <= 1) return nullptr;
  EncoderOptions segment = recordingOptions(settings, nullptr, stats);
  // Frames go to each segment as fast as it takes them; the timeline comes from frame numbers,
  // and the settings made sure of the frame rate.
  segment.pace_frames = false;
  segment.say_failures = false;  // a failed segment is recorded again and said once
  segment.route_by_header = true;
  const ParallelOptions parallel{
      .recorders = settings.parallel,
      .segment_frames = settings.segment_frames.value_or(defaultSegmentFrames(
          segment.frame_rate.value_or(30.0), segment.keyframe_interval))};
  const auto timeout = std::chrono::duration_cast<base::Clock::duration>(settings.connect_timeout);
  const std::size_t memory_bytes = settings.parallel_memory_mib
                                       ? static_cast<std::size_t>(*settings.parallel_memory_mib)
                                             << 20
                                       : kParallelMemoryBudgetBytes;
  return [segment, parallel, timeout, memory_bytes, output_budget, stats](
             const base::Context& ctx, const base::Context& setup,
             std::vector<ConnectedBrowser> browsers, std::shared_ptr<FrameQueue> frames) {
    ParallelOptions with_browsers = parallel;
    with_browsers.browsers = browsers.size();
    for (const auto& browser : browsers) {
      with_browsers.browser_names.push_back(endpointForDisplay(browser.ws_url));
    }
    with_browsers.browser_gone = [browsers](std::size_t index) {
      return browserGone(*browsers.at(index).holder);
    };
    with_browsers.memory_budget = std::make_shared<base::ByteBudget>(memory_bytes);
    with_browsers.stats = stats;
    auto encode_segment = [segment, timeout, browsers, first_deadline = setup.Deadline()](
                              const base::Context& segment_ctx, std::size_t browser,
                              std::uint64_t index, std::shared_ptr<FrameQueue> segment_frames) {
      const ConnectedBrowser& on = browsers.at(browser);
      EncoderOptions recording = optionsForEndpoint(segment, on.ws_url);
      recording.setup_deadline = index == 0 ? first_deadline : base::Clock::now() + timeout;
      return EncodeWebM(segment_ctx, on.holder, on.ws_url, std::move(segment_frames), recording);
    };
    return EncodeParallelWebM(ctx, std::move(encode_segment), std::move(frames), with_browsers,
                              output_budget);
  };
}

}  // namespace encoder
