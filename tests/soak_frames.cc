// The two ends of the soak run (scripts/soak), around qel_encoder and the real browser:
//
//   soak_frames write WIDTH HEIGHT COUNT FPS   writes COUNT indexed PNG frames to standard output,
//                                              one every 1/FPS s like a live source (a frame that
//                                              is late goes out at once, so the mean rate holds)
//   soak_frames check WIDTH HEIGHT COUNT       reads decoded frames (8-bit grey, WIDTH x HEIGHT
//                                              each) from standard input and checks that they
//                                              are exactly frames 0 .. COUNT-1, in order
//
// A frame shows its number modulo 4096 (the most that the bars carry), so frame k must read
// k % 4096: a lost, repeated or reordered frame still shows at the first place where it differs.
// Both exit with status 0 when all went well and print one summary line on standard error.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/indexed_frames.h"
#include "tests/write_all.h"

namespace {

using Clock = std::chrono::steady_clock;

int Write(int width, int height, long count, double fps) {
  // Made once each: a soak run repeats the 4096 frames many times.
  std::vector<std::string> frames(static_cast<std::size_t>(qeltest::kMaxIndex) + 1);
  const auto period =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1 / fps));
  const auto start = Clock::now();
  Clock::duration late{0};
  for (long i = 0; i < count; ++i) {
    const int index = static_cast<int>(i % (qeltest::kMaxIndex + 1));
    std::string& frame = frames[static_cast<std::size_t>(index)];
    if (frame.empty()) frame = qeltest::IndexedPNG(width, height, index);
    const auto due = start + i * period;
    std::this_thread::sleep_until(due);
    late = std::max(late, Clock::now() - due);
    if (!qeltest::WriteAll(STDOUT_FILENO, frame)) {
      std::fprintf(stderr, "soak_frames write: output closed after %ld frames\n", i);
      return 1;
    }
  }
  std::fprintf(stderr, "soak_frames write: %ld frames in %.1f s, at most %.2f s behind schedule\n",
               count, std::chrono::duration<double>(Clock::now() - start).count(),
               std::chrono::duration<double>(late).count());
  return 0;
}

int Check(int width, int height, long count) {
  const std::size_t size = static_cast<std::size_t>(width) * height;
  std::string frame(size, '\0');
  long seen = 0;
  long first_wrong = -1;
  int wrong_index = 0;
  for (;;) {
    std::size_t got = 0;
    while (got < size) {
      const ssize_t n = ::read(STDIN_FILENO, frame.data() + got, size - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got < size) break;
    const int index = qeltest::ReadIndex(frame, width, height);
    if (first_wrong < 0 && index != seen % (qeltest::kMaxIndex + 1)) {
      first_wrong = seen;
      wrong_index = index;
    }
    ++seen;
  }
  std::fprintf(stderr, "soak_frames check: %ld frames in, %ld out", count, seen);
  if (first_wrong >= 0) {
    std::fprintf(stderr, ", frame %ld reads %d instead of %ld", first_wrong, wrong_index,
                 first_wrong % (qeltest::kMaxIndex + 1));
  }
  std::fprintf(stderr, "\n");
  return seen == count && first_wrong < 0 ? 0 : 1;
}

int Usage() {
  std::fprintf(stderr,
               "usage: soak_frames write WIDTH HEIGHT COUNT FPS\n"
               "       soak_frames check WIDTH HEIGHT COUNT\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) return Usage();
  const std::string mode = argv[1];
  const int width = std::atoi(argv[2]);
  const int height = std::atoi(argv[3]);
  const long count = std::atol(argv[4]);
  if (width < 24 || height < 24 || count < 0) return Usage();
  if (mode == "write" && argc == 6) {
    const double fps = std::atof(argv[5]);
    if (!(fps > 0)) return Usage();
    return Write(width, height, count, fps);
  }
  if (mode == "check" && argc == 5) return Check(width, height, count);
  return Usage();
}
