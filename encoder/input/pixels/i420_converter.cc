#include "encoder/input/pixels/i420_converter.h"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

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
  const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
  // Source full range (RGB), destination video range; brightness 0, contrast and saturation 1.
  if (sws_setColorspaceDetails(context_, bt709, /*srcRange=*/1, bt709, /*dstRange=*/0, 0, 1 << 16,
                               1 << 16) < 0) {
    sws_freeContext(context_);
    context_ = nullptr;
    return base::Fail("convert to I420: BT.709 video range refused");
  }
  width_ = width;
  height_ = height;
  return base::Ok();
}

base::Result<I420Frame> I420Converter::Convert(const RgbaImage& image) {
  if (image.width == 0 || image.height == 0) return base::Fail("convert to I420: empty image");
  constexpr std::uint32_t kMaxSide = std::numeric_limits<int>::max() / 8;
  if (image.width > kMaxSide || image.height > kMaxSide) {
    return base::Fail("convert to I420: image too large");
  }
  I420Frame frame = MakeI420Frame(image.width, image.height);
  // An odd size would make the chroma filter cover 1.8 pixels, not 2: convert the image with its
  // last column and row repeated, whose chroma is the same size and the mean of the pixels there
  // are, and keep the luma of the pixels that exist.
  const std::uint32_t even_width = image.width + image.width % 2;
  const std::uint32_t even_height = image.height + image.height % 2;
  const bool odd = even_width != image.width || even_height != image.height;
  QEL_RETURN_IF_ERROR(prepare(even_width, even_height));

  const std::uint8_t* rgba = image.pixels.data();
  std::uint8_t* luma = frame.y();
  if (odd) {
    const std::size_t row = image.stride(), even_row = std::size_t{even_width} * 4;
    padded_rgba_.resize(even_row * even_height);
    for (std::uint32_t y = 0; y < even_height; ++y) {
      std::uint8_t* to = padded_rgba_.data() + y * even_row;
      std::memcpy(to, rgba + std::min(y, image.height - 1) * row, row);
      if (even_width != image.width) std::memcpy(to + row, to + row - 4, 4);
    }
    padded_luma_.resize(std::size_t{even_width} * even_height);
    rgba = padded_rgba_.data();
    luma = padded_luma_.data();
  }
  const std::uint8_t* source[] = {rgba};
  const int source_stride[] = {static_cast<int>(even_width * 4)};
  std::uint8_t* planes[] = {luma, frame.u(), frame.v()};
  const int strides[] = {static_cast<int>(even_width), static_cast<int>(frame.chroma_width()),
                         static_cast<int>(frame.chroma_width())};
  if (sws_scale(context_, source, source_stride, 0, static_cast<int>(even_height), planes,
                strides) != static_cast<int>(even_height)) {
    return base::Fail("convert to I420: conversion failed");
  }
  if (odd) {
    for (std::uint32_t y = 0; y < image.height; ++y) {
      std::memcpy(frame.y() + std::size_t{y} * image.width, luma + std::size_t{y} * even_width,
                  image.width);
    }
  }
  return frame;
}

}  // namespace encoder::pixels
