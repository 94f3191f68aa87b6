// Part of stage page, kept apart because it is a server of its own: it includes only base/, and
// Beast only inside its source.
//
// The frame feed: a tiny HTTP/1.1 server on 127.0.0.1 (a port the kernel picks) from which a
// browser on this host fetches the frames as binary PNG or JPEG, instead of receiving them as
// base64 data URLs inside DevTools messages, whose path through the browser stops near 15 MiB/s.
//
// It is not a door into the machine: every URL holds a random 128-bit path token from getrandom(2);
// a frame is there only between Offer and its first successful GET (or Withdraw); anything else (a
// wrong token, another path, another Host) gets 404 with no data, any method but GET gets 405.
// Nothing touches the disk. Responses carry Access-Control-Allow-Origin: * so that a canvas drawn
// from them stays untainted. Never log a URL of the feed: it holds the token.
//
//   auto feed = frame_feed::FrameFeed::Start();
//   (*feed)->Offer(7, std::make_shared<const std::string>(png));
//   std::string url = (*feed)->FrameURL(7);   // the page fetches it, once
//   (*feed)->Withdraw(7);                     // once the page is done with it
#ifndef ENCODER_PAGE_FRAME_FEED_FRAME_FEED_H_
#define ENCODER_PAGE_FRAME_FEED_FRAME_FEED_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/queue.h"

namespace frame_feed {

// The empty page that PageURL serves: a document of the feed's own origin, which is a secure
// context (the browser's video coder exists only in one) and reaches the frames without CORS.
inline constexpr char kPageHTML[] =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>qel_encoder</title></head>"
    "<body></body></html>";

// A frame decoded in our process: its body is its planes, not an image file (the layout the
// format names, rows packed), answered as application/octet-stream with the headers
// X-Frame-Format (`format`) and X-Frame-Size ("<width>x<height>").
struct RawPicture {
  std::string format;  // "I420" or "I420A"
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

class FrameFeed {
 public:
  // Any thread. Binds 127.0.0.1 on a kernel-chosen port and starts serving on a thread of its own.
  // Errors: "draw frame feed token: …", "listen on 127.0.0.1: …", "start frame feed thread: …".
  static base::Result<std::unique_ptr<FrameFeed>> Start();

  // Closes the listener and every connection and waits for the feed's thread.
  ~FrameFeed();
  FrameFeed(const FrameFeed&) = delete;
  FrameFeed& operator=(const FrameFeed&) = delete;

  // Any thread. Serves `image` at FrameURL(id) until it has been fetched once or is withdrawn.
  // Offering an id again replaces the image. With `timestamp_us` the answer says it in the
  // header X-Frame-Timestamp (microseconds), for a page that pulls the frames by index.
  // With `raw` the image is a decoded picture (RawPicture).
  void Offer(std::uint64_t id, std::shared_ptr<const std::string> image,
             std::optional<std::int64_t> timestamp_us = std::nullopt,
             std::optional<RawPicture> raw = std::nullopt);
  // A page may also pull frames by index before they are offered: a GET of FrameURL(id) +
  // "?done=<n>", saying that it is done with every frame before n, of an id above every one
  // offered so far waits, and is answered once the frame is offered; after End(count), such a GET
  // of an id at or past `count` is answered 410 ("end"); one that waited 15 s is answered 204, to
  // be asked again. Without "?done=" a frame not on offer is 404, as ever.
  // Any thread. There are `count` frames: no more will be offered.
  void End(std::uint64_t count);
  // Any thread. The highest "done" a pulling page has sent: it is done with every frame before.
  std::uint64_t Settled() const;
  // Any thread. Gets an element (at most one waits) each time Settled() grows.
  base::Queue<char>& Progress() const;
  // Any thread. Stops serving frame `id` (no-op if it is not there).
  void Withdraw(std::uint64_t id);
  // Any thread. How many frames are on offer.
  std::size_t Offered() const;

  // Any thread. "http://127.0.0.1:<port>/<token>/frame/<id>": the frame's URL.
  std::string FrameURL(std::uint64_t id) const;
  // Any thread. FrameURL without the id: the page that pulls appends ids.
  std::string FrameURLPrefix() const;
  // Any thread. "http://127.0.0.1:<port>/<token>/page": kPageHTML, as often as it is asked for.
  std::string PageURL() const;
  // Any thread. "http://127.0.0.1:<port>/<token>/probe": answers 200 "ok" while the feed runs, so
  // that the page can tell whether it reaches the feed before the first frame depends on it.
  std::string ProbeURL() const;
  // Any thread. `text` with every copy of the token replaced by "<token>": for a text from the page
  // that is about to be logged.
  std::string Redact(std::string text) const;
  // Any thread. The port the kernel picked.
  std::uint16_t port() const;

  // Any thread. Why the feed stopped serving while it still exists: an exception on its thread,
  // such as "frame feed thread: std::bad_alloc", closed the listener and every connection (the
  // page's fetches then fail). nullopt while it serves.
  std::optional<base::Error> EndCause() const;

  struct State;  // the feed's alone; its connections live inside it, on the feed's thread

 private:
  explicit FrameFeed(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace frame_feed

#endif  // ENCODER_PAGE_FRAME_FEED_FRAME_FEED_H_
