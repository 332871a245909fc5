#pragma once
// A picture in memory: 8-bit BGRA pixels (blue, green, red, alpha in that byte order, alpha
// always opaque here), rows top to bottom, each row `bytesPerRow` bytes long (at least
// 4 × width; the rest of a row is padding). Capture frames, rendered bitmaps and decoded JPEGs
// are all pixel buffers.
//
// The pixels live on the process's heap, or in shared memory: an anonymous memory file mapped
// shared, as the platform's capture surfaces are. The system counts shared pages apart from the
// process's own (anonymous) memory, and a capture can hand such a buffer on without copying it.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace tamrel {

enum class PixelStorage { heap, shared };

struct BGRA {
  std::uint8_t b = 0, g = 0, r = 0, a = 255;
  bool operator==(const BGRA&) const = default;
};

class PixelBuffer {
 public:
  // 64 Ki pixels on a side is far beyond any screen; it keeps size arithmetic from overflowing.
  static constexpr std::size_t maximumSide = 65'536;

  PixelBuffer() = default;
  // A black, opaque buffer. Rows are padded to `bytesPerRow` when it is given (it must be at
  // least 4 × width), else packed. Throws std::invalid_argument for a zero or absurd size, and
  // std::bad_alloc when the memory cannot be had.
  PixelBuffer(std::size_t width, std::size_t height, std::size_t bytesPerRow = 0,
              PixelStorage storage = PixelStorage::heap);
  // A packed buffer whose pixels are left as they are, for a writer that sets every byte.
  static PixelBuffer uninitialized(std::size_t width, std::size_t height,
                                   PixelStorage storage = PixelStorage::heap);

  // A copy has storage of the same kind.
  PixelBuffer(const PixelBuffer& other);
  PixelBuffer& operator=(const PixelBuffer& other);
  // A moved-from buffer is empty.
  PixelBuffer(PixelBuffer&& other) noexcept;
  PixelBuffer& operator=(PixelBuffer&& other) noexcept;

  std::size_t width() const { return width_; }
  std::size_t height() const { return height_; }
  std::size_t bytesPerRow() const { return bytesPerRow_; }
  bool empty() const { return width_ == 0 || height_ == 0; }
  PixelStorage storage() const {
    return data_ && data_.get_deleter().mappedBytes != 0 ? PixelStorage::shared
                                                             : PixelStorage::heap;
  }

  std::uint8_t* row(std::size_t y) { return data_.get() + y * bytesPerRow_; }
  const std::uint8_t* row(std::size_t y) const { return data_.get() + y * bytesPerRow_; }
  std::uint8_t* data() { return data_.get(); }
  const std::uint8_t* data() const { return data_.get(); }

  BGRA pixel(std::size_t x, std::size_t y) const {
    const std::uint8_t* p = row(y) + 4 * x;
    return {p[0], p[1], p[2], p[3]};
  }
  void setPixel(std::size_t x, std::size_t y, BGRA c) {
    std::uint8_t* p = row(y) + 4 * x;
    p[0] = c.b, p[1] = c.g, p[2] = c.r, p[3] = c.a;
  }
  // Paints the rectangle [x0, x1) × [y0, y1), clipped to the buffer.
  void fill(std::size_t x0, std::size_t y0, std::size_t x1, std::size_t y1, BGRA c);

 private:
  std::size_t width_ = 0;
  std::size_t height_ = 0;
  std::size_t bytesPerRow_ = 0;
  // Frees heap pixels, or unmaps shared ones (`mappedBytes` of them).
  struct Release {
    Release() noexcept : mappedBytes(0) {}
    explicit Release(std::size_t bytes) noexcept : mappedBytes(bytes) {}
    void operator()(std::uint8_t* pixels) const;
    std::size_t mappedBytes;
  };
  std::unique_ptr<std::uint8_t[], Release> data_;

  struct Uninitialized {};
  PixelBuffer(std::size_t width, std::size_t height, std::size_t bytesPerRow, PixelStorage storage,
              Uninitialized);
};

}  // namespace tamrel
