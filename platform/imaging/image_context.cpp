#include "platform/imaging/image_context.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

namespace tamrel {
namespace {

// A side of `n` pixels scaled by `scale`, rounded outwards (with a little slack for the error of
// the division that produced the scale, so 1366 × (960 / 1366) is 960, not 961).
std::size_t scaledSide(std::size_t n, double scale) {
  if (scale == 1.0) return n;
  double side = static_cast<double>(n) * scale;
  return static_cast<std::size_t>(std::ceil(side - 1e-6));
}

// For each rendered position, the source positions it covers and their fixed-point weights,
// which sum to exactly 1 << bits.
struct Taps {
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> count;
  std::vector<std::int32_t> weights;  // count[i] entries for position i, in order
  std::vector<std::uint32_t> offset;  // start of position i's weights
};

Taps boxTaps(std::size_t sourceSide, std::size_t renderedSide, double scale, int bits) {
  const std::int32_t weightOne = 1 << bits;
  Taps taps;
  taps.first.resize(renderedSide);
  taps.count.resize(renderedSide);
  taps.offset.resize(renderedSide);
  double step = 1.0 / scale;  // source pixels per rendered pixel
  for (std::size_t i = 0; i < renderedSide; ++i) {
    double from = static_cast<double>(i) * step;
    double to = std::min(static_cast<double>(i + 1) * step, static_cast<double>(sourceSide));
    auto first = static_cast<std::size_t>(std::floor(from));
    auto last = std::min(static_cast<std::size_t>(std::ceil(to)), sourceSide);  // exclusive
    if (last <= first) last = std::min(first + 1, sourceSide);
    if (first >= sourceSide) first = sourceSide - 1, last = sourceSide;
    double covered = 0;
    std::vector<double> exact;
    for (std::size_t s = first; s < last; ++s) {
      double part =
          std::min(to, static_cast<double>(s + 1)) - std::max(from, static_cast<double>(s));
      exact.push_back(std::max(part, 0.0));
      covered += exact.back();
    }
    if (covered <= 0) exact.assign(last - first, 1.0), covered = static_cast<double>(last - first);
    taps.first[i] = static_cast<std::uint32_t>(first);
    taps.offset[i] = static_cast<std::uint32_t>(taps.weights.size());
    std::int32_t sum = 0;
    std::size_t largest = 0;
    for (std::size_t k = 0; k < exact.size(); ++k) {
      auto w = static_cast<std::int32_t>(std::lround(exact[k] / covered * weightOne));
      taps.weights.push_back(w);
      sum += w;
      if (exact[k] > exact[largest]) largest = k;
    }
    // Rounding may leave the sum a unit or two off; the largest weight absorbs it.
    taps.weights[taps.offset[i] + largest] += weightOne - sum;
    // Trailing zero weights (a boundary touched, not covered) are dropped.
    std::size_t n = exact.size();
    while (n > 1 && taps.weights[taps.offset[i] + n - 1] == 0) --n;
    taps.weights.resize(taps.offset[i] + n);
    taps.count[i] = static_cast<std::uint32_t>(n);
  }
  return taps;
}

// Each rendered row is made in two steps: the source rows it covers are reduced into one
// full-width line (whole rows at a time, which the compiler vectorises), then that line's
// columns. Only one line is held between the steps, never a whole intermediate picture.
// Accumulates in `Acc` with weights of `Bits` bits: 16-bit sums and 8-bit weights while no
// rendered pixel covers more than 16 source pixels on a side (255 × 256 plus rounding fits 16
// bits, and no weight can round below zero), 32-bit sums and 14-bit weights beyond that.
template <class Acc, int Bits>
void reduceRows(const PixelBuffer& source, const Taps& rows, std::size_t y, Acc* __restrict sum,
                std::uint8_t* __restrict line) {
  constexpr Acc half = Acc{1} << (Bits - 1);
  const std::size_t rowBytes = 4 * source.width();
  std::fill_n(sum, rowBytes, half);
  const std::int32_t* w = rows.weights.data() + rows.offset[y];
  for (std::uint32_t k = 0; k < rows.count[y]; ++k) {
    const std::uint8_t* __restrict in = source.row(rows.first[y] + k);
    const Acc weight = static_cast<Acc>(w[k]);
    for (std::size_t b = 0; b < rowBytes; ++b) sum[b] = static_cast<Acc>(sum[b] + weight * in[b]);
  }
  for (std::size_t b = 0; b < rowBytes; ++b) line[b] = static_cast<std::uint8_t>(sum[b] >> Bits);
}

template <class Acc, int Bits>
void reduceColumns(const std::uint8_t* __restrict in, std::uint8_t* __restrict out,
                   std::size_t width, const Taps& columns) {
  constexpr Acc half = Acc{1} << (Bits - 1);
  for (std::size_t x = 0; x < width; ++x) {
    const std::int32_t* w = columns.weights.data() + columns.offset[x];
    const std::uint8_t* p = in + 4 * columns.first[x];
    Acc c[4] = {half, half, half, half};
    for (std::uint32_t k = 0; k < columns.count[x]; ++k, p += 4) {
      const Acc weight = static_cast<Acc>(w[k]);
      for (int ch = 0; ch < 4; ++ch) c[ch] = static_cast<Acc>(c[ch] + weight * p[ch]);
    }
    for (int ch = 0; ch < 4; ++ch) out[4 * x + ch] = static_cast<std::uint8_t>(c[ch] >> Bits);
  }
}

template <class Acc, int Bits>
PixelBuffer boxScaleWith(const PixelBuffer& source, std::size_t width, std::size_t height,
                         double scale) {
  Taps rows = boxTaps(source.height(), height, scale, Bits);
  Taps columns = boxTaps(source.width(), width, scale, Bits);
  PixelBuffer result = PixelBuffer::uninitialized(width, height);
  std::vector<Acc> sums(4 * source.width());
  std::vector<std::uint8_t> line(4 * source.width());
  for (std::size_t y = 0; y < height; ++y) {
    reduceRows<Acc, Bits>(source, rows, y, sums.data(), line.data());
    reduceColumns<Acc, Bits>(line.data(), result.row(y), width, columns);
  }
  return result;
}

PixelBuffer boxScale(const PixelBuffer& source, std::size_t width, std::size_t height,
                     double scale) {
  // A rendered pixel spans 1 / scale source pixels and touches at most one more.
  if (1.0 / scale <= 15.0) return boxScaleWith<std::uint16_t, 8>(source, width, height, scale);
  return boxScaleWith<std::int32_t, 14>(source, width, height, scale);
}

// A reduction by a whole factor k on both axes that covers the source exactly: each rendered
// pixel is the rounded mean of a k × k block, in one pass over the source. Gives what the
// separable filter gives, minus its intermediate rounding.
PixelBuffer blockScale(const PixelBuffer& source, std::size_t k) {
  const std::size_t width = source.width() / k, height = source.height() / k;
  PixelBuffer result = PixelBuffer::uninitialized(width, height);
  if (k == 2) {
    // The common case, written out so that it vectorises.
    for (std::size_t y = 0; y < height; ++y) {
      const std::uint8_t* __restrict a = source.row(2 * y);
      const std::uint8_t* __restrict b = source.row(2 * y + 1);
      std::uint8_t* __restrict out = result.row(y);
      for (std::size_t x = 0; x < width; ++x)
        for (std::size_t c = 0; c < 4; ++c)
          out[4 * x + c] = static_cast<std::uint8_t>(
              (a[8 * x + c] + a[8 * x + 4 + c] + b[8 * x + c] + b[8 * x + 4 + c] + 2) >> 2);
    }
    return result;
  }
  const std::uint32_t count = static_cast<std::uint32_t>(k * k), half = count / 2;
  std::vector<std::uint32_t> sums(4 * width);
  for (std::size_t y = 0; y < height; ++y) {
    std::uint32_t* __restrict sum = sums.data();
    std::fill_n(sum, 4 * width, 0u);
    for (std::size_t r = 0; r < k; ++r) {
      const std::uint8_t* __restrict in = source.row(k * y + r);
      for (std::size_t x = 0; x < width; ++x)
        for (std::size_t j = 0; j < k; ++j)
          for (std::size_t c = 0; c < 4; ++c) sum[4 * x + c] += in[4 * (k * x + j) + c];
    }
    std::uint8_t* __restrict out = result.row(y);
    for (std::size_t i = 0; i < 4 * width; ++i)
      out[i] = static_cast<std::uint8_t>((sum[i] + half) / count);
  }
  return result;
}

// The whole reduction factor that `scale` is, when it is one and divides both sides.
std::size_t wholeReduction(const PixelBuffer& source, double scale) {
  if (scale >= 1.0) return 0;
  double k = std::round(1.0 / scale);
  if (k < 2 || k > 16 || std::fabs(k * scale - 1.0) > 1e-9) return 0;
  auto n = static_cast<std::size_t>(k);
  return source.width() % n == 0 && source.height() % n == 0 ? n : 0;
}

PixelBuffer packedCopy(const PixelBuffer& source) {
  PixelBuffer copy = PixelBuffer::uninitialized(source.width(), source.height());
  for (std::size_t y = 0; y < source.height(); ++y)
    std::copy_n(source.row(y), 4 * source.width(), copy.row(y));
  return copy;
}

PixelBuffer orient(const PixelBuffer& scaled, bool swap, bool mirrorX, bool mirrorY) {
  const std::size_t w = scaled.width(), h = scaled.height();
  PixelBuffer out = PixelBuffer::uninitialized(swap ? h : w, swap ? w : h);
  for (std::size_t y = 0; y < out.height(); ++y) {
    auto* dst = reinterpret_cast<std::uint8_t*>(out.row(y));
    for (std::size_t x = 0; x < out.width(); ++x) {
      std::size_t u = swap ? y : x, v = swap ? x : y;
      std::size_t sx = mirrorX ? w - 1 - u : u, sy = mirrorY ? h - 1 - v : v;
      std::copy_n(scaled.row(sy) + 4 * sx, 4, dst + 4 * x);
    }
  }
  return out;
}

}  // namespace

ImageContext::ImageContext(ImageContextOptions options) : options_(options) {}

std::optional<PixelBuffer> ImageContext::render(const Image& image) const {
  const PixelBuffer& source = *image.source();
  if (source.empty()) return std::nullopt;
  const std::size_t width = scaledSide(source.width(), image.scale());
  const std::size_t height = scaledSide(source.height(), image.scale());
  if (width == 0 || height == 0) return std::nullopt;
  try {
    PixelBuffer scaled;
    if (width == source.width() && height == source.height())
      scaled = packedCopy(source);
    else if (std::size_t k = wholeReduction(source, image.scale()))
      scaled = blockScale(source, k);
    else
      scaled = boxScale(source, width, height, image.scale());
    if (!image.swapsAxes() && !image.mirrorsX() && !image.mirrorsY()) return scaled;
    return orient(scaled, image.swapsAxes(), image.mirrorsX(), image.mirrorsY());
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  } catch (const std::invalid_argument&) {
    return std::nullopt;  // beyond the pixel buffer limits
  }
}

}  // namespace tamrel
