#include "encoder/recording/frame_delivery.h"

#include <chrono>
#include <utility>

#include "base/log/log.h"
#include "encoder/input/png_signature.h"
#include "encoder/page/base64.h"
#include "encoder/page/codec_script.h"
#include "encoder/page/recorder_script.h"

namespace encoder {
namespace {

using namespace std::chrono_literals;

// Frames kept for a resend on the feed route: well above the few the page holds at once.
constexpr std::size_t kMaxKeptFrames = 32;
// The page gives up on the feed's probe after 2 s; this bounds the call around it.
constexpr auto kProbeCallTimeout = 5s;

// The longer of the two data URL prefixes, "data:image/jpeg;base64,".
constexpr std::size_t kDataURLPrefixMax = 23;

}  // namespace

bool FrameDelivery::Probe(const base::Context& ctx, const std::string& controller) {
  controller_ = controller;
  if (!feed_) return true;
  auto [probe_ctx, cancel] = base::WithTimeout(ctx, kProbeCallTimeout);
  hvx::runtime::CallFunctionOnArgs call;
  call.functionDeclaration = kProbeFunction;
  call.objectId = controller_;
  call.arguments.emplace();
  const std::string url = feed_->ProbeURL();
  call.arguments->push_back({.value = [&url](std::string& out) { appendURLJSON(url, out); },
                             .size_hint = url.size() + 2});
  call.awaitPromise = true;
  auto reply = page_.Client.Runtime.CallFunctionOn(probe_ctx, call);
  cancel();
  std::string why;
  if (!reply) {
    if (ctx.IsDone()) return false;
    // A lost connection is no fault of the feed: the next call ends the recording with the
    // loss, which is said (or, for a segment, handled) there.
    if (reply.error().Is(base::ErrorCode::kClosed)) return true;
    why = reply.error().message();
  } else if (reply->exceptionDetails) {
    why = "the probe threw";
  } else if (!reply->result.value.is_string()) {
    why = "the page gave no answer";
  } else {
    why = std::string(reply->result.value.as_string());
  }
  if (!why.empty()) {
    base::log::Warningf(
        "webm recorder: the page cannot reach the frame feed (%v): frames go as data URLs",
        feed_->Redact(why));
    feed_.reset();
  }
  return true;
}

bool FrameDelivery::Send(const base::Context& ctx, std::string image, std::int64_t timestamp_us) {
  const std::int64_t index = next_index_++;
  if (!feed_) return Call(ctx, image, std::nullopt, timestamp_us);
  auto shared = std::make_shared<const std::string>(std::move(image));
  feed_->Offer(static_cast<std::uint64_t>(index), shared);
  kept_.push_back({index, shared, timestamp_us});
  // The page holds a handful of frames at once; a page that never says it is done with any (not
  // the recorder script) must not make us keep them all.
  while (kept_.size() > kMaxKeptFrames) {
    feed_->Withdraw(static_cast<std::uint64_t>(kept_.front().index));
    kept_.pop_front();
  }
  return Call(ctx, *shared, index, timestamp_us);
}

bool FrameDelivery::Drain(const base::Context& ctx) {
  if (!feed_ || kept_.empty()) return true;
  hvx::runtime::CallFunctionOnArgs call;
  call.functionDeclaration = kDrainedFunction;
  const auto status = CallController(ctx, call);
  return status && Settle(ctx, *status);
}

std::optional<boost::json::value> FrameDelivery::CallController(
    const base::Context& ctx, hvx::runtime::CallFunctionOnArgs& call) {
  call.objectId = controller_;
  call.awaitPromise = true;
  auto [call_ctx, cancel_call] = base::WithTimeout(ctx, call_timeout_);
  auto reply = page_.Client.Runtime.CallFunctionOn(call_ctx, call);
  cancel_call();
  if (!reply) {
    if (say_failures_) {
      base::log::Warningf("webm recorder: failed to send frame: %v", reply.error().message());
    }
    return std::nullopt;
  }
  return std::move(reply->result.value);
}

void FrameDelivery::appendURLJSON(const std::string& url, std::string& out) {
  out.push_back('"');
  out.append(url);  // "http://127.0.0.1:<port>/<hex>/…" needs no escapes
  out.push_back('"');
}

bool FrameDelivery::Call(const base::Context& ctx, const std::string& image,
                         std::optional<std::int64_t> index, std::int64_t timestamp_us) {
  // The data URL is written once, straight into the request; addFrame's promise resolves once
  // the page has room for the next frame, which keeps the page's backlog short.
  hvx::runtime::CallFunctionOnArgs call;
  call.functionDeclaration = coder_ ? kCodecAddFrameFunction : kAddFrameFunction;
  call.arguments.emplace();
  std::string url;
  if (feed_ && index) {
    url = feed_->FrameURL(static_cast<std::uint64_t>(*index));
    call.arguments->push_back({.value = [&url](std::string& out) { appendURLJSON(url, out); },
                               .size_hint = url.size() + 2});
  } else {
    call.arguments->push_back(
        {.value = [&image](std::string& out) { appendDataURLJSON(image, out); },
         .size_hint = kDataURLPrefixMax + Base64EncodedSize(image.size()) + 2});
  }
  if (index || coder_) {
    call.arguments->push_back({.value =
                                   [index](std::string& out) {
                                     out.append(index ? std::to_string(*index)
                                                      : std::string("null"));
                                   },
                               .size_hint = 20});
  }
  if (coder_) {
    call.arguments->push_back(
        {.value = [timestamp_us](std::string& out) { out.append(std::to_string(timestamp_us)); },
         .size_hint = 20});
  }
  const auto status = CallController(ctx, call);
  if (!status) return false;
  return !feed_ || Settle(ctx, *status);
}

bool FrameDelivery::Settle(const base::Context& ctx, const boost::json::value& value) {
  const auto status =
      value.is_string() ? parseFrameStatus(value.as_string()) : std::optional<FrameStatus>();
  if (!status) return true;  // an older or stand-in page: nothing to learn
  while (!kept_.empty() && kept_.front().index < status->settled) {
    feed_->Withdraw(static_cast<std::uint64_t>(kept_.front().index));
    kept_.pop_front();
  }
  if (status->failed_at < 0) return true;
  base::log::Warningf(
      "webm recorder: the page failed to fetch frame %d from the frame feed (%v): it and the "
      "rest go as data URLs",
      status->failed_at, feed_->Redact(status->failure));
  feed_.reset();  // closes the listener
  std::deque<Kept> again = std::move(kept_);
  kept_.clear();
  for (const Kept& frame : again) {
    if (frame.index < status->failed_at) continue;
    if (!Call(ctx, *frame.image, frame.index, frame.timestamp_us)) return false;
  }
  return true;
}

std::unique_ptr<frame_feed::FrameFeed> startFeed(FrameRoute route) {
  if (route != FrameRoute::kHttp) return nullptr;
  auto feed = frame_feed::FrameFeed::Start();
  if (!feed) {
    base::log::Warningf("webm recorder: cannot start the frame feed (%v): frames go as data URLs",
                        feed.error().message());
    return nullptr;
  }
  return std::move(*feed);
}

void appendDataURLJSON(std::string_view image, std::string& out) {
  const bool png = image.size() > kPNGSignature.size() && image.starts_with(kPNGSignature);
  const std::string_view prefix = png ? "\"data:image/png;base64," : "\"data:image/jpeg;base64,";
  out.reserve(out.size() + prefix.size() + Base64EncodedSize(image.size()) + 1);
  out.append(prefix);
  AppendBase64(image, out);
  out.push_back('"');
}

}  // namespace encoder
