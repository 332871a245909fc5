#pragma once
// The rendering context: turns an Image recipe into a bitmap.
//
//   ImageContext context({.cacheIntermediates = false});
//   std::optional<PixelBuffer> bitmap = context.render(image);   // none when rendering fails
//
// or, a few rows at a time for a consumer that takes rows as they come (a streaming encoder),
// so that the whole rendered picture is never held in memory:
//
//   std::optional<ImageRows> rows = context.rows(image);         // none when it cannot render
//   while (rows->remaining() > 0) rows->render(band, bandBytesPerRow, 16);
//
// Rendering covers the image's whole extent, rounded outwards to whole pixels (a side of
// 719.99… pixels renders as 720). Scaling uses an area-averaging (box) filter: each rendered
// pixel is the mean of the source pixels it covers, weighted by how much of each it covers, in
// 14-bit fixed point. It is exact for whole-number reductions (2:1 averages 2 × 2 blocks) and
// does not blur an unscaled image. Orientation only moves pixels, so it loses nothing.
//
// A context keeps no state between renders unless intermediates are cached, and this layer
// never caches them (the option exists because callers state it). One context may be used from
// one thread at a time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/imaging/image.hpp"
#include "platform/imaging/pixel_buffer.hpp"

namespace tamrel {

struct ImageContextOptions {
  bool cacheIntermediates = true;
};

// The rows of one rendered image, made on demand from top to bottom. Holds the image's source
// pixels and the filter's scratch space (a few rows' worth), nothing the size of the result.
class ImageRows {
 public:
  ImageRows(ImageRows&&) noexcept;
  ImageRows& operator=(ImageRows&&) noexcept;
  ~ImageRows();

  // The rendered size.
  std::size_t width() const { return width_; }
  std::size_t height() const { return height_; }
  // Rows not rendered yet.
  std::size_t remaining() const { return height_ - next_; }

  // Renders the next min(count, remaining()) rows as packed BGRA into `out`, each row
  // `bytesPerRow` bytes after the one before (at least 4 × width); returns how many it rendered.
  // The pixels are those that ImageContext::render gives at the same rows.
  std::size_t render(std::uint8_t* out, std::size_t bytesPerRow, std::size_t count);

  struct Plan;

 private:
  friend class ImageContext;
  ImageRows(std::unique_ptr<Plan> plan, std::size_t width, std::size_t height);
  // Rows [first, first + n) when the axes are swapped.
  void renderStrip(std::size_t first, std::size_t n, std::uint8_t* out, std::size_t bytesPerRow);

  std::unique_ptr<Plan> plan_;
  std::size_t width_ = 0, height_ = 0, next_ = 0;
};

class ImageContext {
 public:
  explicit ImageContext(ImageContextOptions options = {});

  const ImageContextOptions& options() const { return options_; }

  // The image rendered into a new packed BGRA buffer; none when it cannot be rendered (an
  // extent below one pixel or beyond the pixel buffer limits, or no memory).
  std::optional<PixelBuffer> render(const Image& image) const;
  // The image's rows, rendered as they are asked for; none when it cannot be rendered (an
  // extent below one pixel or beyond the pixel buffer limits, or no memory).
  std::optional<ImageRows> rows(const Image& image) const;

 private:
  ImageContextOptions options_;
};

}  // namespace tamrel
