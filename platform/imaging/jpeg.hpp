#pragma once
// JPEG encoding and decoding of BGRA pixel buffers, on libjpeg-turbo.
//
//   JPEGEncoder encoder;
//   std::optional<std::vector<std::uint8_t>> jpeg = encoder.encode(bitmap, 0.45);
//   std::optional<PixelBuffer> picture = decodeJPEG(*jpeg);
//
// or with the picture's rows written a band at a time as the encoder takes them, so that the
// whole picture need never be in memory:
//
//   jpeg = encoder.encode(960, 540, [&](std::uint8_t* rows, std::size_t bytesPerRow,
//                                       std::size_t count) { /* the next `count` rows */ }, 0.45);
//
// Encoding settings are fixed so that every frame comes out alike: baseline JPEG, 4:2:0 chroma
// subsampling (colour at half resolution on both axes), the library's fast integer DCT (its
// accurate one at quality 96 and above, where the fast one's error would show), standard
// Huffman tables: the bytes that libjpeg-turbo's one-call compressor writes with the same
// settings. The compression quality runs from 0.0 (smallest) to 1.0 (best) and maps to the
// libjpeg quality scale as round(quality × 100), clamped to 1…100: 0.45 is quality 45.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/imaging/pixel_buffer.hpp"

namespace tamrel {

// The libjpeg quality (1 to 100) of a compression quality (0.0 to 1.0; NaN counts as 0).
int jpegQuality(double compressionQuality);

class JPEGEncoder {
 public:
  JPEGEncoder();
  ~JPEGEncoder();
  JPEGEncoder(const JPEGEncoder&) = delete;
  JPEGEncoder& operator=(const JPEGEncoder&) = delete;

  // The JPEG bytes of `bitmap`, or none when encoding fails. Not safe to call from two threads
  // at once on one encoder.
  std::optional<std::vector<std::uint8_t>> encode(const PixelBuffer& bitmap,
                                                  double compressionQuality);

  // Writes the next `count` rows of the picture, top to bottom, as BGRA into `rows`, each row
  // `bytesPerRow` bytes after the one before.
  using RowWriter =
      std::function<void(std::uint8_t* rows, std::size_t bytesPerRow, std::size_t count)>;
  // The JPEG bytes of a `width` × `height` picture whose rows `write` gives, a band of a few rows
  // at a time into a band buffer that the encoder keeps from one picture to the next; none when
  // encoding fails or the JPEG would be longer than `maximumBytes` (encoding stops there).
  std::optional<std::vector<std::uint8_t>> encode(
      std::size_t width, std::size_t height, const RowWriter& write, double compressionQuality,
      std::size_t maximumBytes = std::numeric_limits<std::size_t>::max());

  struct State;

 private:
  std::unique_ptr<State> state_;
};

struct JPEGInfo {
  std::size_t width = 0;
  std::size_t height = 0;
  // Four-ink colour (CMYK or YCCK), as print files have: not decoded to screen colours.
  bool cmyk = false;
};

// The size in a JPEG's header, or none when the bytes are not a JPEG this library reads.
std::optional<JPEGInfo> readJPEGInfo(std::span<const std::uint8_t> jpeg);

// The decoded picture, in `storage`, or none when the bytes do not decode, are four-ink colour,
// or either side exceeds `maximumSide` (checked from the header, before any pixel memory is
// taken).
std::optional<PixelBuffer> decodeJPEG(std::span<const std::uint8_t> jpeg,
                                      std::size_t maximumSide = 8192,
                                      PixelStorage storage = PixelStorage::heap);

}  // namespace tamrel
