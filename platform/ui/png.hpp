#pragma once
// PNG files in and out of memory (libpng), for reading drawings back at known points and for
// writing composed pictures.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tamrel::ui {

// 8-bit RGBA pixels, row by row from the top.
struct Image {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgba;

  struct Pixel {
    std::uint8_t r, g, b, a;
  };
  // The pixel at (x, y); throws std::out_of_range outside the image.
  Pixel at(int x, int y) const;
};

// Throws tamrel::Error (domain "TamrelUI") for bytes that are not a PNG file.
Image decodePNG(std::span<const std::uint8_t> png);
// Fast: zlib's quickest level and the "sub" filter, several times faster than libpng's defaults,
// for pictures read back at once. Small: the best compression, for pictures that are kept.
enum class PNGCompression { fast, small };
std::vector<std::uint8_t> encodePNG(const Image& image,
                                    PNGCompression compression = PNGCompression::fast);
// Writes bytes to a file (replacing it). Throws tamrel::Error on failure.
void writeFile(const std::string& path, std::span<const std::uint8_t> bytes);

}  // namespace tamrel::ui
