// The bench's far link: qel_bench_delay_proxy <port> <delay in ms> forwards every connection to
// 127.0.0.1:<port>, delaying each direction by the delay (tests/delay_proxy.h), prints the port
// it listens on, and runs until its standard input closes.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "tests/delay_proxy.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: qel_bench_delay_proxy <target port> <delay ms>\n";
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const double delay_ms = std::atof(argv[2]);
  if (port <= 0 || port > 65535 || delay_ms < 0) {
    std::cerr << "qel_bench_delay_proxy: bad port or delay\n";
    return 2;
  }
  auto proxy = qeltest::DelayProxy::Start(
      "127.0.0.1", static_cast<std::uint16_t>(port),
      std::chrono::microseconds(static_cast<std::int64_t>(delay_ms * 1000)));
  if (!proxy) {
    std::cerr << "qel_bench_delay_proxy: " << proxy.error().message() << "\n";
    return 1;
  }
  std::cout << (*proxy)->Port() << std::endl;
  for (int c; (c = std::getchar()) != EOF;) {
  }
  return 0;
}
