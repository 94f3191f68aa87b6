#include "encoder/recording/browser_set.h"

#include <chrono>
#include <exception>
#include <thread>
#include <utility>

#include "base/select.h"
#include "base/timer.h"
#include "browser/browserabstractions/hvx_client/holder.h"
#include "encoder/recording/browser_probe.h"

namespace encoder {
namespace {

// A subscription ends with its connection, so waiting on one tells the close at once and costs
// nothing on the wire. Browsers send this event rarely (a client detached from outside), and a
// subscription that gets it just goes on waiting.
constexpr char kWatchedEvent[] = "Inspector.detached";

// How often a watched connection's browser is asked whether it still answers: one small request
// every few seconds, so that a silent connection is found within this and the probe's time-out.
constexpr auto kSilenceProbeEvery = std::chrono::seconds(3);

// The watching task: fires `closed` once `browser`'s connection ends; when `run` ends first it
// stops, closing a connection of its own making.
void watchConnection(base::Context run, BrowserSet::Browser browser, base::Signal closed,
                     bool owned) {
  hvx::Conn* conn = browser.holder ? browser.holder->conn() : nullptr;
  auto subscription =
      conn ? conn->Subscribe(run, kWatchedEvent)
           : base::Result<std::unique_ptr<hvx::Subscription>>(base::Fail("no connection"));
  if (!subscription) {
    if (!run.IsDone()) closed.Close();  // closed already
  } else {
    for (;;) {
      const base::Signal tick = base::After(kSilenceProbeEvery);
      const int woke =
          base::Select(base::Done(run), base::Fired((*subscription)->Ready()), base::Fired(tick));
      if (woke == 0) break;
      if (woke == 2) {
        // A connection can die without a close (its host gone, a proxy that drops it): one
        // whose browser does not answer is closed here, which ends the subscription.
        if (browserGone(*browser.holder) && !run.IsDone()) (void)browser.holder->Close();
        continue;
      }
      if (!(*subscription)->Recv()) {
        if (!run.IsDone()) closed.Close();
        break;
      }
    }
    (*subscription)->Close();
  }
  if (owned) {
    run.Done().Wait();  // the recorders may use it until the run ends
    (void)browser.holder->Close();
  }
}

}  // namespace

BrowserSet::BrowserSet(const base::Context& run, std::vector<Browser> browsers, Dial dial,
                       base::Clock::duration dial_timeout)
    : run_(run), dial_(std::move(dial)), dial_timeout_(dial_timeout) {
  for (auto& browser : browsers) entries_.push_back({.browser = std::move(browser), .closed = {}});
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    watch(entries_[i].browser, entries_[i].closed, false);
  }
}

void BrowserSet::watch(const Browser& browser, base::Signal closed, bool owned) {
  try {
    std::thread(watchConnection, run_, browser, std::move(closed), owned).detach();
  } catch (const std::exception&) {
    // Without a watch a lost browser is still found by the next failed call, only later.
  }
}

BrowserSet::Browser BrowserSet::At(std::size_t index) const {
  std::lock_guard lock(mu_);
  return entries_.at(index).browser;
}

base::Signal BrowserSet::Closed(std::size_t index) const {
  std::lock_guard lock(mu_);
  return entries_.at(index).closed;
}

base::Status BrowserSet::Redial(const base::Context& ctx, std::size_t index) {
  if (!dial_) return base::Fail("no way to dial");
  const Browser gone = At(index);
  // Found gone: closed already, or open but not answering. Closed now, so that it holds none of
  // the pool's slots while the new one is dialled (a pool of one would answer 429 until the
  // deadline); closing it twice is harmless.
  if (gone.holder) (void)gone.holder->Close();
  const std::string& ws_url = gone.ws_url;
  auto [setup, cancel] = base::WithTimeout(ctx, dial_timeout_);
  auto holder = dial_(setup, ws_url);
  cancel();
  if (!holder) return base::Fail(holder.error());
  if (*holder == nullptr) return base::Fail("no connection");
  Browser fresh{.holder = std::move(*holder), .ws_url = ws_url};
  base::Signal closed;
  {
    // The old connection is gone or going; its holder is closed by whoever made it (the driver
    // at its end, or its own watch when the run ends).
    std::lock_guard lock(mu_);
    entries_.at(index).browser = fresh;
    entries_.at(index).closed = closed;
  }
  watch(fresh, std::move(closed), true);
  return base::Ok();
}

}  // namespace encoder
