// RGBA to I420 at video (limited) range, with the BT.709 matrix or BT.601's: Y in 16..235, U and V
// in 16..240, each chroma sample the mean of the 2x2 pixels it covers (one pixel or two on an odd
// edge). The RGBA is taken as sRGB-encoded, as video's BT.709 transfer is applied to it unchanged;
// alpha is ignored.
//
//   pixels::I420Converter converter;  // one per thread; keeps its set-up for the next frame
//   pixels::I420Converter vp8(pixels::YuvMatrix::kBt601);
//   auto frame = converter.Convert(image);
#ifndef ENCODER_INPUT_PIXELS_I420_CONVERTER_H_
#define ENCODER_INPUT_PIXELS_I420_CONVERTER_H_

#include <cstdint>
#include <vector>

#include "base/error.h"
#include "encoder/input/pixels/pictures.h"

struct SwsContext;

namespace encoder::pixels {

// The matrix from RGB to YUV: BT.709 (Kr 0.2126, Kb 0.0722) or BT.601 (Kr 0.299, Kb 0.114).
enum class YuvMatrix { kBt709, kBt601 };

class I420Converter {
 public:
  explicit I420Converter(YuvMatrix matrix = YuvMatrix::kBt709) : matrix_(matrix) {}
  I420Converter(const I420Converter&) = delete;
  I420Converter& operator=(const I420Converter&) = delete;
  ~I420Converter();

  // One thread at a time. Errors: "convert to I420: ..." for an empty image or a failed set-up.
  base::Result<I420Frame> Convert(const RgbaImage& image);
  // The same into `out`, which holds the planes packed as an I420Frame of the image's size does
  // (Y, then U, then V): for a caller that keeps them in a buffer of its own.
  base::Status ConvertInto(const RgbaImage& image, std::uint8_t* out);

 private:
  // Makes context_ for an even width x height, unless it is that already.
  base::Status prepare(std::uint32_t width, std::uint32_t height);

  YuvMatrix matrix_;
  SwsContext* context_ = nullptr;  // made for width_ x height_, remade when the size changes
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  // For sizes the converter cannot take in place: the image in rows padded to a whole number of
  // its vector steps (its last column and row repeated when odd), and the planes it makes there.
  std::vector<std::uint8_t> padded_rgba_;
  std::vector<std::uint8_t> padded_planes_;
};

}  // namespace encoder::pixels

#endif  // ENCODER_INPUT_PIXELS_I420_CONVERTER_H_
