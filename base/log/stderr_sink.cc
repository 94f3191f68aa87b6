/*
 * Sends each line to the installed writer or, by default, standard error, holding one mutex across
 * the hooks and both writes, so neither a hook nor a WithLock callback may call back into the
 * sink.
 */
#include "base/log/stderr_sink.h"

#include <utility>

namespace base::log {

logsink::WriteResult StderrSink::Emit(std::string_view line) {
  std::lock_guard lock(mu_);
  Writer& w = w_ != nullptr ? *w_ : StderrWriter();
  if (before_line_) before_line_();
  const logsink::WriteResult prefix = w.Write(kUninitializedPrefix);
  logsink::WriteResult body = w.Write(line);
  // The count covers both writes, so it can exceed the line's length.
  body.bytes += prefix.bytes;
  if (after_line_) after_line_();
  return body;
}

Writer* StderrSink::SetWriter(Writer* writer) {
  std::lock_guard lock(mu_);
  Writer* previous = w_;
  w_ = writer;
  return previous;
}

void StderrSink::SetLineHooks(std::function<void()> before, std::function<void()> after) {
  std::lock_guard lock(mu_);
  before_line_ = std::move(before);
  after_line_ = std::move(after);
}

void StderrSink::WithLock(const std::function<void()>& write) {
  std::lock_guard lock(mu_);
  write();
}

StderrSink& stderrSink() {
  static auto* sink = new StderrSink;
  return *sink;
}

}  // namespace base::log
