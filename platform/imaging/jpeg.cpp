#include "platform/imaging/jpeg.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>
#include <stdexcept>

#include <turbojpeg.h>

namespace tamrel {
namespace {

struct HandleCloser {
  void operator()(void* handle) const { tjDestroy(handle); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

}  // namespace

int jpegQuality(double compressionQuality) {
  if (!(compressionQuality > 0)) return 1;
  if (compressionQuality >= 1) return 100;
  return std::max(1, static_cast<int>(std::lround(compressionQuality * 100)));
}

JPEGEncoder::JPEGEncoder() : handle_(tjInitCompress()) {
  if (!handle_) throw std::runtime_error("cannot start the JPEG encoder");
}

JPEGEncoder::~JPEGEncoder() {
  tjDestroy(handle_);
}

std::optional<std::vector<std::uint8_t>> JPEGEncoder::encode(const PixelBuffer& bitmap,
                                                             double compressionQuality) {
  if (bitmap.empty()) return std::nullopt;
  const int width = static_cast<int>(bitmap.width()), height = static_cast<int>(bitmap.height());
  try {
    // Encode straight into a buffer of the worst-case size, then trim it.
    std::vector<std::uint8_t> out(tjBufSize(width, height, TJSAMP_420));
    unsigned char* destination = out.data();
    unsigned long size = out.size();
    int status = tjCompress2(handle_, bitmap.data(), width, static_cast<int>(bitmap.bytesPerRow()),
                             height, TJPF_BGRA, &destination, &size, TJSAMP_420,
                             jpegQuality(compressionQuality), TJFLAG_NOREALLOC);
    if (status != 0 || destination != out.data()) return std::nullopt;
    out.resize(size);
    return out;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

std::optional<JPEGInfo> readJPEGInfo(std::span<const std::uint8_t> jpeg) {
  if (jpeg.empty()) return std::nullopt;
  Handle handle(tjInitDecompress());
  if (!handle) return std::nullopt;
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(handle.get(), jpeg.data(), static_cast<unsigned long>(jpeg.size()),
                          &width, &height, &subsampling, &colorspace) != 0 ||
      width <= 0 || height <= 0)
    return std::nullopt;
  return JPEGInfo{static_cast<std::size_t>(width), static_cast<std::size_t>(height),
                  colorspace == TJCS_CMYK || colorspace == TJCS_YCCK};
}

std::optional<PixelBuffer> decodeJPEG(std::span<const std::uint8_t> jpeg, std::size_t maximumSide) {
  std::optional<JPEGInfo> info = readJPEGInfo(jpeg);
  if (!info || info->cmyk || info->width > maximumSide || info->height > maximumSide)
    return std::nullopt;
  Handle handle(tjInitDecompress());
  if (!handle) return std::nullopt;
  try {
    PixelBuffer picture(info->width, info->height);
    // A stream cut short or corrupt fails here: warnings count as failures.
    if (tjDecompress2(handle.get(), jpeg.data(), static_cast<unsigned long>(jpeg.size()),
                      picture.data(), static_cast<int>(info->width),
                      static_cast<int>(picture.bytesPerRow()), static_cast<int>(info->height),
                      TJPF_BGRA, TJFLAG_STOPONWARNING) != 0)
      return std::nullopt;
    return picture;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace tamrel
