/*
 * Implements a sink that declines every line, and a loop that turns queued requests and a
 * 30-second timer into calls that all end in Flush, which only takes the lock.
 */
#include "base/log/file_sink.h"

#include <chrono>
#include <optional>

#include "base/select.h"
#include "base/timer.h"

namespace base::log {

FileSink::FileSink() : flush_requests_(std::make_shared<Queue<logsink::Severity>>(1)) {}

logsink::WriteResult FileSink::Emit(const logsink::Meta&, std::string_view) { return {}; }

bool FileSink::Enabled(const logsink::Meta&) { return false; }

void FileSink::Flush(logsink::Severity) {
  // Files are opened only once the log is initialised, so there is never one to flush.
  std::lock_guard lock(mu_);
}

void FileSink::FlushAll() { Flush(logsink::kMinSeverity); }

FileSink& fileSink() {
  static auto* sink = new FileSink;
  return *sink;
}

void flushDaemon(FileSink* sink) {
  using namespace std::chrono_literals;
  bool requests_open = true;
  for (;;) {
    if (!requests_open) {
      After(30s).Wait();
      sink->FlushAll();
      continue;
    }
    std::optional<logsink::Severity> request;
    // Each pass starts a fresh 30-second timer, so a request also restarts the wait for the next
    // full flush.
    if (Select(Take(*sink->flushRequests(), request), Fired(After(30s))) == 1) {
      sink->FlushAll();
    } else if (request) {
      sink->Flush(*request);
    } else {
      // No value from the queue means that it is closed; from here on only the timer drives the
      // loop.
      requests_open = false;
    }
  }
}

}  // namespace base::log
