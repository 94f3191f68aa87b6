// The frame delivery of a recording: how the recorder task hands each frame to the hidden tab's
// page script (recorder_script.h, codec_script.h), as a data URL or as a URL of the frame feed
// (frame_feed/frame_feed.h), falling back to data URLs when the feed fails.
//
//   FrameDelivery delivery(page, startFeed(options.frame_route), timeout, true);
//   if (!delivery.Probe(ctx, controller)) …
//   while (…) if (!delivery.Send(ctx, std::move(frame.data), timestamp_us)) break;
//   (void)delivery.Drain(ctx);
#ifndef ENCODER_RECORDING_FRAME_DELIVERY_H_
#define ENCODER_RECORDING_FRAME_DELIVERY_H_

#include <atomic>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/queue.h"
#include "base/signal.h"
#include "base/timer.h"
#include "browser/browserabstractions/hvx_client/holder.h"
#include "browser/hvx/runtime.h"
#include "encoder/common/recording_types.h"
#include "encoder/input/pixels/raw_frame.h"
#include "encoder/page/frame_feed/frame_feed.h"

namespace encoder {

// Hands the frames to the page's addFrame, as data URLs, or as frame feed URLs while the feed
// works, each with its index. Several calls are on their way at once, a window bounded by count
// and bytes (EncoderOptions::frame_window, frame_window_bytes), so that a far browser costs no
// round trip per frame; the page takes the frames by index whatever order they come in. A feed
// frame is kept (shared with the feed, not copied) until the page says it is done with it, so that
// a failed fetch can be sent again as a data URL: the page sets the failed frame and every later
// feed frame aside, in order, and the status of a later call says so. Only the few frames the page
// holds at once are kept. The recorder task's alone: one thread calls every method.
//
// With the coder (UseCoder), the feed and a window of more than one frame, no call goes per frame:
// one pull call lets the page fetch the frames from the feed itself, by index, several ahead; the
// feed holds at most the window of frames the page has not taken yet (Send waits for room), each
// with its timestamp, and the end is told through the feed. A failed fetch ends the pull call with
// the page's status, and the frames from the failed one on go as data URLs in calls, as above.
//
// With DecodeFrames as well, the page pulling: the PNGs are decoded and converted to I420 in this
// process, on an ordered pool of threads, and the feed offers the planes (frame_feed::RawPicture)
// instead of the PNGs; the page then builds each VideoFrame from them. The pool holds a bounded
// number of frames (Send waits while it is full) and the feed's window is bounded by bytes as well
// as by count. An image the pool cannot decode is offered as it came: the page says it cannot
// decode it (or decodes it itself), as on every other route. The PNGs are kept, as above, for a
// resend as data URLs.
class FrameDelivery {
 public:
  // A frame call with no reply within `call_timeout` fails like any other. `probe_memo`: the feed
  // probe's finding shared by the recorders of one endpoint (null: probe and say it here).
  FrameDelivery(hvxclient::Holder& page, std::unique_ptr<frame_feed::FrameFeed> feed,
                base::Clock::duration call_timeout, bool say_failures,
                std::size_t window_frames = 1, std::size_t window_bytes = 0,
                std::shared_ptr<FeedProbeMemo> probe_memo = nullptr);
  // Ends the calls still on their way and waits for their threads.
  ~FrameDelivery();
  FrameDelivery(const FrameDelivery&) = delete;
  FrameDelivery& operator=(const FrameDelivery&) = delete;

  // Checks, before the first frame, that the page reaches the feed; else drops the feed with one
  // warning. False when `ctx` ended.
  bool Probe(const base::Context& ctx, const std::string& controller);

  // The page codes with WebCodecs: addFrame takes each frame's timestamp too.
  void UseCoder() { coder_ = true; }

  // How the frames are decoded in this process once the page pulls them (before Probe).
  struct DecodeOptions {
    std::size_t workers = 1;
    bool with_alpha = false;  // I420A frames
    pixels::YuvMatrix matrix = pixels::YuvMatrix::kBt709;
    // The first frame's size, which bounds the pool by bytes.
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // Set once a colour profile or gamma chunk has been said, for the run; null: this delivery's.
    std::atomic<bool>* colour_chunks_said = nullptr;
    // Called, on the caller's thread, with the number of the first decoded frame that has a
    // pixel that is not opaque; once.
    std::function<void(std::int64_t frame)> transparent;
  };
  void DecodeFrames(const DecodeOptions& options) { decode_ = options; }

  // True while the frames are decoded here (the page pulls them): their opacity is known.
  bool Decoding() const { return pool_ != nullptr; }

  // Fires once a decoded frame is ready to be offered: the caller then calls OfferDecoded. Never
  // fires while no frame is being decoded.
  base::Signal DecodedReady();
  // Offers every decoded frame that is ready, waiting for room in the feed's window as Send does;
  // false once a call failed (logged) or `ctx` ended.
  bool OfferDecoded(const base::Context& ctx);

  // Hands frame `image` to the page, to be at `timestamp_us` where the page says when frames are,
  // and returns once the window has room for another; false once a call failed (logged, naming
  // its frame: the calls after it are ended) or `ctx` ended.
  bool Send(const base::Context& ctx, std::string image, std::int64_t timestamp_us = 0);

  // Fires once a call on its way has failed: the caller then stops sending, and Drain says which.
  base::Signal CallFailed() const { return call_failed_; }

  // The addFrame and pull calls made so far (the page pulling: one).
  std::size_t FrameCalls() const { return next_seq_; }

  // True once a failed call has been taken (and logged, with say_failures).
  bool Failed() const { return failed_; }

  // Waits for every call on its way, then for the page to be done with the feed's frames, and
  // sends any it set aside again; false after a failed call (logged).
  bool Drain(const base::Context& ctx);

 private:
  struct Kept {
    std::int64_t index;
    std::shared_ptr<const std::string> image;
    std::int64_t timestamp_us = 0;
  };
  // One addFrame call for a worker: the frame as `url`, or as a data URL when it is empty; or,
  // with `pull`, the pull call (`url` the feed's prefix).
  struct Job {
    std::uint64_t seq;  // the order of the calls, which their answers are taken in
    std::int64_t index;
    std::shared_ptr<const std::string> image;
    std::string url;
    std::int64_t timestamp_us;
    bool pull = false;
  };
  struct Answer {
    std::uint64_t seq;
    std::int64_t index;
    std::size_t bytes;
    base::Result<boost::json::value> value;
    bool pull = false;
  };

  // Probe's check, before any pull.
  bool ProbeFeed(const base::Context& ctx);

  // One call of a controller function awaiting its promise, bounded by the frame-call timeout;
  // the value it resolves with, or nullopt after a failure (logged).
  std::optional<boost::json::value> CallController(const base::Context& ctx,
                                                   hvx::runtime::CallFunctionOnArgs& call);

  static void appendURLJSON(const std::string& url, std::string& out);

  // Puts frame `index` on its way: a feed URL while the feed is on and `by_feed`, else a data URL.
  // False once a call failed or `ctx` ended.
  bool Launch(const base::Context& ctx, std::int64_t index,
              std::shared_ptr<const std::string> image, std::int64_t timestamp_us, bool by_feed);
  // A worker thread's loop: runs the jobs' calls and hands their answers back.
  void Work();
  base::Result<boost::json::value> Call(const Job& job);
  // Takes answers until fewer than `frames` calls and, with `bytes` more, no more than the byte
  // bound are on their way (a lone call passes any byte bound). False once a call failed or
  // `ctx` ended.
  bool WaitUntil(const base::Context& ctx, std::size_t frames, std::size_t bytes);
  // Takes the answer of the oldest call, those of later ones kept until it comes, so that a
  // failure is taken before any answer that came after its call: on a failure, logs it and ends
  // the other calls.
  bool TakeAnswer(const base::Context& ctx);

  // Lets go of the frames the page is done with; after a failed fetch, turns the feed off and
  // sends the frames set aside again, in order, as data URLs.
  bool Settle(const base::Context& ctx, const boost::json::value& value);

  // While the page pulls: lets go of the frames it has taken; returns how many it has.
  std::uint64_t ForgetTaken();
  // Puts the pull call on its way.
  void StartPull();
  // While the page pulls: waits until `enough` or the pull call ends, taking the feed's progress;
  // false once it failed (logged), no frame was taken for a frame-call timeout, or `ctx` ended.
  template <typename Enough>
  bool WaitForPage(const base::Context& ctx, Enough enough);
  // The pull call's answer: the page stopped pulling. Frames it did not take go in calls.
  bool PullEnded(const base::Context& ctx, const boost::json::value& value);

  // Starts the decoding pool, once the page pulls.
  void StartDecoding();
  // Drops the pool and what it holds: the page no longer pulls (the PNGs are kept in kept_).
  void StopDecoding();
  // Waits for the oldest frame in the pool, then for room in the feed's window, and offers it.
  bool OfferNextDecoded(const base::Context& ctx);

  hvxclient::Holder& page_;
  std::unique_ptr<frame_feed::FrameFeed> feed_;  // null: data URLs
  base::Clock::duration call_timeout_;
  bool say_failures_;
  std::shared_ptr<FeedProbeMemo> memo_;  // null: probe here, say it here
  const std::size_t window_frames_;
  const std::size_t window_bytes_;
  std::string controller_;
  std::int64_t next_index_ = 0;
  bool coder_ = false;
  bool failed_ = false;
  bool pulling_ = false;   // the pull call is on its way
  std::deque<Kept> kept_;  // the feed frames the page is not yet done with, oldest first

  // Decoding in this process (DecodeFrames): the pool while the page pulls, the frames in it in
  // order (their PNGs), and the decoded frames on offer that the page has not taken, with their
  // bytes, which the window bounds.
  std::optional<DecodeOptions> decode_;
  std::unique_ptr<pixels::RawFramePool> pool_;
  std::size_t pool_frames_ = 0;
  std::deque<Kept> pooled_;
  std::deque<std::pair<std::int64_t, std::size_t>> offered_;
  std::size_t offered_bytes_ = 0;
  std::size_t pull_ahead_ = 0;  // frames the page asks for at once, set by Probe
  std::atomic<bool> colour_chunks_said_{false};

  // The calls on their way: their count and frames' bytes, the jobs for the workers and the
  // answers back (neither queue ever holds more than the window). `calls_` ends them all.
  std::size_t in_flight_ = 0;
  std::uint64_t next_seq_ = 0;             // of the next call put on its way
  std::uint64_t answer_seq_ = 0;           // of the call whose answer is taken next
  std::map<std::uint64_t, Answer> early_;  // answers that came before an older call's
  std::size_t in_flight_bytes_ = 0;
  base::CancelableContext calls_ = base::WithCancel(base::Context::Background());
  std::shared_ptr<base::Queue<Job>> jobs_;
  std::shared_ptr<base::Queue<Answer>> answers_;
  std::vector<std::thread> workers_;
  base::Signal call_failed_;
};

// The frame feed for a recording that uses it, or null (with a warning if it cannot start).
std::unique_ptr<frame_feed::FrameFeed> startFeed(FrameRoute route);

// Any thread. Appends the frame's data URL as a JSON string: a double quote, "data:", the MIME
// type ("image/png" for 9 or more bytes that begin with the PNG signature, else "image/jpeg"),
// ";base64,", the image in base64 and a double quote. Such a URL needs no JSON escapes.
void appendDataURLJSON(std::string_view image, std::string& out);

}  // namespace encoder

#endif  // ENCODER_RECORDING_FRAME_DELIVERY_H_
