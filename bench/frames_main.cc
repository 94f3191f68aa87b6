// The indexed-frame tool of the benchmarks (scripts/bench):
//   qel_bench_frames write <width> <height> <count> [noise]   PNG stream of frames 0..count-1
//   qel_bench_frames read <width> <height> <count>            raw 8-bit grey frames on stdin
// `read` prints one JSON object: how many frames were decoded, how many distinct indices in
// 0..count-1 they show, and which of those are missing.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tests/indexed_frames.h"
#include "tests/write_all.h"

namespace {

int Usage() {
  std::cerr << "usage: qel_bench_frames write <width> <height> <count> [noise]\n"
               "       qel_bench_frames read <width> <height> <count> < frames.gray\n";
  return 2;
}

int Write(int width, int height, int count, bool noise) {
  for (int i = 0; i < count; ++i) {
    if (!qeltest::WriteAll(STDOUT_FILENO, qeltest::IndexedPNG(width, height, i, noise))) return 1;
  }
  return 0;
}

int Read(int width, int height, int count) {
  std::cin.tie(nullptr);
  const std::string gray((std::istreambuf_iterator<char>(std::cin)), {});
  const std::vector<int> indices = qeltest::ReadIndices(gray, width, height);
  std::set<int> seen;
  for (int index : indices) {
    if (index >= 0 && index < count) seen.insert(index);
  }
  std::string missing;
  for (int i = 0; i < count; ++i) {
    if (seen.contains(i)) continue;
    if (!missing.empty()) missing.push_back(',');
    missing += std::to_string(i);
  }
  std::printf("{\"decoded\": %zu, \"distinct\": %zu, \"missing\": [%s]}\n", indices.size(),
              seen.size(), missing.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) return Usage();
  const std::string_view mode = argv[1];
  const int width = std::atoi(argv[2]), height = std::atoi(argv[3]), count = std::atoi(argv[4]);
  if (width < 24 || height < 24 || count < 1 || count > qeltest::kMaxIndex + 1) return Usage();
  if (mode == "write")
    return Write(width, height, count, argc > 5 && std::string_view(argv[5]) == "noise");
  if (mode == "read") return Read(width, height, count);
  return Usage();
}
