#include "encoder/command/endpoint_name.h"

#include "encoder/command/endpoint_display.h"

namespace encoder {

std::string listedEndpoint(std::size_t index, std::size_t count, std::string_view url) {
  std::string shown = endpointForDisplay(url);
  if (count <= 1) return shown;
  return std::to_string(index + 1) + " of " + std::to_string(count) + " (" + shown + ")";
}

}  // namespace encoder
