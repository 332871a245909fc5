/*
 * Composes orientations and scales into an Image recipe without touching any pixels. Each
 * orientation becomes a 2 × 2 signed permutation matrix. oriented multiplies the current matrix by
 * the new one and decodes the product back into the three flags Image stores, so any chain of
 * orientations collapses to one swap and two mirrors. scaled multiplies the stored factor, and
 * extent applies the swap and the factor to the source's size.
 */
#include "platform/imaging/image.hpp"

#include <cmath>
#include <stdexcept>
#include <utility>

namespace tamrel {
namespace {

// An orientation as a signed permutation matrix acting on pixel coordinates measured from the
// picture's centre: source = M · rendered.
struct Matrix {
  int m[2][2];
};

// With a swap, source x comes from rendered y and source y from rendered x, so the mirror signs
// sit off the diagonal.
Matrix matrixOf(bool swap, bool mirrorX, bool mirrorY) {
  int sx = mirrorX ? -1 : 1, sy = mirrorY ? -1 : 1;
  if (swap) return {{{0, sx}, {sy, 0}}};
  return {{{sx, 0}, {0, sy}}};
}

Matrix multiply(const Matrix& a, const Matrix& b) {
  Matrix r{};
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j) r.m[i][j] = a.m[i][0] * b.m[0][j] + a.m[i][1] * b.m[1][j];
  return r;
}

struct Mapping {
  bool swap, mirrorX, mirrorY;
};

// For example, right is a swap plus a y mirror; applying it twice through oriented gives the
// unswapped, doubly mirrored matrix of down.
Mapping mappingOf(ImageOrientation orientation) {
  switch (orientation) {
    case ImageOrientation::up:
      return {false, false, false};
    case ImageOrientation::upMirrored:
      return {false, true, false};
    case ImageOrientation::down:
      return {false, true, true};
    case ImageOrientation::downMirrored:
      return {false, false, true};
    case ImageOrientation::leftMirrored:
      return {true, false, false};
    case ImageOrientation::right:
      return {true, false, true};
    case ImageOrientation::rightMirrored:
      return {true, true, true};
    case ImageOrientation::left:
      return {true, true, false};
  }
  // Reached only for a value outside the eight enumerators, which the switch has no case for.
  throw std::invalid_argument("unknown image orientation");
}

}  // namespace

std::optional<ImageOrientation> imageOrientation(std::uint32_t value) {
  if (value < 1 || value > 8) return std::nullopt;
  return static_cast<ImageOrientation>(value);
}

Image::Image(std::shared_ptr<const PixelBuffer> source) : source_(std::move(source)) {
  if (!source_) throw std::invalid_argument("image without pixels");
}

ImageExtent Image::extent() const {
  double w = static_cast<double>(source_->width()), h = static_cast<double>(source_->height());
  // A 1920 × 1080 source turned right has extent 1080 × 1920 before scaling.
  if (swap_) std::swap(w, h);
  return {w * scale_, h * scale_};
}

Image Image::oriented(ImageOrientation orientation) const {
  Mapping next = mappingOf(orientation);
  // Rendered coordinates of the new image map into this image's, which map into the source.
  Matrix m = multiply(matrixOf(swap_, mirrorX_, mirrorY_),
                      matrixOf(next.swap, next.mirrorX, next.mirrorY));
  Image result = *this;
  // A product of signed permutations is again one, so a zero corner means swapped axes, and the
  // sign of each row's nonzero entry gives that axis's mirror.
  result.swap_ = m.m[0][0] == 0;
  result.mirrorX_ = (result.swap_ ? m.m[0][1] : m.m[0][0]) < 0;
  result.mirrorY_ = (result.swap_ ? m.m[1][0] : m.m[1][1]) < 0;
  return result;
}

Image Image::scaled(double factor) const {
  // Zero, negative, NaN and infinite factors are refused before they can reach scale_.
  if (!std::isfinite(factor) || factor <= 0) throw std::invalid_argument("invalid image scale");
  Image result = *this;
  result.scale_ *= factor;
  return result;
}

}  // namespace tamrel
