// Test support: a ByteSource over bytes in memory, handed out in pieces of a chosen size (or of a
// schedule of sizes), ending the way a test asks (a separate end or error, the end or an error
// together with the last bytes).
#ifndef ENCODER_INPUT_TESTING_MEMORY_SOURCE_H_
#define ENCODER_INPUT_TESTING_MEMORY_SOURCE_H_

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "encoder/input/byte_source.h"

namespace encoder::testutil {

enum class EndMode {
  kSeparate,       // the last bytes, then a read with no bytes and kEnd
  kWithLastBytes,  // kEnd comes with the last bytes
  kErrorWithLast,  // kError comes with the last bytes
  kSeparateError,  // the last bytes, then a read with no bytes and kError
};

class MemorySource : public ByteSource {
 public:
  MemorySource(std::string data, std::size_t piece_size, EndMode end = EndMode::kSeparate)
      : MemorySource(std::move(data), std::vector<std::size_t>{piece_size}, end) {}
  // Pieces of the sizes in `schedule`, used in turn; a size of 0 gives an empty piece that says
  // more follows. At least one size must be above 0.
  MemorySource(std::string data, std::vector<std::size_t> schedule,
               EndMode end = EndMode::kSeparate)
      : data_(std::move(data)), schedule_(std::move(schedule)), end_(end) {}

  // Any thread. How many bytes the reader has taken so far.
  std::size_t consumed() const { return consumed_.load(); }
  std::size_t size() const { return data_.size(); }

  Piece Read(char* buffer, std::size_t size) override {
    const std::size_t at = consumed_.load();
    const std::size_t wanted = schedule_[next_++ % schedule_.size()];
    const std::size_t count = std::min({size, wanted, data_.size() - at});
    std::memcpy(buffer, data_.data() + at, count);
    consumed_.store(at + count);
    const bool last = at + count == data_.size();
    if (!last) return {count, State::kMore};
    switch (end_) {
      case EndMode::kSeparate:
        return {count, count == 0 ? State::kEnd : State::kMore};
      case EndMode::kWithLastBytes:
        return {count, State::kEnd};
      case EndMode::kErrorWithLast:
        return {count, State::kError};
      case EndMode::kSeparateError:
        return {count, count == 0 ? State::kError : State::kMore};
    }
    return {count, State::kEnd};
  }

 private:
  const std::string data_;
  const std::vector<std::size_t> schedule_;
  const EndMode end_;
  std::size_t next_ = 0;  // the reader's task only
  std::atomic<std::size_t> consumed_{0};
};

}  // namespace encoder::testutil

#endif  // ENCODER_INPUT_TESTING_MEMORY_SOURCE_H_
