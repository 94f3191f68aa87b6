/*
 * Turns the colour names a browser reports into numeric code points by searching small fixed
 * tables. Each field is resolved on its own, with the measured conversion filling whatever is
 * absent or unrecognised, so a partial report gives a mixed result rather than an error.
 */
#include "encoder/common/webcodecs_colour.h"

#include <array>
#include <string_view>
#include <utility>

namespace encoder {
namespace {

using Name = std::pair<std::string_view, int>;

// WebCodecs' VideoMatrixCoefficients, VideoTransferCharacteristics and VideoColorPrimaries, as
// ISO/IEC 23091-2 numbers them.
constexpr std::array<Name, 5> kMatrices = {
    {{"rgb", 0}, {"bt709", 1}, {"bt470bg", 5}, {"smpte170m", 6}, {"bt2020-ncl", 9}}};
constexpr std::array<Name, 6> kTransfers = {
    {{"bt709", 1}, {"smpte170m", 6}, {"linear", 8}, {"iec61966-2-1", 13}, {"pq", 16}, {"hlg", 18}}};
constexpr std::array<Name, 5> kPrimaries = {
    {{"bt709", 1}, {"bt470bg", 5}, {"smpte170m", 6}, {"bt2020", 9}, {"smpte432", 12}}};

// The match is exact and case-sensitive. An empty name equals no entry, so a missing field takes
// the same path to `fallback` as an unknown one.
template <std::size_t N>
int lookUp(const std::array<Name, N>& names, std::string_view name, int fallback) {
  for (const auto& [known, value] : names) {
    if (known == name) return value;
  }
  return fallback;
}

}  // namespace

ColourInfo WebCodecsColour() {
  return ColourInfo{.matrix = 1, .full_range = 1, .transfer = 13, .primaries = 1};
}

ColourInfo ColourFromColorSpace(const ColorSpaceFields& fields) {
  const ColourInfo measured = WebCodecsColour();
  // For full_range, presence is tested before value: a reported false gives 0, and only an absent
  // field takes the measured 1.
  return ColourInfo{
      .matrix = lookUp(kMatrices, fields.matrix, measured.matrix),
      .full_range = fields.full_range ? (*fields.full_range ? 1 : 0) : measured.full_range,
      .transfer = lookUp(kTransfers, fields.transfer, measured.transfer),
      .primaries = lookUp(kPrimaries, fields.primaries, measured.primaries),
  };
}

bool ConvertsAtBt601(Codec codec) { return codec == Codec::kVP8; }

}  // namespace encoder
