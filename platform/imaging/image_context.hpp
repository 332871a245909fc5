#pragma once
// The rendering context: turns an Image recipe into a bitmap.
//
//   ImageContext context({.cacheIntermediates = false});
//   std::optional<PixelBuffer> bitmap = context.render(image);   // none when rendering fails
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

#include <optional>

#include "platform/imaging/image.hpp"
#include "platform/imaging/pixel_buffer.hpp"

namespace tamrel {

struct ImageContextOptions {
  bool cacheIntermediates = true;
};

class ImageContext {
 public:
  explicit ImageContext(ImageContextOptions options = {});

  const ImageContextOptions& options() const { return options_; }

  // The image rendered into a new packed BGRA buffer; none when it cannot be rendered (an
  // extent below one pixel or beyond the pixel buffer limits, or no memory).
  std::optional<PixelBuffer> render(const Image& image) const;

 private:
  ImageContextOptions options_;
};

}  // namespace tamrel
