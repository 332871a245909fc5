#pragma once
// An image recipe: a source pixel buffer with an orientation and a uniform scale applied to it.
// Nothing is computed until an ImageContext renders the image; applying an orientation or a
// scale only changes the recipe and the extent.
//
//   Image frame(buffer);                                       // shares the pixels
//   Image upright = frame.oriented(ImageOrientation::right);   // 1920 × 1080 becomes 1080 × 1920
//   Image small = upright.scaled(0.5);                         // extent 540 × 960
//   std::optional<PixelBuffer> bitmap = context.render(small);

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/imaging/pixel_buffer.hpp"

namespace tamrel {

// The eight orientations of a picture, numbered as in image metadata: how the stored pixels
// must be turned to show the picture upright.
enum class ImageOrientation : std::uint32_t {
  up = 1,             // as stored
  upMirrored = 2,     // mirrored left to right
  down = 3,           // turned 180°
  downMirrored = 4,   // mirrored top to bottom
  leftMirrored = 5,   // mirrored across the main diagonal (transposed)
  right = 6,          // turned 90° clockwise
  rightMirrored = 7,  // mirrored across the other diagonal
  left = 8,           // turned 90° counter-clockwise
};

// The orientation numbered `value`, or none outside 1 to 8.
std::optional<ImageOrientation> imageOrientation(std::uint32_t value);

struct ImageExtent {
  double width = 0;
  double height = 0;
};

class Image {
 public:
  explicit Image(std::shared_ptr<const PixelBuffer> source);

  // The size of the image as it will be rendered, before rounding to whole pixels.
  ImageExtent extent() const;

  // This image turned and mirrored as `orientation` says (composed with what was applied before).
  Image oriented(ImageOrientation orientation) const;
  // This image scaled by `factor` on both axes (composed with earlier scales). A factor that is
  // not finite and positive is refused with std::invalid_argument.
  Image scaled(double factor) const;

  // What ImageContext needs to render it.
  const std::shared_ptr<const PixelBuffer>& source() const { return source_; }
  double scale() const { return scale_; }
  // The mapping from rendered to source coordinates: first swap the axes (when set), then
  // mirror x and y (when set) within the source's size.
  bool swapsAxes() const { return swap_; }
  bool mirrorsX() const { return mirrorX_; }
  bool mirrorsY() const { return mirrorY_; }

 private:
  std::shared_ptr<const PixelBuffer> source_;
  bool swap_ = false;
  bool mirrorX_ = false;
  bool mirrorY_ = false;
  double scale_ = 1.0;
};

}  // namespace tamrel
