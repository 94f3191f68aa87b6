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

#include <boost/json/value.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/timer.h"
#include "browser/browserabstractions/hvx_client/holder.h"
#include "browser/hvx/runtime.h"
#include "encoder/common/recording_types.h"
#include "encoder/page/frame_feed/frame_feed.h"

namespace encoder {

// Hands the frames to the page's addFrame, as data URLs, or as frame feed URLs while the feed
// works. A feed frame is kept (shared with the feed, not copied) until the page says it is done
// with it, so that a failed fetch can be sent again as a data URL: the page sets the failed frame
// and every later feed frame aside, in order, and the status of the next call says so. Only the
// few frames the page holds at once are kept.
class FrameDelivery {
 public:
  // A frame call with no reply within `call_timeout` fails like any other.
  FrameDelivery(hvxclient::Holder& page, std::unique_ptr<frame_feed::FrameFeed> feed,
                base::Clock::duration call_timeout, bool say_failures)
      : page_(page),
        feed_(std::move(feed)),
        call_timeout_(call_timeout),
        say_failures_(say_failures) {}

  // Checks, before the first frame, that the page reaches the feed; else drops the feed with one
  // warning. False when `ctx` ended.
  bool Probe(const base::Context& ctx, const std::string& controller);

  // The page codes with WebCodecs: addFrame takes each frame's timestamp too.
  void UseCoder() { coder_ = true; }

  // Hands frame `image` to the page, to be at `timestamp_us` where the page says when frames are;
  // false after a failed call (logged).
  bool Send(const base::Context& ctx, std::string image, std::int64_t timestamp_us = 0);

  // Waits for the page to be done with the feed's frames and sends any it set aside again; false
  // after a failed call (logged).
  bool Drain(const base::Context& ctx);

 private:
  struct Kept {
    std::int64_t index;
    std::shared_ptr<const std::string> image;
    std::int64_t timestamp_us = 0;
  };

  // One call of a controller function awaiting its promise, bounded by the frame-call timeout;
  // the value it resolves with, or nullopt after a failure (logged).
  std::optional<boost::json::value> CallController(const base::Context& ctx,
                                                   hvx::runtime::CallFunctionOnArgs& call);

  static void appendURLJSON(const std::string& url, std::string& out);

  // One addFrame call: a feed URL while the feed is on and `index` is given, else a data URL.
  bool Call(const base::Context& ctx, const std::string& image, std::optional<std::int64_t> index,
            std::int64_t timestamp_us);

  // Lets go of the frames the page is done with; after a failed fetch, turns the feed off and
  // sends the frames set aside again, in order, as data URLs.
  bool Settle(const base::Context& ctx, const boost::json::value& value);

  hvxclient::Holder& page_;
  std::unique_ptr<frame_feed::FrameFeed> feed_;  // null: data URLs
  base::Clock::duration call_timeout_;
  bool say_failures_;
  std::string controller_;
  std::int64_t next_index_ = 0;
  bool coder_ = false;
  std::deque<Kept> kept_;  // the feed frames the page is not yet done with, oldest first
};

// The frame feed for a recording that uses it, or null (with a warning if it cannot start).
std::unique_ptr<frame_feed::FrameFeed> startFeed(FrameRoute route);

// Any thread. Appends the frame's data URL as a JSON string: a double quote, "data:", the MIME
// type ("image/png" for 9 or more bytes that begin with the PNG signature, else "image/jpeg"),
// ";base64,", the image in base64 and a double quote. Such a URL needs no JSON escapes.
void appendDataURLJSON(std::string_view image, std::string& out);

}  // namespace encoder

#endif  // ENCODER_RECORDING_FRAME_DELIVERY_H_
