// The stand-in pool (pool_proxy.h) as a program, for the pool benchmark: in front of the browser
// named on its command line, on 127.0.0.1, until its standard input closes. Prints its URL.
//
//   stand_in_pool ws://127.0.0.1:9222/devtools/browser/<id> [session-limit-ms [max-sessions
//   [queue]]]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "tests/pool_proxy.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: stand_in_pool <browser ws url> [session-limit-ms [max-sessions [queue]]]\n";
    return 2;
  }
  qeltest::PoolProxy::Options options;
  if (argc > 2) options.session_limit = std::chrono::milliseconds(std::atoll(argv[2]));
  if (argc > 3) options.max_sessions = std::atoi(argv[3]);
  if (argc > 4) options.queue = std::atoi(argv[4]);
  auto pool = qeltest::PoolProxy::Start(argv[1], options);
  if (!pool) {
    std::cerr << pool.error().message() << "\n";
    return 1;
  }
  std::cout << (*pool)->URL() << std::endl;
  char byte;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  std::cout << "sessions ended " << (*pool)->SessionsEnded() << " too many "
            << (*pool)->TooMany() << " forwarded " << (*pool)->Forwarded() << std::endl;
  return 0;
}
