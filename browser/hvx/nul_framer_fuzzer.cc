// Feeds arbitrary bytes to the DevTools pipe's reader as the connection does: the NUL framer under
// a small bound, each piece on to the JSON reader, the input cut into reads at points taken from
// the input itself.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "browser/hvx/internal/message_reader.h"
#include "browser/hvx/internal/nul_framer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  if (rest.empty()) return 0;
  // The first byte sets the bound, so that it is met both inside and outside values.
  hvx::internal::NulFramer framer(static_cast<unsigned char>(rest[0]) * 16 + 1);
  rest.remove_prefix(1);
  hvx::internal::MessageReader reader;
  std::size_t values = 0;
  const auto on_piece = [&](std::string_view piece, bool message_end) {
    return reader.Feed(piece, message_end, [&](boost::json::value) { ++values; });
  };
  while (!rest.empty()) {
    // Each read starts with a byte that gives its length.
    const std::size_t n =
        std::min<std::size_t>(rest.size() - 1, static_cast<unsigned char>(rest[0]) + 1);
    if (!framer.Feed(rest.substr(1, n), on_piece)) break;
    rest.remove_prefix(1 + n);
  }
  return 0;
}
