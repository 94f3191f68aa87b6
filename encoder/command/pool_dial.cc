#include "encoder/command/pool_dial.h"

#include <algorithm>
#include <string>

#include "base/select.h"

namespace encoder {
namespace {

// The WebSocket transport ends a declined upgrade's error with "(HTTP status N)".
std::string_view fullStatus(const base::Error& error) {
  for (std::string_view status : {"(HTTP status 429)", "(HTTP status 503)"}) {
    if (error.message().find(status) != std::string::npos) return status;
  }
  return {};
}

}  // namespace

bool poolWasFull(const base::Error& dial_error) { return !fullStatus(dial_error).empty(); }

base::Result<std::shared_ptr<hvxclient::Holder>> dialWaitingForRoom(const base::Context& setup,
                                                                    const std::string& ws_url,
                                                                    const DialHolder& dial) {
  base::Clock::duration pause = kFullPoolFirstPause;
  int full_answers = 0;
  std::optional<base::Error> last_full;
  for (;;) {
    auto holder = dial(setup, ws_url);
    if (holder) return holder;
    if (!poolWasFull(holder.error())) {
      if (!last_full || !setup.IsDone()) return holder;
      // Cut off by the deadline while waiting for room: the pool's answer is the news.
    } else {
      ++full_answers;
      last_full = holder.error();
      if (!setup.IsDone() &&
          base::Select(base::Done(setup), base::Fired(base::After(pause))) == 1) {
        pause = std::min(pause * 2, kFullPoolLongestPause);
        continue;
      }
    }
    std::string status(fullStatus(*last_full));
    status = status.substr(1, status.size() - 2);  // without the brackets
    return base::Fail("the pool was full (" + status + ") at each of " +
                          std::to_string(full_answers) + " dials until the set-up time ran out",
                      *setup.Err());
  }
}

}  // namespace encoder
