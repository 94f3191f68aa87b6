// Where the PNG stream comes from: a ByteSource hands out the bytes of one input in pieces, the way
// read(2) does, and says when the input has ended. The splitter is its only reader. In the program
// the source is standard input; tests use an in-memory one (encoder/testing/memory_source.h).
//
//   auto source = encoder::NewStdinSource();
//   auto piece = source->Read(buffer, sizeof buffer);  // piece.count bytes, maybe the end as well
#ifndef ENCODER_BYTE_SOURCE_H_
#define ENCODER_BYTE_SOURCE_H_

#include <cstddef>
#include <memory>

namespace encoder {

class ByteSource {
 public:
  enum class State {
    kMore,   // more input may follow
    kEnd,    // the input has ended
    kError,  // reading failed; nothing more will come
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

// A source on an open file descriptor, which it neither owns nor closes. Interrupted reads are
// repeated; a descriptor in non-blocking mode is waited on rather than reported as an error.
class FdSource : public ByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  Piece Read(char* buffer, std::size_t size) override;

 private:
  int fd_;
};

// Standard input (descriptor 0).
std::unique_ptr<ByteSource> NewStdinSource();

}  // namespace encoder

#endif  // ENCODER_BYTE_SOURCE_H_
