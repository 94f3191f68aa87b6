// The file sink and its background flusher. Log files are written only once the log is
// initialised, which never happens in this program: the sink declines every line, opens no file
// and creates no directory, and its flushes have nothing to do. It stays so that the start-up and
// exit paths keep their shape (the flusher task, the flush registration).
#ifndef BASE_LOG_FILE_SINK_H_
#define BASE_LOG_FILE_SINK_H_

#include <memory>
#include <mutex>

#include "base/log/writer.h"
#include "base/logsink/logsink.h"
#include "base/queue.h"

namespace base::log {

class FileSink final : public logsink::Text {
 public:
  FileSink();

  // Never called while the log is uninitialised; writes nothing.
  logsink::WriteResult Emit(const logsink::Meta& meta, std::string_view line) override;

  // Any thread. False for every line: no log file is ever open.
  bool Enabled(const logsink::Meta& meta) override;

  // Any thread. Flushes the files of `threshold` and above; there are none.
  void Flush(logsink::Severity threshold);

  // Any thread. Flushes every file; there are none.
  void FlushAll();

  // Asks the background flusher to flush the files of a severity and above. Capacity one.
  const std::shared_ptr<Queue<logsink::Severity>>& flushRequests() const { return flush_requests_; }

 private:
  std::mutex mu_;  // would guard the open files, one per severity; none is ever opened
  std::shared_ptr<Queue<logsink::Severity>> flush_requests_;
};

// The process's file sink, never destroyed.
FileSink& fileSink();

// The background flusher's loop, run by its own task for the life of the process: flushes every
// file each 30 seconds, and the files of a requested severity and above on request.
[[noreturn]] void flushDaemon(FileSink* sink);

}  // namespace base::log

#endif  // BASE_LOG_FILE_SINK_H_
