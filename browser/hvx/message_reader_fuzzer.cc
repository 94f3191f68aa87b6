// Feeds arbitrary bytes to the reader of incoming messages, cut into pieces at points taken from
// the input, and to the endpoint parser.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "browser/hvx/endpoint.h"
#include "browser/hvx/internal/message_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)hvx::ParseEndpoint(input);

  hvx::internal::MessageReader reader;
  std::size_t values = 0;
  std::string_view rest = input;
  while (!rest.empty()) {
    // The first byte of each piece gives its length and whether it ends a message.
    const auto control = static_cast<unsigned char>(rest[0]);
    rest.remove_prefix(1);
    const std::size_t n = std::min<std::size_t>(rest.size(), (control >> 1) + 1);
    if (!reader.Feed(rest.substr(0, n), control & 1, [&](boost::json::value) { ++values; })) {
      break;
    }
    rest.remove_prefix(n);
  }
  return 0;
}
