// The two pictures a frame passes through in this process: the decoded image as 8-bit RGBA
// (sRGB, straight alpha, rows packed without padding) and the planar I420 picture the coder takes
// (planes Y, U, V packed one after another in one buffer, as a VideoFrame built from one
// ArrayBuffer expects them). Both own their bytes and move, never copy, along the pipeline.
#ifndef ENCODER_INPUT_PIXELS_PICTURES_H_
#define ENCODER_INPUT_PIXELS_PICTURES_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace encoder::pixels {

// A buffer left uninitialised on allocation: every byte is written by its producer, and clearing
// 8 MiB per 1080p frame first would cost as much as a fair part of the decode.
class PixelBuffer {
 public:
  PixelBuffer() = default;
  explicit PixelBuffer(std::size_t size)
      : bytes_(std::make_unique_for_overwrite<std::uint8_t[]>(size)), size_(size) {}

  std::uint8_t* data() { return bytes_.get(); }
  const std::uint8_t* data() const { return bytes_.get(); }
  std::size_t size() const { return size_; }
  std::span<std::uint8_t> span() { return {data(), size_}; }
  std::span<const std::uint8_t> span() const { return {data(), size_}; }

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t size_ = 0;
};

struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PixelBuffer pixels;  // width * height * 4 bytes: R, G, B, A

  std::size_t stride() const { return std::size_t{width} * 4; }
};

RgbaImage MakeRgbaImage(std::uint32_t width, std::uint32_t height);

// Chroma planes are half the size, rounded up: a 5x3 picture has 3x2 chroma samples.
struct I420Frame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PixelBuffer planes;  // Y (width x height), then U, then V (chroma_width x chroma_height each)

  std::uint32_t chroma_width() const { return (width + 1) / 2; }
  std::uint32_t chroma_height() const { return (height + 1) / 2; }
  std::size_t luma_size() const { return std::size_t{width} * height; }
  std::size_t chroma_size() const { return std::size_t{chroma_width()} * chroma_height(); }

  std::uint8_t* y() { return planes.data(); }
  std::uint8_t* u() { return planes.data() + luma_size(); }
  std::uint8_t* v() { return planes.data() + luma_size() + chroma_size(); }
  const std::uint8_t* y() const { return planes.data(); }
  const std::uint8_t* u() const { return planes.data() + luma_size(); }
  const std::uint8_t* v() const { return planes.data() + luma_size() + chroma_size(); }
};

I420Frame MakeI420Frame(std::uint32_t width, std::uint32_t height);

}  // namespace encoder::pixels

#endif  // ENCODER_INPUT_PIXELS_PICTURES_H_
