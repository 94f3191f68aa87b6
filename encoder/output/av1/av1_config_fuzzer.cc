// Fuzzes the AV1 readers with arbitrary chunks: the av1C record must end with bytes of the chunk
// (its sequence header OBU), and the chunk without delimiters must be a suffix of it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "encoder/output/av1/av1_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view chunk(reinterpret_cast<const char*>(data), size);
  if (auto record = encoder::Av1ConfigRecord(chunk)) {
    if (record->size() < 6 ||
        chunk.find(std::string_view(*record).substr(4)) == std::string_view::npos) {
      std::abort();
    }
  }
  const std::string_view rest = encoder::WithoutTemporalDelimiters(chunk);
  if (rest.data() + rest.size() != chunk.data() + chunk.size()) std::abort();
  return 0;
}
