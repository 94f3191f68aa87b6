/*
 * Drains a queue of recorded chunks into a byte sink as one WebM stream. Raw strings go to the
 * WebM writer as they are, while coded frames first pass through a muxer that turns them into
 * blocks. The writer's appends and patches reach the descriptor through a small adapter. The
 * descriptor sink keeps the furthest offset written, which its closing step uses to cut off older
 * content. Whether the output can be patched has to be asked before the first byte goes out.
 */
#include "encoder/output/chunk_writer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/log/log.h"
#include "base/scope_exit.h"
#include "encoder/common/ntsc_rate.h"
#include "encoder/output/track/video_track.h"
#include "encoder/output/webm_muxer/webm_muxer.h"
#include "encoder/output/webm_writer/webm_writer.h"

namespace encoder {

namespace {

std::string errnoText(int err) { return std::error_code(err, std::system_category()).message(); }

// True only for a regular file positioned at its start, so that stream offsets equal file offsets.
// Append mode is excluded because Linux then puts pwrite data at the end whatever offset is given.
bool isWholeFile(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags == -1 || (flags & O_APPEND) != 0) return false;
  return ::lseek(fd, 0, SEEK_CUR) == 0;
}

}  // namespace

// The answer is kept from construction, since the position test fails once bytes have been
// written.
FdSink::FdSink(int fd) : fd_(fd), whole_file_(isWholeFile(fd)) {}

base::Result<std::size_t> FdSink::Write(const char* data, std::size_t size) {
  for (;;) {
    const ssize_t n = ::write(fd_, data, size);
    if (n >= 0) {
      if (whole_file_) {
        const off_t at = ::lseek(fd_, 0, SEEK_CUR);
        // The maximum keeps an end that a patch has already pushed further out.
        if (at > 0) end_ = std::max(end_, static_cast<uint64_t>(at));
      }
      return static_cast<std::size_t>(n);
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd ready{.fd = fd_, .events = POLLOUT, .revents = 0};
      // On a non-blocking descriptor this waits without limit for room. An error condition also
      // wakes poll, and the next write then reports it.
      if (::poll(&ready, 1, -1) >= 0 || errno == EINTR) continue;
    }
    return base::Fail("write: " + errnoText(errno));
  }
}

base::Status ByteSink::WriteAt(uint64_t, std::string_view) {
  return base::Fail("write: the output cannot be patched");
}

// Tests the descriptor afresh, so it turns false after the first sequential write.
bool FdSink::CanPatch() { return isWholeFile(fd_); }

// pwrite leaves the file position alone, so later appends continue where they were. After a short
// write the rest follows on: if 3 of 8 bytes at offset 40 are taken, the other 5 go to 43.
base::Status FdSink::WriteAt(uint64_t offset, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes taken counts as an I/O error, or the loop would never end.
    if (n <= 0) {
      return base::Fail("pwrite: " +
                        std::error_code(n < 0 ? errno : EIO, std::system_category()).message());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<uint64_t>(n);
    end_ = std::max(end_, offset);
  }
  return base::Ok();
}

// Cuts a reused file to what was written: with 100 old bytes and an end of 60, the last 40 go. A
// failing fstat is treated as nothing to cut.
base::Status FdSink::End() {
  if (!whole_file_) return base::Ok();
  struct stat st;
  if (::fstat(fd_, &st) != 0 || static_cast<uint64_t>(st.st_size) <= end_) return base::Ok();
  while (::ftruncate(fd_, static_cast<off_t>(end_)) != 0) {
    if (errno != EINTR) return base::Fail("ftruncate: " + errnoText(errno));
  }
  return base::Ok();
}

std::string FdSink::Name() const {
  std::string name = fd_ == STDOUT_FILENO ? "standard output" : "descriptor " + std::to_string(fd_);
  std::error_code ignored;
  // A link that cannot be read gives an empty target, and the plain name is returned.
  const std::string target =
      std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd_), ignored).string();
  if (target.starts_with("pipe:")) return name + " (a pipe)";
  if (target.starts_with("socket:")) return name + " (a socket)";
  if (!target.empty()) return name + " (" + target + ")";
  return name;
}

namespace {

// The WebM writer's bytes into a ByteSink.
class SinkOutput : public WebMOutput {
 public:
  explicit SinkOutput(ByteSink& sink) : sink_(sink) {}
  base::Status Append(std::string_view bytes) override { return writeAll(sink_, bytes); }
  base::Status Patch(uint64_t offset, std::string_view bytes) override {
    return sink_.WriteAt(offset, bytes);
  }

 private:
  ByteSink& sink_;
};

}  // namespace

base::Status writeAll(ByteSink& sink, std::string_view bytes) {
  while (!bytes.empty()) {
    auto written = sink.Write(bytes.data(), bytes.size());
    if (!written) return base::Fail(written.error());
    // A sink that takes nothing would have us spin; count it as a failure.
    if (*written == 0) return base::Fail("write: no progress");
    // The minimum guards against a sink that reports more than it was offered, as removing too
    // long a prefix is undefined.
    bytes.remove_prefix(std::min(*written, bytes.size()));
  }
  return base::Ok();
}

std::optional<OutputChunk> takeChunk(OutputQueue& chunks, base::ByteBudget* budget) {
  auto chunk = chunks.Pop();
  // The bytes are given back once the chunk leaves the queue, before it is written. A null budget
  // skips this.
  if (chunk && budget) budget->Release(BytesOf(*chunk));
  return chunk;
}

base::Status writeWebMChunks(OutputQueue& chunks, ByteSink& sink, std::optional<double> frame_rate,
                             base::Signal done, std::shared_ptr<base::ByteBudget> budget) {
  base::ScopeExit cleanup;
  // Runs on every return, including the early ones after a write error.
  cleanup.Defer([done] { done.Close(); });
  SinkOutput output(sink);
  WebMWriter writer(
      {.frame_rate = frame_rate,
       .finish = sink.CanPatch(),
       .frame_duration_ns =
           frame_rate ? std::optional<uint64_t>(FrameDurationNs(*frame_rate)) : std::nullopt},
      output);
  std::optional<WebMMuxer> muxer;
  bool refused = false;  // a frame the muxer would not take: the rest is dropped
  bool warned = false;
  const auto warnOnce = [&] {
    // A stream that was never WebM (a stand-in encoder) is passed on without a word.
    if (warned || !writer.stream_error() || !writer.began_as_webm()) return;
    warned = true;
    base::log::Warningf(
        "webm encoder: the recorded stream could not be read (%s); the rest is "
        "written as it came",
        writer.stream_error()->message());
  };
  // One frame into the writer as a block, after the stream's header before the first; the
  // frame's bytes are copied into the block and from there into the writer's output only.
  // A first frame the muxer refuses leaves the output empty, header and all.
  bool header_written = false;
  const auto mux = [&](const CodedFrame& frame) -> base::Status {
    // Built from the first frame's track; the tracks of later frames are not consulted.
    if (!muxer) muxer.emplace(WithStreamLevels(*frame.track, frame_rate));
    auto block = muxer->AddBlock(frame.chunk);
    if (!block) {
      base::log::Warningf(
          "webm encoder: a coded frame cannot be muxed (%s); the rest of the "
          "recording is dropped",
          block.error().message());
      refused = true;
      // A refusal is not an error to the caller: the loop goes on and the stream is still
      // finished.
      return base::Ok();
    }
    if (!header_written) {
      header_written = true;
      QEL_RETURN_IF_ERROR(writer.Push(muxer->Header()));
    }
    return writer.PushBlock(*block);
  };
  while (auto chunk = takeChunk(chunks, budget.get())) {
    // Chunks are still popped after a refusal, so the queue empties and the budget gets its bytes
    // back.
    if (refused) continue;
    base::Status pushed = base::Ok();
    if (const auto* bytes = std::get_if<std::string>(&*chunk)) {
      pushed = writer.Push(*bytes);
    } else {
      pushed = mux(std::get<CodedFrame>(*chunk));
    }
    QEL_RETURN_IF_ERROR(pushed);
    warnOnce();
  }
  auto finished = writer.Finish();
  // Repeated so that a stream error first set while finishing is logged too.
  warnOnce();
  return finished;
}

}  // namespace encoder
