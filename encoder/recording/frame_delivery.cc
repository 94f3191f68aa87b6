#include "encoder/recording/frame_delivery.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/log/log.h"
#include "base/select.h"
#include "base/timer.h"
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
// Frames the page asks the feed for at once, each decoded as it comes: fewer than any window
// that pulls, so that what it asks for is always within what the feed may hold.
constexpr std::size_t kPullAhead = 8;

// The longer of the two data URL prefixes, "data:image/jpeg;base64,".
constexpr std::size_t kDataURLPrefixMax = 23;

// What the pool may hold at once, by bytes, each frame counted with what its decoding holds at
// most (its RGBA image, its planes and their copy in the body: 58 MB at 3840x2160, so 3 frames
// and 3 workers there; 6.5 MB at 1280x720), and by count a few more than it has workers, so that
// each has the next frame ready.
constexpr std::size_t kPoolBytes = std::size_t{192} << 20;
constexpr std::size_t kPoolFramesOverWorkers = 2;
// Decoded frames on offer that the page has not taken, by count: a little more than it asks for
// at once, which is all it can use (a 1280x720 frame is 1.4 MB of planes against a PNG's 0.1-0.7).
constexpr std::size_t kDecodedWindowFrames = kPullAhead + 2;

}  // namespace

bool FrameDelivery::Probe(const base::Context& ctx, const std::string& controller) {
  controller_ = controller;
  if (!ProbeFeed(ctx)) return false;
  // A window of one is the old call per frame, exactly.
  if (feed_ && coder_ && window_frames_ > 1) {
    // The page must never ask for more frames than the feed may hold: a frame it asked for and
    // cannot get holds a connection (the browser has 6 for the feed), and the requests that would
    // say how far it is go out only as connections come free. Decoded frames are large: as many
    // as their byte bound holds, 1 at least.
    pull_ahead_ = kPullAhead;
    if (decode_) {
      const std::size_t frame_bytes = std::max<std::size_t>(
          1, pixels::RawFrameBytes(decode_->width, decode_->height, decode_->with_alpha));
      pull_ahead_ = std::clamp(window_bytes_ / frame_bytes, std::size_t{1}, kPullAhead);
    }
    StartPull();
    if (decode_) StartDecoding();
  }
  return true;
}

void FrameDelivery::StartDecoding() {
  const std::size_t frame_bytes = std::max<std::size_t>(
      1, 2 * pixels::RawFrameBytes(decode_->width, decode_->height, decode_->with_alpha) +
             std::size_t{4} * decode_->width * decode_->height);
  const std::size_t workers = std::max<std::size_t>(1, decode_->workers);
  pool_frames_ =
      std::clamp(kPoolBytes / frame_bytes, std::size_t{1}, workers + kPoolFramesOverWorkers);
  pool_ = std::make_unique<pixels::RawFramePool>(
      pixels::OrderedPoolOptions{.workers = std::min(workers, pool_frames_),
                                 .max_frames = pool_frames_},
      pixels::RawFrameFactory(pixels::RawFrameOptions{
          .with_alpha = decode_->with_alpha, .matrix = decode_->matrix, .limits = {}}));
}

void FrameDelivery::StopDecoding() {
  pool_.reset();
  pooled_.clear();
  offered_.clear();
  offered_bytes_ = 0;
}

base::Signal FrameDelivery::DecodedReady() {
  if (!pool_ || pooled_.empty()) return base::Signal();
  return pool_->NextReady();
}

bool FrameDelivery::OfferDecoded(const base::Context& ctx) {
  while (pool_ && !pooled_.empty() && pool_->NextReady().Fired()) {
    if (!OfferNextDecoded(ctx)) return false;
  }
  return !failed_;
}

bool FrameDelivery::OfferNextDecoded(const base::Context& ctx) {
  if (base::Select(base::Done(ctx), base::Fired(pool_->NextReady())) == 0) {
    calls_.cancel();
    return false;
  }
  auto out = pool_->Next();
  const Kept frame = std::move(pooled_.front());
  pooled_.pop_front();
  if (!out) return false;  // never: the pool is closed only with the delivery
  std::shared_ptr<const std::string> body = frame.image;
  std::optional<frame_feed::RawPicture> raw;
  if (out->result) {
    const pixels::RawFrame& decoded = *out->result;
    body = decoded.body;
    raw = frame_feed::RawPicture{decoded.format(), decoded.width, decoded.height};
    std::atomic<bool>& said =
        decode_->colour_chunks_said ? *decode_->colour_chunks_said : colour_chunks_said_;
    if (!decoded.opaque && decode_->transparent) {
      std::exchange(decode_->transparent, nullptr)(frame.index);
    }
    if (decoded.colour_chunks != 0 && !said.exchange(true)) {
      base::log::Warningf(
          "webm recorder: frame %d carries %v: its colours are taken as sRGB, the chunks not "
          "applied",
          frame.index, pixels::ColourChunkNames(decoded.colour_chunks));
    }
  }
  // The frame takes a slot, and its bytes, until the page has taken it; one always fits.
  const std::size_t bytes = body->size();
  const auto room = [&] {
    return static_cast<std::uint64_t>(frame.index) <
               feed_->Settled() + std::min(window_frames_, kDecodedWindowFrames) &&
           (offered_bytes_ == 0 || offered_bytes_ + bytes <= window_bytes_);
  };
  if (!WaitForPage(ctx, room)) return false;
  // The pull ended meanwhile: the frame is among those kept, which went in calls.
  if (!pulling_) return true;
  feed_->Offer(static_cast<std::uint64_t>(frame.index), std::move(body), frame.timestamp_us,
               std::move(raw));
  offered_.emplace_back(frame.index, bytes);
  offered_bytes_ += bytes;
  ForgetTaken();
  return true;
}

bool FrameDelivery::ProbeFeed(const base::Context& ctx) {
  if (!feed_) return true;
  // Another recorder on this endpoint has probed already.
  const auto known = memo_ ? memo_->verdict() : FeedProbeMemo::Verdict::kUnknown;
  if (known == FeedProbeMemo::Verdict::kCannotReach) feed_.reset();
  if (known != FeedProbeMemo::Verdict::kUnknown) return true;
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
  if (memo_) memo_->Record(why.empty());
  if (!why.empty()) {
    if (!memo_ || memo_->SayOnce()) {
      base::log::Warningf(
          "webm recorder: the page cannot reach the frame feed (%v): frames go as data URLs",
          feed_->Redact(why));
    }
    feed_.reset();
  }
  return true;
}

FrameDelivery::FrameDelivery(hvxclient::Holder& page, std::unique_ptr<frame_feed::FrameFeed> feed,
                             base::Clock::duration call_timeout, bool say_failures,
                             std::size_t window_frames, std::size_t window_bytes,
                             std::shared_ptr<FeedProbeMemo> probe_memo)
    : page_(page),
      feed_(std::move(feed)),
      call_timeout_(call_timeout),
      say_failures_(say_failures),
      memo_(std::move(probe_memo)),
      window_frames_(std::max<std::size_t>(1, window_frames)),
      window_bytes_(window_bytes),
      jobs_(std::make_shared<base::Queue<Job>>(window_frames_)),
      answers_(std::make_shared<base::Queue<Answer>>(window_frames_)) {}

FrameDelivery::~FrameDelivery() {
  calls_.cancel();
  jobs_->Close();
  for (std::thread& worker : workers_) worker.join();
}

bool FrameDelivery::Send(const base::Context& ctx, std::string image, std::int64_t timestamp_us) {
  const std::int64_t index = next_index_++;
  auto shared = std::make_shared<const std::string>(std::move(image));
  if (pool_) {
    while (pool_ && pooled_.size() >= pool_frames_) {
      if (!OfferNextDecoded(ctx)) return false;
    }
    if (pool_) {
      kept_.push_back({index, shared, timestamp_us});
      pooled_.push_back({index, shared, timestamp_us});
      // Never waits: fewer frames than the pool's bound are in it.
      (void)pool_->Submit(*shared);
      ForgetTaken();
      return OfferDecoded(ctx);
    }
    // The pull ended: this frame and the rest go in calls.
  }
  if (pulling_) {
    // The frame takes a slot until the page has taken it.
    const auto room = [&] {
      return static_cast<std::uint64_t>(index) < feed_->Settled() + window_frames_;
    };
    if (!WaitForPage(ctx, room)) return false;
    if (pulling_) {
      feed_->Offer(static_cast<std::uint64_t>(index), shared, timestamp_us);
      kept_.push_back({index, shared, timestamp_us});
      ForgetTaken();
      return true;
    }
    // The pull ended early: this frame and the rest go in calls.
  }
  // Room for this frame's bytes first: a failed fetch found meanwhile turns the feed off.
  if (!WaitUntil(ctx, window_frames_, shared->size())) return false;
  if (feed_) {
    feed_->Offer(static_cast<std::uint64_t>(index), shared);
    kept_.push_back({index, shared, timestamp_us});
    // The page holds a handful of frames at once; a page that never says it is done with any (not
    // the recorder script) must not make us keep them all.
    while (kept_.size() > std::max(kMaxKeptFrames, 2 * window_frames_)) {
      feed_->Withdraw(static_cast<std::uint64_t>(kept_.front().index));
      kept_.pop_front();
    }
  }
  if (!Launch(ctx, index, std::move(shared), timestamp_us, /*by_feed=*/true)) return false;
  return WaitUntil(ctx, window_frames_, 0);
}

bool FrameDelivery::Drain(const base::Context& ctx) {
  if (pool_) {
    pool_->Finish();
    while (pool_ && !pooled_.empty()) {
      if (!OfferNextDecoded(ctx)) return false;
    }
  }
  if (pulling_) {
    feed_->End(static_cast<std::uint64_t>(next_index_));
    if (!WaitForPage(ctx, [] { return false; })) return false;
  }
  if (!WaitUntil(ctx, 1, 0)) return false;
  if (!feed_ || kept_.empty()) return true;
  hvx::runtime::CallFunctionOnArgs call;
  call.functionDeclaration = kDrainedFunction;
  const auto status = CallController(ctx, call);
  return status && Settle(ctx, *status) && WaitUntil(ctx, 1, 0);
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

bool FrameDelivery::Launch(const base::Context& ctx, std::int64_t index,
                           std::shared_ptr<const std::string> image, std::int64_t timestamp_us,
                           bool by_feed) {
  if (failed_ || ctx.IsDone()) return false;
  // The workers start with the first frame and never outnumber the window.
  if (workers_.size() < window_frames_ && in_flight_ >= workers_.size()) {
    workers_.emplace_back([this] { Work(); });
  }
  const std::size_t bytes = image->size();
  Job job{next_seq_++, index, std::move(image), "", timestamp_us};
  if (feed_ && by_feed) job.url = feed_->FrameURL(static_cast<std::uint64_t>(index));
  ++in_flight_;
  in_flight_bytes_ += bytes;
  // Never waits: fewer jobs than the window are ever queued.
  (void)jobs_->Push(std::move(job));
  return true;
}

void FrameDelivery::Work() {
  while (auto job = jobs_->Pop()) {
    Answer answer{job->seq, job->index, job->image->size(), Call(*job), job->pull};
    if (!answer.value) call_failed_.Close();
    // Never waits: no more answers than the window are ever on their way.
    (void)answers_->Push(std::move(answer));
  }
}

base::Result<boost::json::value> FrameDelivery::Call(const Job& job) {
  // The data URL is written once, straight into the request; addFrame's promise resolves once
  // the page has room for the next frame, which keeps the page's backlog short.
  hvx::runtime::CallFunctionOnArgs call;
  call.functionDeclaration = coder_ ? kCodecAddFrameFunction : kAddFrameFunction;
  call.objectId = controller_;
  call.awaitPromise = true;
  call.arguments.emplace();
  if (job.pull) {
    // It lasts the whole recording: the page's progress is watched instead (WaitForPage).
    call.functionDeclaration = kPullFunction;
    const std::string& prefix = job.url;
    call.arguments->push_back({.value = [&prefix](std::string& out) { appendURLJSON(prefix, out); },
                               .size_hint = prefix.size() + 2});
    call.arguments->push_back(
        {.value = [ahead = pull_ahead_](std::string& out) { out.append(std::to_string(ahead)); },
         .size_hint = 20});
    auto reply = page_.Client.Runtime.CallFunctionOn(calls_.ctx, call);
    if (!reply) return base::Fail(reply.error());
    return std::move(reply->result.value);
  }
  if (!job.url.empty()) {
    const std::string& url = job.url;
    call.arguments->push_back({.value = [&url](std::string& out) { appendURLJSON(url, out); },
                               .size_hint = url.size() + 2});
  } else {
    const std::string& image = *job.image;
    call.arguments->push_back(
        {.value = [&image](std::string& out) { appendDataURLJSON(image, out); },
         .size_hint = kDataURLPrefixMax + Base64EncodedSize(image.size()) + 2});
  }
  const std::int64_t index = job.index;
  call.arguments->push_back(
      {.value = [index](std::string& out) { out.append(std::to_string(index)); }, .size_hint = 20});
  if (coder_) {
    const std::int64_t timestamp_us = job.timestamp_us;
    call.arguments->push_back(
        {.value = [timestamp_us](std::string& out) { out.append(std::to_string(timestamp_us)); },
         .size_hint = 20});
  }
  auto [call_ctx, cancel_call] = base::WithTimeout(calls_.ctx, call_timeout_);
  auto reply = page_.Client.Runtime.CallFunctionOn(call_ctx, call);
  cancel_call();
  if (!reply) return base::Fail(reply.error());
  return std::move(reply->result.value);
}

bool FrameDelivery::WaitUntil(const base::Context& ctx, std::size_t frames, std::size_t bytes) {
  while (in_flight_ > 0 && (in_flight_ >= frames || in_flight_bytes_ + bytes > window_bytes_)) {
    if (!TakeAnswer(ctx)) return false;
  }
  return !failed_;
}

bool FrameDelivery::TakeAnswer(const base::Context& ctx) {
  while (!early_.contains(answer_seq_)) {
    std::optional<Answer> taken;
    if (base::Select(base::Done(ctx), base::Take(*answers_, taken)) == 0 || !taken) {
      calls_.cancel();
      return false;
    }
    const std::uint64_t seq = taken->seq;
    early_.emplace(seq, std::move(*taken));
  }
  auto node = early_.extract(answer_seq_++);
  Answer& answer = node.mapped();
  --in_flight_;
  in_flight_bytes_ -= answer.bytes;
  if (answer.pull) {
    pulling_ = false;
    StopDecoding();
    // A failed pull call names the first frame the page had not taken.
    if (feed_) answer.index = static_cast<std::int64_t>(feed_->Settled());
  }
  if (!answer.value) {
    // The first failure is the one to say; the calls it ends fail after it, unsaid.
    if (!failed_ && say_failures_) {
      base::log::Warningf("webm recorder: failed to send frame: frame %d: %v", answer.index,
                          answer.value.error().message());
    }
    failed_ = true;
    calls_.cancel();
    return false;
  }
  if (failed_) return false;
  if (answer.pull) return PullEnded(ctx, *answer.value);
  return !feed_ || Settle(ctx, *answer.value);
}

std::uint64_t FrameDelivery::ForgetTaken() {
  const std::uint64_t settled = feed_->Settled();
  while (!kept_.empty() && static_cast<std::uint64_t>(kept_.front().index) < settled) {
    kept_.pop_front();
  }
  while (!offered_.empty() && static_cast<std::uint64_t>(offered_.front().first) < settled) {
    offered_bytes_ -= offered_.front().second;
    offered_.pop_front();
  }
  return settled;
}

void FrameDelivery::StartPull() {
  pulling_ = true;
  workers_.emplace_back([this] { Work(); });
  ++in_flight_;
  // Never waits: the queue holds a window, and nothing else is on its way yet.
  (void)jobs_->Push({next_seq_++, -1, std::make_shared<const std::string>(),
                     feed_->FrameURLPrefix(), 0, /*pull=*/true});
}

template <typename Enough>
bool FrameDelivery::WaitForPage(const base::Context& ctx, Enough enough) {
  base::Signal stuck = base::After(call_timeout_);
  std::uint64_t settled = feed_->Settled();
  while (pulling_ && !enough()) {
    std::optional<char> tick;
    std::optional<Answer> taken;
    switch (base::Select(base::Done(ctx), base::Take(feed_->Progress(), tick),
                         base::Take(*answers_, taken), base::Fired(stuck))) {
      case 0:
        calls_.cancel();
        return false;
      case 1:
        // The page took frames: let go of them, and give it a new timeout.
        settled = ForgetTaken();
        stuck = base::After(call_timeout_);
        break;
      case 2: {
        if (!taken) return false;
        const std::uint64_t seq = taken->seq;
        early_.emplace(seq, std::move(*taken));
        if (!TakeAnswer(ctx)) return false;
        break;
      }
      default:
        if (say_failures_) {
          base::log::Warningf(
              "webm recorder: failed to send frame: frame %d: the page took no frame from the "
              "frame feed for %v",
              settled, std::chrono::duration_cast<std::chrono::seconds>(call_timeout_));
        }
        failed_ = true;
        call_failed_.Close();
        calls_.cancel();
        return false;
    }
  }
  return !failed_;
}

bool FrameDelivery::PullEnded(const base::Context& ctx, const boost::json::value& value) {
  if (!Settle(ctx, value)) return false;
  if (!feed_) return true;  // a failed fetch: the rest went as data URLs
  // The page stopped before the end, or is no puller: the frames it did not take go in calls.
  const std::uint64_t settled = feed_->Settled();
  std::deque<Kept> rest = std::move(kept_);
  kept_.clear();
  for (Kept& frame : rest) {
    if (static_cast<std::uint64_t>(frame.index) < settled) continue;
    const std::size_t bytes = frame.image->size();
    feed_->Offer(static_cast<std::uint64_t>(frame.index), frame.image);
    kept_.push_back(frame);
    if (!WaitUntil(ctx, window_frames_, bytes) ||
        !Launch(ctx, frame.index, std::move(frame.image), frame.timestamp_us, true)) {
      return false;
    }
  }
  return true;
}

// Lets go of the frames the page is done with; after a failed fetch, turns the feed off and
// sends the frames set aside again, in order, as data URLs.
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
  for (Kept& frame : again) {
    if (frame.index < status->failed_at) continue;
    const std::size_t bytes = frame.image->size();
    if (!WaitUntil(ctx, window_frames_, bytes) ||
        !Launch(ctx, frame.index, std::move(frame.image), frame.timestamp_us, false)) {
      return false;
    }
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
