// What a finished fast-start MP4 costs on a real file: 20 minutes at 30 fps (36000 frames of
// 16-24 KB, a 100 KB key frame every 2 s, about 750 MB) written fragmented and then finished,
// with the index written into the space held for it (the default) and, for comparison, with no
// space held, so that every frame is moved forward at the end. finish_s is Finish alone. The
// second argument 1 writes the file to disk and drops it from the page cache before Finish, so
// that moving the frames reads them from the disk: the worst case. BM_TwentyMinutesPlainWrite
// writes the same bytes with nothing around them.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "encoder/output/mp4_writer/mp4_writer.h"

namespace {

class FileOutput : public encoder::Mp4Output {
 public:
  explicit FileOutput(int fd) : fd_(fd) {}
  base::Status Append(std::string_view bytes) override {
    if (::write(fd_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      return base::Fail("write");
    }
    return base::Ok();
  }
  base::Status WriteAt(uint64_t offset, std::string_view bytes) override {
    if (::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset)) !=
        static_cast<ssize_t>(bytes.size())) {
      return base::Fail("pwrite");
    }
    return base::Ok();
  }
  base::Result<std::size_t> ReadAt(uint64_t offset, char* data, std::size_t size) override {
    ssize_t n = ::pread(fd_, data, size, static_cast<off_t>(offset));
    if (n < 0) return base::Fail("pread");
    return static_cast<std::size_t>(n);
  }

 private:
  int fd_;
};

constexpr int kFrames = 36000;

std::string scratchPath() {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir && *dir ? dir : "/tmp") + "/mp4_writer_benchmark." +
         std::to_string(::getpid()) + ".mp4";
}

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

void BM_TwentyMinutes(benchmark::State& state) {
  const uint64_t reserve = static_cast<uint64_t>(state.range(0));
  const bool cold = state.range(1) != 0;
  const std::string key(100'000, 'k');
  const std::string other(24'000, 'p');
  encoder::VideoTrack track{.codec = encoder::Codec::kVP9,
                            .codec_string = "vp09.00.40.08",
                            .width = 1920,
                            .height = 1080,
                            .description = {}};
  std::string path = scratchPath();
  double finish_total = 0;
  uint64_t bytes = 0;
  bool fast_start = false;
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) {
      state.SkipWithError("cannot open scratch file");
      return;
    }
    FileOutput out(fd);
    encoder::Mp4Writer writer({.frame_rate = 30, .finish = true, .moov_reserve = reserve}, out);
    if (!writer.Start(track)) state.SkipWithError("start");
    for (int i = 0; i < kFrames; ++i) {
      bool is_key = i % 60 == 0;
      std::string_view data =
          is_key ? std::string_view(key) : std::string_view(other).substr(0, 16'000 + i % 8 * 1000);
      if (!writer.Add({.data = std::string(data), .key = is_key})) state.SkipWithError("add");
    }
    if (cold) {
      ::fdatasync(fd);
      ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    }
    auto before = std::chrono::steady_clock::now();
    if (!writer.Finish()) state.SkipWithError("finish");
    finish_total += seconds(std::chrono::steady_clock::now() - before);
    fast_start = writer.fast_start();
    bytes = static_cast<uint64_t>(::lseek(fd, 0, SEEK_END));
    ::close(fd);
    ::unlink(path.c_str());
  }
  state.counters["finish_s"] = finish_total / static_cast<double>(state.iterations());
  state.counters["MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["fast_start"] = fast_start;
}
BENCHMARK(BM_TwentyMinutes)
    ->Args({encoder::kDefaultMoovReserve, 0})
    ->Args({0, 0})
    ->Args({encoder::kDefaultMoovReserve, 1})
    ->Args({0, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

// The same bytes in the same writes, without the writer: what writing the file costs anyway.
void BM_TwentyMinutesPlainWrite(benchmark::State& state) {
  const std::string key(100'000, 'k');
  const std::string other(24'000, 'p');
  std::string path = scratchPath();
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) {
      state.SkipWithError("cannot open scratch file");
      return;
    }
    for (int i = 0; i < kFrames; ++i) {
      bool is_key = i % 60 == 0;
      std::string_view data =
          is_key ? std::string_view(key) : std::string_view(other).substr(0, 16'000 + i % 8 * 1000);
      if (::write(fd, data.data(), data.size()) < 0) state.SkipWithError("write");
    }
    ::close(fd);
    ::unlink(path.c_str());
  }
}
BENCHMARK(BM_TwentyMinutesPlainWrite)->Unit(benchmark::kMillisecond)->Iterations(2);

class NullOutput : public encoder::Mp4Output {
 public:
  base::Status Append(std::string_view) override { return base::Ok(); }
  base::Status WriteAt(uint64_t, std::string_view) override { return base::Ok(); }
};

std::size_t heapInUse() {
  struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// The writer's heap after range(0) frames of 20 KB at 30 fps, a key frame every 2 s, to a pipe
// (range(1) 0: only the open fragment) or to a file (1: with the index that grows with frames).
void BM_WriterMemory(benchmark::State& state) {
  const int frames = static_cast<int>(state.range(0));
  const bool finish = state.range(1) != 0;
  const std::string frame(20'000, 'x');
  encoder::VideoTrack track{.codec = encoder::Codec::kVP9,
                            .codec_string = "vp09.00.40.08",
                            .width = 1920,
                            .height = 1080,
                            .description = {}};
  std::size_t heap = 0;
  for (auto _ : state) {
    NullOutput out;
    encoder::Mp4Writer writer({.frame_rate = 30, .finish = finish}, out);
    if (!writer.Start(track)) state.SkipWithError("start");
    const std::size_t before = heapInUse();
    for (int i = 0; i < frames; ++i) {
      if (!writer.Add({.data = frame, .key = i % 60 == 0})) state.SkipWithError("add");
    }
    heap = heapInUse() - before;
    if (!writer.Finish()) state.SkipWithError("finish");
  }
  state.counters["heap_MB"] = static_cast<double>(heap) / 1e6;
}
BENCHMARK(BM_WriterMemory)
    ->Args({36000, 0})
    ->Args({360000, 0})
    ->Args({36000, 1})
    ->Args({360000, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
