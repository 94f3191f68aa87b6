// Fuzzes the MP4 writer with tracks and chunks the input makes up: codec strings and descriptions
// as a page may hand them over, frames of any size, key flags and timestamps in any order, small
// fragment bounds and a reserve that the index may outgrow, on outputs that can or cannot read
// back. Whatever it is given, the writer must write only within the file, read only what it
// wrote, and leave a file whose top-level boxes tile it exactly: fragmented, or, once finished,
// with no moof left and one moov.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "encoder/output/mp4_writer/mp4_writer.h"

namespace {

class CheckedOutput : public encoder::Mp4Output {
 public:
  explicit CheckedOutput(bool readable) : readable_(readable) {}
  base::Status Append(std::string_view bytes) override {
    bytes_.append(bytes);
    return base::Ok();
  }
  base::Status WriteAt(uint64_t offset, std::string_view bytes) override {
    if (offset > bytes_.size()) std::abort();  // a hole in the file
    if (offset + bytes.size() > bytes_.size()) bytes_.resize(offset + bytes.size());
    bytes_.replace(offset, bytes.size(), bytes);
    return base::Ok();
  }
  base::Result<std::size_t> ReadAt(uint64_t offset, char* data, std::size_t size) override {
    if (!readable_) return Mp4Output::ReadAt(offset, data, size);
    if (offset >= bytes_.size() || size == 0) std::abort();
    std::size_t n = std::min<std::size_t>(size, bytes_.size() - offset);
    bytes_.copy(data, n, offset);
    return n;
  }
  std::string bytes_;

 private:
  bool readable_;
};

class Input {
 public:
  Input(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::string Bytes(std::size_t n) {
    n = std::min(n, size_ - at_);
    std::string out(reinterpret_cast<const char*>(data_ + at_), n);
    at_ += n;
    return out;
  }
  bool empty() const { return at_ >= size_; }

 private:
  const uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// Checks that the top-level boxes tile the file; counts moov and moof.
void checkBoxes(const std::string& file, bool finished) {
  uint64_t at = 0;
  int moov = 0;
  int moof = 0;
  auto be = [&](uint64_t from, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | static_cast<uint8_t>(file[from + i]);
    return v;
  };
  while (at < file.size()) {
    if (at + 8 > file.size()) std::abort();
    uint64_t size = be(at, 4);
    std::string type = file.substr(at + 4, 4);
    if (size == 1) {
      if (at + 16 > file.size()) std::abort();
      size = be(at + 8, 8);
    }
    if (size < 8 || at + size > file.size()) std::abort();
    moov += type == "moov";
    moof += type == "moof";
    at += size;
  }
  if (moov != 1 || (finished && moof != 0)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  Input in(data, size);
  const uint8_t mode = in.Byte();
  const bool finish = mode & 1;
  const bool readable = mode & 2;
  encoder::Mp4WriterOptions options{
      .frame_rate = (mode & 4) ? std::optional<double>((in.Byte() + 1) / 4.0) : std::nullopt,
      .finish = finish,
      .moov_reserve = static_cast<uint64_t>(in.Byte()) * 8,
      .max_fragment_duration_us = static_cast<int64_t>(in.Byte()) * 10'000,
      .max_fragment_bytes = static_cast<std::size_t>(in.Byte()) * 64 + 1};
  encoder::VideoTrack track;
  const uint8_t codec = in.Byte() % 4;
  track.codec = codec == 0   ? encoder::Codec::kVP9
                : codec == 1 ? encoder::Codec::kAV1
                : codec == 2 ? encoder::Codec::kH264
                             : encoder::Codec::kVP8;
  track.codec_string = in.Bytes(in.Byte() % 40);
  track.description = in.Bytes(in.Byte() % 64);
  track.width = in.Byte() * 16;
  track.height = in.Byte() * 16;
  track.colour.matrix = in.Byte();
  track.colour.full_range = in.Byte() & 1;

  CheckedOutput out(readable);
  encoder::Mp4Writer writer(options, out);
  if (!writer.Start(track)) {
    if (!out.bytes_.empty()) std::abort();  // a refused track writes nothing
    return 0;
  }
  int64_t timestamp = 0;
  while (!in.empty()) {
    const uint8_t flags = in.Byte();
    encoder::EncodedChunk chunk;
    chunk.key = flags & 1;
    if (flags & 4) {  // any timestamp at all, as a broken page might send
      uint64_t raw = 0;
      for (int i = 0; i < 8; ++i) raw = raw << 8 | in.Byte();
      timestamp = static_cast<int64_t>(raw);
    } else {
      timestamp =
          static_cast<int64_t>(static_cast<uint64_t>(timestamp) +
                               static_cast<uint64_t>(static_cast<int8_t>(in.Byte()) * 1000));
    }
    chunk.timestamp_us = timestamp;
    if (flags & 2) chunk.duration_us = static_cast<int8_t>(in.Byte()) * 1000;
    chunk.data = in.Bytes(in.Byte());
    if (!writer.Add(std::move(chunk))) std::abort();
  }
  if (!writer.Finish()) std::abort();
  checkBoxes(out.bytes_, finish);
  return 0;
}
