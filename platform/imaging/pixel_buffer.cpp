#include "platform/imaging/pixel_buffer.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace tamrel {

namespace {
// 64 Ki pixels on a side is far beyond any screen; it keeps size arithmetic from overflowing.
constexpr std::size_t maximumSide = 65'536;
}  // namespace

PixelBuffer::PixelBuffer(std::size_t width, std::size_t height, std::size_t bytesPerRow,
                         Uninitialized)
    : width_(width), height_(height), bytesPerRow_(bytesPerRow == 0 ? 4 * width : bytesPerRow) {
  if (width == 0 || height == 0 || width > maximumSide || height > maximumSide)
    throw std::invalid_argument("pixel buffer size out of range");
  if (bytesPerRow_ < 4 * width || bytesPerRow_ > 4 * maximumSide + 4096)
    throw std::invalid_argument("pixel buffer row length out of range");
  data_.reset(new std::uint8_t[bytesPerRow_ * height]);
}

PixelBuffer::PixelBuffer(std::size_t width, std::size_t height, std::size_t bytesPerRow)
    : PixelBuffer(width, height, bytesPerRow, Uninitialized{}) {
  std::memset(data_.get(), 0, bytesPerRow_ * height_);
  for (std::size_t y = 0; y < height; ++y)
    for (std::size_t x = 0; x < width; ++x) row(y)[4 * x + 3] = 255;
}

PixelBuffer PixelBuffer::uninitialized(std::size_t width, std::size_t height) {
  return PixelBuffer(width, height, 0, Uninitialized{});
}

PixelBuffer::PixelBuffer(const PixelBuffer& other)
    : width_(other.width_), height_(other.height_), bytesPerRow_(other.bytesPerRow_) {
  if (other.data_) {
    data_.reset(new std::uint8_t[bytesPerRow_ * height_]);
    std::memcpy(data_.get(), other.data_.get(), bytesPerRow_ * height_);
  }
}

PixelBuffer::PixelBuffer(PixelBuffer&& other) noexcept
    : width_(std::exchange(other.width_, 0)),
      height_(std::exchange(other.height_, 0)),
      bytesPerRow_(std::exchange(other.bytesPerRow_, 0)),
      data_(std::move(other.data_)) {}

PixelBuffer& PixelBuffer::operator=(PixelBuffer&& other) noexcept {
  width_ = std::exchange(other.width_, 0);
  height_ = std::exchange(other.height_, 0);
  bytesPerRow_ = std::exchange(other.bytesPerRow_, 0);
  data_ = std::move(other.data_);
  return *this;
}

PixelBuffer& PixelBuffer::operator=(const PixelBuffer& other) {
  if (this != &other) *this = PixelBuffer(other);
  return *this;
}

void PixelBuffer::fill(std::size_t x0, std::size_t y0, std::size_t x1, std::size_t y1, BGRA c) {
  x1 = std::min(x1, width_);
  y1 = std::min(y1, height_);
  for (std::size_t y = y0; y < y1; ++y)
    for (std::size_t x = x0; x < x1; ++x) setPixel(x, y, c);
}

}  // namespace tamrel
