// The writer of standard output: takes WebM chunks from the encoder's output-chunk queue and writes
// each one whole before it takes the next, so that the video reaches its reader as it is
// recorded. A ByteSink is where the bytes go; FdSink writes a file descriptor.
//
//   base::Signal done;
//   std::thread([chunks, sink, done] { encoder::writeChunks(*chunks, *sink, done); }).detach();
//   done.Wait();  // every chunk written, or a write failed
#ifndef ENCODER_CHUNK_WRITER_H_
#define ENCODER_CHUNK_WRITER_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/queue.h"
#include "base/signal.h"

namespace encoder {

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // The writing task only. Writes up to `size` bytes (at least one, or fails) and returns how many.
  virtual base::Result<std::size_t> Write(const char* data, std::size_t size) = 0;
};

// A sink on an open file descriptor, which it neither owns nor closes. Interrupted writes are
// repeated; a descriptor in non-blocking mode is waited on. SIGPIPE keeps whatever disposition
// the process has: with the default one a broken pipe ends the process.
class FdSink : public ByteSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  base::Result<std::size_t> Write(const char* data, std::size_t size) override;

 private:
  int fd_;
};

// The writing task only. Writes all of `bytes`, continuing after partial writes. Errors: the
// sink's, at the first failed write.
base::Status writeAll(ByteSink& sink, std::string_view bytes);

// The writer task. Writes every chunk from `chunks` until the queue is closed and empty, or until
// a write fails (then no further chunk is taken and the error is not reported). Closes `done` on
// every way out.
void writeChunks(base::Queue<std::string>& chunks, ByteSink& sink, base::Signal done);

}  // namespace encoder

#endif  // ENCODER_CHUNK_WRITER_H_
