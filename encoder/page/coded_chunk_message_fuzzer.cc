// Fuzzes the coder script's message reader. The raw input, as a payload, must be read or refused
// without a crash. Then the input's bytes, as a chunk in base64 with a timestamp, key flag and
// maybe an alpha layer taken from it, must be read back exactly.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "encoder/page/base64.h"
#include "encoder/page/coded_chunk_message.h"

namespace encoder {
namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "coded_chunk_message_fuzzer: %s\n", what);
  std::abort();
}

}  // namespace
}  // namespace encoder

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace encoder;
  const std::string raw(reinterpret_cast<const char*>(data), size);
  (void)parseCodedChunkMessage(raw);

  FuzzedDataProvider fdp(data, size);
  const std::int64_t timestamp = fdp.ConsumeIntegralInRange<std::int64_t>(0, 1LL << 52);
  const bool key = fdp.ConsumeBool();
  const bool with_alpha = fdp.ConsumeBool();
  const std::string alpha = "A" + fdp.ConsumeRandomLengthString(64);
  const std::string bytes = fdp.ConsumeRemainingBytesAsString();
  std::string message = "{\"chunk\":\"";
  AppendBase64(bytes, message);
  message += "\",\"timestamp\":" + std::to_string(timestamp) +
             ",\"key\":" + (key ? "true" : "false");
  if (with_alpha) {
    message += ",\"alpha\":\"";
    AppendBase64(alpha, message);
    message += "\"";
  }
  message += "}";
  auto read = parseCodedChunkMessage(message);
  check(read.has_value(), "a valid chunk message is refused");
  check(read->chunk.has_value(), "the chunk is missing");
  check(read->chunk->data == bytes, "the chunk's bytes differ");
  check(read->chunk->timestamp_us == timestamp, "the timestamp differs");
  check(read->chunk->key == key, "the key flag differs");
  check(read->chunk->alpha == (with_alpha ? std::optional<std::string>(alpha) : std::nullopt),
        "the alpha layer differs");
  return 0;
}
