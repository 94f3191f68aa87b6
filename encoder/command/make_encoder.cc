#include "encoder/command/make_encoder.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/timer.h"
#include "browser/browserabstractions/hvx_client/holder.h"
#include "encoder/command/endpoint_name.h"
#include "encoder/command/endpoint_options.h"
#include "encoder/command/pool_dial.h"
#include "encoder/input/pixels/raw_frame.h"
#include "encoder/recording/browser_probe.h"
#include "encoder/recording/browser_set.h"
#include "encoder/recording/parallel_encoder.h"
#include "encoder/recording/recording_setup.h"

namespace encoder {

namespace {

constexpr std::int64_t kOneEndpointRecorders = 2;

EncoderOptions recordingOptions(const Settings& settings,
                                std::shared_ptr<base::ByteBudget> output_budget,
                                std::shared_ptr<RunStats> stats) {
  // Taken by value, so the callables built from it hold no reference to the caller's settings.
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
    return StartRecording(ctx, std::move(browser), url, std::move(frames), recording);
  };
}

EncodeOnBrowsers makeParallelEncoder(const Settings& settings,
                                     std::shared_ptr<base::ByteBudget> output_budget,
                                     std::shared_ptr<RunStats> stats) {
  // One recorder on a named endpoint is cut into segments too, so that a browser lost there (a
  // pool's session ended) is dialled again and its segment recorded again: no frame lost. Two
  // tabs take the segments in turn, one setting up while the other records: with one, each
  // segment's set-up and end stood in line and a 1280x720 stream went at about half the speed of
  // one unbroken recording; with two it goes as fast (docs/browser-pools.md). Segments need the frame rate, which
  // gives the timeline; without it the recording is one, as with a private browser.
  const bool one_segmented = settings.parallel <= 1 && !settings.browser_endpoints.empty() &&
                             settings.recording.frame_rate.has_value();
  if (settings.parallel <= 1 && !one_segmented) return nullptr;
  EncoderOptions segment = recordingOptions(settings, nullptr, stats);
  // Frames go to each segment as fast as it takes them; the timeline comes from frame numbers,
  // and the settings made sure of the frame rate.
  segment.pace_frames = false;
  segment.say_failures = false;  // a failed segment is recorded again and said once
  segment.route_by_header = true;
  const ParallelOptions parallel{
      .recorders = one_segmented ? kOneEndpointRecorders : settings.parallel,
      .segment_frames = settings.segment_frames.value_or(
          defaultSegmentFrames(segment.frame_rate.value_or(30.0), segment.keyframe_interval))};
  // The segments open at once share the decoding threads of one recording: more would only
  // take cores from the browsers' coders.
  segment.decode_workers = std::max<std::size_t>(
      1, pixels::DefaultDecodeWorkers() /
             static_cast<std::size_t>(std::max<std::int64_t>(1, parallel.recorders)));
  const auto timeout = std::chrono::duration_cast<base::Clock::duration>(settings.connect_timeout);
  const std::size_t memory_bytes =
      settings.parallel_memory_mib ? static_cast<std::size_t>(*settings.parallel_memory_mib) << 20
                                   : kParallelMemoryBudgetBytes;
  return [segment, parallel, timeout, memory_bytes, output_budget, stats](
             const base::Context& ctx, const base::Context& setup,
             std::vector<ConnectedBrowser> browsers, std::shared_ptr<FrameQueue> frames) {
    ParallelOptions with_browsers = parallel;
    with_browsers.browsers = browsers.size();
    for (std::size_t i = 0; i < browsers.size(); ++i) {
      with_browsers.browser_names.push_back(listedEndpoint(i, browsers.size(), browsers[i].ws_url));
    }
    // A private browser on a pipe has no endpoint to dial again.
    const bool can_redial = !browsers.empty() && !browsers.front().ws_url.empty();
    std::vector<BrowserSet::Browser> listed;
    for (auto& browser : browsers) {
      listed.push_back({.holder = std::move(browser.holder), .ws_url = std::move(browser.ws_url)});
    }
    auto set = std::make_shared<BrowserSet>(
        ctx, std::move(listed),
        [](const base::Context& dial_setup, const std::string& url) {
          return dialWaitingForRoom(dial_setup, url,
                                    [](const base::Context& c, const std::string& u) {
                                      return hvxclient::NewHolder(c, u);
                                    });
        },
        timeout);
    with_browsers.browser_gone = [set](std::size_t index) {
      return browserGone(*set->At(index).holder);
    };
    with_browsers.browser_closed = [set](std::size_t index) { return set->Closed(index); };
    if (can_redial) {
      with_browsers.redial = [set](const base::Context& redial_ctx, std::size_t index) {
        return set->Redial(redial_ctx, index);
      };
    }
    with_browsers.memory_budget = std::make_shared<base::ByteBudget>(memory_bytes);
    with_browsers.stats = stats;
    // The feed probe's finding per endpoint, and its fall-back said once in the run.
    auto said = std::make_shared<std::atomic<bool>>(false);
    std::vector<std::shared_ptr<FeedProbeMemo>> probes;
    for (std::size_t i = 0; i < set->size(); ++i) {
      probes.push_back(std::make_shared<FeedProbeMemo>(said));
    }
    auto encode_segment = [segment, timeout, set, probes, first_deadline = setup.Deadline()](
                              const base::Context& segment_ctx, std::size_t browser,
                              std::uint64_t index, std::shared_ptr<FrameQueue> segment_frames) {
      const BrowserSet::Browser on = set->At(browser);
      EncoderOptions recording = optionsForEndpoint(segment, on.ws_url);
      recording.feed_probe = probes.at(browser);
      recording.setup_deadline = index == 0 ? first_deadline : base::Clock::now() + timeout;
      return StartRecording(segment_ctx, on.holder, on.ws_url, std::move(segment_frames),
                            recording);
    };
    return EncodeParallel(ctx, std::move(encode_segment), std::move(frames), with_browsers,
                          output_budget);
  };
}

}  // namespace encoder
