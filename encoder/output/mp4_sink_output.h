// The MP4 writer's output on the writer task's sink: appends and overwrites go to the sink, and
// the frames a finished file has to move forward are read back from the file behind a descriptor.
// Standard output redirected to a file (`> out.mp4`) is open for writing only, so reading goes
// through a descriptor of its own on the same file, opened on first use from /proc/self/fd.
//
//   encoder::FdSink sink(STDOUT_FILENO);
//   encoder::SinkMp4Output output(sink, STDOUT_FILENO);
//   encoder::Mp4Writer writer({.frame_rate = rate, .finish = sink.CanPatch()}, output);
#ifndef ENCODER_OUTPUT_MP4_SINK_OUTPUT_H_
#define ENCODER_OUTPUT_MP4_SINK_OUTPUT_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "encoder/output/chunk_writer.h"
#include "encoder/output/mp4_writer/mp4_writer.h"

namespace encoder {

class SinkMp4Output : public Mp4Output {
 public:
  // `sink` and `fd` (the file the sink writes, or -1 for none) are neither owned nor closed.
  SinkMp4Output(ByteSink& sink, int fd) : sink_(sink), fd_(fd) {}
  ~SinkMp4Output() override;
  SinkMp4Output(const SinkMp4Output&) = delete;
  SinkMp4Output& operator=(const SinkMp4Output&) = delete;

  // The writer's task only. Errors: the sink's.
  base::Status Append(std::string_view bytes) override;
  base::Status WriteAt(uint64_t offset, std::string_view bytes) override;
  // The writer's task only. Errors: no descriptor, one that is not a regular file or cannot be
  // opened for reading, a failed read.
  base::Result<std::size_t> ReadAt(uint64_t offset, char* data, std::size_t size) override;
  // The writer's task only. An append or overwrite has failed.
  bool failed() const { return failed_; }

 private:
  base::Status Noted(base::Status status) {
    if (!status) failed_ = true;
    return status;
  }
  ByteSink& sink_;
  int fd_;
  int read_fd_ = -1;  // ours, opened on first use
  bool failed_ = false;
};

}  // namespace encoder

#endif  // ENCODER_OUTPUT_MP4_SINK_OUTPUT_H_
