// The browsers of a parallel recording as their endpoints give them out: each endpoint's current
// browser-level connection, which a re-dial replaces (a pool hands out a new browser at the same
// endpoint once a session has ended), and a signal for the close of each connection, watched from
// a task of its own, so that a browser that goes away while the input pauses is seen at once,
// not when the next frame needs it. A connection whose browser stops answering without a close
// (asked every few seconds) is closed by the watch, and so seen within seconds too.
//
//   auto set = std::make_shared<BrowserSet>(ctx, std::move(connected), dial, timeout);
//   auto [holder, url] = set->At(1);
//   base::Signal closed = set->Closed(1);     // fires once that connection has closed
//   base::Status again = set->Redial(ctx, 1);  // a new connection at endpoint 2
#ifndef ENCODER_RECORDING_BROWSER_SET_H_
#define ENCODER_RECORDING_BROWSER_SET_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/signal.h"
#include "base/timer.h"

namespace hvxclient {
class Holder;
}  // namespace hvxclient

namespace encoder {

class BrowserSet {
 public:
  struct Browser {
    std::shared_ptr<hvxclient::Holder> holder;
    std::string ws_url;
  };
  // Opens a browser-level Holder on an endpoint within `setup`.
  using Dial = std::function<base::Result<std::shared_ptr<hvxclient::Holder>>(
      const base::Context& setup, const std::string& ws_url)>;

  // Watches every connection until `run` ends; the connections it was given stay its caller's
  // to close, the ones its re-dials made are closed when `run` ends. Each re-dial has
  // `dial_timeout` of its own.
  BrowserSet(const base::Context& run, std::vector<Browser> browsers, Dial dial,
             base::Clock::duration dial_timeout);
  BrowserSet(const BrowserSet&) = delete;
  BrowserSet& operator=(const BrowserSet&) = delete;

  std::size_t size() const { return entries_.size(); }
  // Any thread. Endpoint `index`'s current connection.
  Browser At(std::size_t index) const;
  // Any thread. Fires once the current connection of `index` has closed (its transport ended).
  base::Signal Closed(std::size_t index) const;
  // Any thread. Closes endpoint `index`'s current connection (found gone), dials the endpoint
  // again and makes the new connection the current one. The dial's error when it fails.
  base::Status Redial(const base::Context& ctx, std::size_t index);

 private:
  struct Entry {
    Browser browser;
    base::Signal closed;
  };
  void watch(const Browser& browser, base::Signal closed, bool owned);

  const base::Context run_;
  const Dial dial_;
  const base::Clock::duration dial_timeout_;
  mutable std::mutex mu_;
  std::vector<Entry> entries_;  // guarded by mu_
};

}  // namespace encoder

#endif  // ENCODER_RECORDING_BROWSER_SET_H_
