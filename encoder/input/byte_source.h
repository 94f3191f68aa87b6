// Where the PNG stream comes from: a ByteSource hands out the bytes of one input in pieces, the way
// read(2) does, and says when the input has ended. The splitter is its only reader. In the program
// the source is standard input; tests use an in-memory one (encoder/testing/memory_source.h).
//
//   auto source = encoder::NewStdinSource();
//   auto piece = source->Read(buffer, sizeof buffer);  // piece.count bytes, maybe the end as well
#ifndef ENCODER_INPUT_BYTE_SOURCE_H_
#define ENCODER_INPUT_BYTE_SOURCE_H_

#include <cstddef>
#include <memory>
#include <utility>

namespace encoder {

class ByteSource {
 public:
  enum class State {
    kMore,   // more input may follow
    kEnd,    // the input has ended
    kError,  // reading failed; nothing more will come
    kStopped,  // the reader was told to stop (ReadStop): the input ends here, cut short
  };
  struct Piece {
    std::size_t count = 0;       // bytes placed at the start of the buffer
    State state = State::kMore;  // kEnd and kError may come together with bytes
  };

  virtual ~ByteSource() = default;

  // The reading task only. Reads up to `size` bytes into `buffer`, waiting until at least one byte,
  // the end or an error is there. A piece with no bytes and kMore is allowed.
  virtual Piece Read(char* buffer, std::size_t size) = 0;
};

// Tells a reader to stop from another task (or a signal handler): once Stop has been called, the
// FdSource's read under way and every later one return kStopped at once, data waiting or not.
class ReadStop {
 public:
  ReadStop();  // an eventfd; if none can be made, Stop does nothing
  ~ReadStop();
  ReadStop(const ReadStop&) = delete;
  ReadStop& operator=(const ReadStop&) = delete;

  // Any thread; async-signal-safe.
  void Stop() const;
  // Readable once stopped; -1 when there is none.
  int fd() const { return fd_; }

 private:
  int fd_;
};

// A source on an open file descriptor, which it neither owns nor closes. Interrupted reads are
// repeated; a descriptor in non-blocking mode is waited on rather than reported as an error. With
// a ReadStop it waits for data and the stop together, before each read.
class FdSource : public ByteSource {
 public:
  explicit FdSource(int fd, std::shared_ptr<const ReadStop> stop = nullptr)
      : fd_(fd), stop_(std::move(stop)) {}
  Piece Read(char* buffer, std::size_t size) override;

 private:
  int fd_;
  std::shared_ptr<const ReadStop> stop_;
};

// Standard input (descriptor 0), stopped by `stop` when given.
std::unique_ptr<ByteSource> NewStdinSource(std::shared_ptr<const ReadStop> stop = nullptr);

}  // namespace encoder

#endif  // ENCODER_INPUT_BYTE_SOURCE_H_
