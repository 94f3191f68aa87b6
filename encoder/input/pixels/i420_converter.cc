#include "encoder/input/pixels/i420_converter.h"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstring>
#include <limits>

namespace encoder::pixels {
namespace {

// SWS_AREA: at exactly half size the chroma filter is a box over each 2x2 block, the proper mean;
// the default bilinear filter reaches into the neighbouring blocks and smears colour edges.
// SWS_FULL_CHR_H_INP: chroma is taken from every pixel and then filtered, rather than from pairs
// read by a shortcut that runs past the end of an odd row. SWS_ACCURATE_RND keeps every value
// within rounding of the exact formula.
constexpr int kFlags = SWS_AREA | SWS_FULL_CHR_H_INP | SWS_ACCURATE_RND;

// Rows of a multiple of this many pixels are whole vector steps for the converter (it was seen to
// write up to 15 bytes past a row); common video widths (1280, 1920, 3840) are such multiples.
constexpr std::uint32_t kStep = 64;

std::uint32_t roundUp(std::uint32_t pixels) { return (pixels + kStep - 1) / kStep * kStep; }

base::Status scale(SwsContext* context, const std::uint8_t* const source[], const int stride[],
                   std::uint8_t* const planes[], const int strides[], std::uint32_t height) {
  if (sws_scale(context, source, stride, 0, static_cast<int>(height), planes, strides) !=
      static_cast<int>(height)) {
    return base::Fail("convert to I420: conversion failed");
  }
  return base::Ok();
}

void copyPlane(const std::uint8_t* from, std::size_t from_stride, std::uint8_t* to,
               std::uint32_t width, std::uint32_t height) {
  for (std::uint32_t y = 0; y < height; ++y)
    std::memcpy(to + std::size_t{y} * width, from + y * from_stride, width);
}

}  // namespace

I420Converter::~I420Converter() { sws_freeContext(context_); }

base::Status I420Converter::prepare(std::uint32_t width, std::uint32_t height) {
  if (context_ && width == width_ && height == height_) return base::Ok();
  sws_freeContext(context_);
  width_ = height_ = 0;
  const int w = static_cast<int>(width), h = static_cast<int>(height);
  context_ = sws_getContext(w, h, AV_PIX_FMT_RGBA, w, h, AV_PIX_FMT_YUV420P, kFlags, nullptr,
                            nullptr, nullptr);
  if (!context_) return base::Fail("convert to I420: no converter for this size");
  const int* coefficients =
      sws_getCoefficients(matrix_ == YuvMatrix::kBt601 ? SWS_CS_ITU601 : SWS_CS_ITU709);
  // Source full range (RGB), destination video range; brightness 0, contrast and saturation 1.
  if (sws_setColorspaceDetails(context_, coefficients, /*srcRange=*/1, coefficients,
                               /*dstRange=*/0, 0, 1 << 16, 1 << 16) < 0) {
    sws_freeContext(context_);
    context_ = nullptr;
    return base::Fail("convert to I420: video range refused");
  }
  width_ = width;
  height_ = height;
  return base::Ok();
}

namespace {

base::Status checkSize(const RgbaImage& image) {
  if (image.width == 0 || image.height == 0) return base::Fail("convert to I420: empty image");
  constexpr std::uint32_t kMaxSide = std::numeric_limits<int>::max() / 8;
  if (image.width > kMaxSide || image.height > kMaxSide) {
    return base::Fail("convert to I420: image too large");
  }
  return base::Ok();
}

}  // namespace

base::Result<I420Frame> I420Converter::Convert(const RgbaImage& image) {
  QEL_RETURN_IF_ERROR(checkSize(image));
  I420Frame frame = MakeI420Frame(image.width, image.height);
  QEL_RETURN_IF_ERROR(ConvertInto(image, frame.planes.data()));
  return frame;
}

base::Status I420Converter::ConvertInto(const RgbaImage& image, std::uint8_t* out) {
  QEL_RETURN_IF_ERROR(checkSize(image));
  // The planes in `out`, laid out as in an I420Frame.
  const std::uint32_t chroma_width = (image.width + 1) / 2;
  const std::uint32_t chroma_height = (image.height + 1) / 2;
  std::uint8_t* const y = out;
  std::uint8_t* const u = y + std::size_t{image.width} * image.height;
  std::uint8_t* const v = u + std::size_t{chroma_width} * chroma_height;
  // The converter reads and writes whole vector steps, past the end of a row that is not a
  // multiple of them, and its filters are not exact on images a few pixels wide: it is given the
  // image in place only when its rows are whole steps, and otherwise a copy widened to whole
  // steps and to an even height by repeating the last column and row, whose planes are then
  // copied out. The repeats also keep each chroma sample of an odd edge the mean of the pixels
  // that exist (converting an odd size directly would filter over 1.8 pixels, not 2).
  const std::uint32_t even_height = image.height + image.height % 2;
  if (image.width % kStep == 0 && image.height % 2 == 0) {
    QEL_RETURN_IF_ERROR(prepare(image.width, image.height));
    const std::uint8_t* source[] = {image.pixels.data()};
    const int source_stride[] = {static_cast<int>(image.stride())};
    std::uint8_t* planes[] = {y, u, v};
    const int strides[] = {static_cast<int>(image.width), static_cast<int>(chroma_width),
                           static_cast<int>(chroma_width)};
    QEL_RETURN_IF_ERROR(scale(context_, source, source_stride, planes, strides, even_height));
    return base::Ok();
  }

  const std::uint32_t wide = roundUp(image.width);
  QEL_RETURN_IF_ERROR(prepare(wide, even_height));
  const std::size_t luma_stride = wide, chroma_stride = wide / 2;
  const std::size_t row = image.stride();
  padded_rgba_.resize(luma_stride * 4 * even_height);
  for (std::uint32_t y = 0; y < even_height; ++y) {
    std::uint8_t* to = padded_rgba_.data() + y * luma_stride * 4;
    std::memcpy(to, image.pixels.data() + std::min(y, image.height - 1) * row, row);
    for (std::size_t x = image.width; x < wide; ++x) std::memcpy(to + x * 4, to + row - 4, 4);
  }
  const std::size_t luma_size = luma_stride * even_height;
  const std::size_t chroma_size = chroma_stride * (even_height / 2);
  padded_planes_.resize(luma_size + 2 * chroma_size);
  const std::uint8_t* source[] = {padded_rgba_.data()};
  const int source_stride[] = {static_cast<int>(luma_stride * 4)};
  std::uint8_t* planes[] = {padded_planes_.data(), padded_planes_.data() + luma_size,
                            padded_planes_.data() + luma_size + chroma_size};
  const int strides[] = {static_cast<int>(luma_stride), static_cast<int>(chroma_stride),
                         static_cast<int>(chroma_stride)};
  QEL_RETURN_IF_ERROR(scale(context_, source, source_stride, planes, strides, even_height));
  copyPlane(planes[0], luma_stride, y, image.width, image.height);
  copyPlane(planes[1], chroma_stride, u, chroma_width, chroma_height);
  copyPlane(planes[2], chroma_stride, v, chroma_width, chroma_height);
  return base::Ok();
}

}  // namespace encoder::pixels
