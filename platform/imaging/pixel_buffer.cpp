/*
 * Allocates, frees, copies and paints the pixel memory of PixelBuffer, either on the heap or in a
 * shared memory file. Every constructor goes through the private Uninitialized one, which checks
 * the sizes and allocates the memory. The public constructor then zeroes the bytes and sets each
 * alpha to 255. The Release deleter records how the pixels were obtained: a nonzero mappedBytes
 * means unmap, zero means delete[]. Copy assignment builds a full copy first and then moves it in.
 */
#include "platform/imaging/pixel_buffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

namespace tamrel {

namespace {
// `bytes` of zeroed shared memory: a memory file of its own, mapped shared. The mapping keeps
// the file alive once its descriptor is closed; unmapping it frees the pages.
std::uint8_t* mapSharedMemory(std::size_t bytes) {
  // Failing to create the file or map it is reported as std::bad_alloc, so callers see the same
  // error as when the heap runs out.
  const int file = ::memfd_create("pixel-buffer", MFD_CLOEXEC);
  if (file < 0) throw std::bad_alloc();
  void* pixels = MAP_FAILED;
  // ftruncate both sizes the new file and zero-fills it. If it fails, pixels stays MAP_FAILED and
  // mmap is never tried.
  if (::ftruncate(file, static_cast<off_t>(bytes)) == 0)
    pixels = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, file, 0);
  ::close(file);
  // The descriptor has already been closed by this point on every path, including this throw.
  if (pixels == MAP_FAILED) throw std::bad_alloc();
  return static_cast<std::uint8_t*>(pixels);
}

}  // namespace

void PixelBuffer::Release::operator()(std::uint8_t* pixels) const {
  // A shared buffer always has mappedBytes above zero, since width and height are at least 1, so
  // zero can only mean heap memory.
  if (mappedBytes != 0)
    ::munmap(pixels, mappedBytes);
  else
    delete[] pixels;
}

PixelBuffer::PixelBuffer(std::size_t width, std::size_t height, std::size_t bytesPerRow,
                         PixelStorage storage, Uninitialized)
    : width_(width), height_(height), bytesPerRow_(bytesPerRow == 0 ? 4 * width : bytesPerRow) {
  if (width == 0 || height == 0 || width > maximumSide || height > maximumSide)
    throw std::invalid_argument("pixel buffer size out of range");
  // The upper bound keeps bytesPerRow times height at most 266240 × 65536 bytes, which is about
  // 1.7e10 and cannot overflow.
  if (bytesPerRow_ < 4 * width || bytesPerRow_ > 4 * maximumSide + 4096)
    throw std::invalid_argument("pixel buffer row length out of range");
  const std::size_t bytes = bytesPerRow_ * height;
  if (storage == PixelStorage::shared)
    data_ = {mapSharedMemory(bytes), Release{bytes}};
  else
    data_.reset(new std::uint8_t[bytes]);
}

PixelBuffer::PixelBuffer(std::size_t width, std::size_t height, std::size_t bytesPerRow,
                         PixelStorage storage)
    : PixelBuffer(width, height, bytesPerRow, storage, Uninitialized{}) {
  // Padding is zeroed as well; the loop below sets only each pixel's alpha byte, so the result is
  // opaque black.
  std::memset(data_.get(), 0, bytesPerRow_ * height_);
  for (std::size_t y = 0; y < height; ++y)
    for (std::size_t x = 0; x < width; ++x) row(y)[4 * x + 3] = 255;
}

PixelBuffer PixelBuffer::uninitialized(std::size_t width, std::size_t height,
                                       PixelStorage storage) {
  return PixelBuffer(width, height, 0, storage, Uninitialized{});
}

PixelBuffer::PixelBuffer(const PixelBuffer& other)
    : width_(other.width_), height_(other.height_), bytesPerRow_(other.bytesPerRow_) {
  // An empty source, whether default-built or moved-from, has no data and so yields an empty copy.
  if (other.data_) {
    *this = PixelBuffer(width_, height_, bytesPerRow_, other.storage(), Uninitialized{});
    // Padding bytes are copied along with the pixels.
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
  // Copying happens before the move, so if allocation throws, *this keeps its old pixels.
  if (this != &other) *this = PixelBuffer(other);
  return *this;
}

void PixelBuffer::fill(std::size_t x0, std::size_t y0, std::size_t x1, std::size_t y1, BGRA c) {
  // Only the far edges are clipped; if x0 >= x1, the loop paints nothing.
  x1 = std::min(x1, width_);
  y1 = std::min(y1, height_);
  for (std::size_t y = y0; y < y1; ++y)
    for (std::size_t x = x0; x < x1; ++x) setPixel(x, y, c);
}

}  // namespace tamrel
