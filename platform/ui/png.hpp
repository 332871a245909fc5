#pragma once
// PNG files in and out of memory (libpng), for reading drawings back at known points and for
// writing composed pictures.

#include <cstdint>
#include <functional>
#include <memory>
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
// for pictures read back at once. Small: zlib's best level on unfiltered rows, for the browser's
// pictures that are kept: smaller than libpng's filters make them, in a fraction of the time.
// Either way an opaque picture is written as RGB, without its alpha channel.
enum class PNGCompression { fast, small };
std::vector<std::uint8_t> encodePNG(const Image& image,
                                    PNGCompression compression = PNGCompression::fast);
// Reads a PNG file as its bytes arrive and hands each row of pixels, as 8-bit RGBA, to `row`
// as soon as it is decoded: a picture is cut or copied without ever being held whole. Reads the
// files a browser writes: 8 bits per channel, RGB or RGBA, not interlaced; anything else throws
// tamrel::Error (domain "TamrelUI").
class PNGRowReader {
 public:
  // Called with the image's size once its header is read, then with each row (width * 4 bytes).
  using Header = std::function<void(int width, int height)>;
  using Row = std::function<void(int y, const std::uint8_t* rgba)>;

  PNGRowReader(Header header, Row row);
  ~PNGRowReader();
  PNGRowReader(const PNGRowReader&) = delete;
  PNGRowReader& operator=(const PNGRowReader&) = delete;

  void feed(std::span<const std::uint8_t> bytes);
  // Throws when the file ended before its last row.
  void finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Writes a PNG file row by row, keeping only its compressed bytes: zlib's quickest level and the
// "sub" filter, as PNGCompression::fast, with a small window so that many can be open at once.
class PNGRowWriter {
 public:
  PNGRowWriter(int width, int height);
  ~PNGRowWriter();
  PNGRowWriter(const PNGRowWriter&) = delete;
  PNGRowWriter& operator=(const PNGRowWriter&) = delete;

  // The next row from the top: width * 4 bytes of RGBA.
  void row(const std::uint8_t* rgba);
  // The file, once every row is written.
  std::vector<std::uint8_t> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Writes bytes to a file (replacing it). Throws tamrel::Error on failure.
void writeFile(const std::string& path, std::span<const std::uint8_t> bytes);

}  // namespace tamrel::ui
