#include "platform/imaging/image_context.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define TAMREL_IMAGING_AVX2 1
#endif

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
  std::vector<double> exact;
  for (std::size_t i = 0; i < renderedSide; ++i) {
    double from = static_cast<double>(i) * step;
    double to = std::min(static_cast<double>(i + 1) * step, static_cast<double>(sourceSide));
    auto first = static_cast<std::size_t>(std::floor(from));
    auto last = std::min(static_cast<std::size_t>(std::ceil(to)), sourceSide);  // exclusive
    if (last <= first) last = std::min(first + 1, sourceSide);
    if (first >= sourceSide) first = sourceSide - 1, last = sourceSide;
    double covered = 0;
    exact.clear();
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

// A scaled row is made in two steps: the source rows it covers are reduced into one line
// (whole rows at a time, which the compiler vectorises), then that line's columns. Only the
// part of the line under the columns asked for is made, and only one line is held between the
// steps. Accumulates in `Acc` with weights of `Bits` bits: 16-bit sums and 8-bit weights while
// no rendered pixel covers more than 16 source pixels on a side (255 × 256 plus rounding fits
// 16 bits, and no weight can round below zero), 32-bit sums and 14-bit weights beyond that.
template <class Acc, int Bits>
void reduceRows(const PixelBuffer& source, const Taps& rows, std::size_t y, std::size_t from,
                std::size_t to, Acc* __restrict sum, std::uint8_t* __restrict line) {
  constexpr Acc half = Acc{1} << (Bits - 1);
  std::fill(sum + from, sum + to, half);
  const std::int32_t* w = rows.weights.data() + rows.offset[y];
  for (std::uint32_t k = 0; k < rows.count[y]; ++k) {
    const std::uint8_t* __restrict in = source.row(rows.first[y] + k);
    const Acc weight = static_cast<Acc>(w[k]);
    for (std::size_t b = from; b < to; ++b) sum[b] = static_cast<Acc>(sum[b] + weight * in[b]);
  }
  for (std::size_t b = from; b < to; ++b) line[b] = static_cast<std::uint8_t>(sum[b] >> Bits);
}

template <class Acc, int Bits>
void reduceColumns(const std::uint8_t* __restrict in, std::uint8_t* __restrict out,
                   std::size_t from, std::size_t to, const Taps& columns) {
  constexpr Acc half = Acc{1} << (Bits - 1);
  for (std::size_t x = from; x < to; ++x, out += 4) {
    const std::int32_t* w = columns.weights.data() + columns.offset[x];
    const std::uint8_t* p = in + 4 * columns.first[x];
    Acc c[4] = {half, half, half, half};
    for (std::uint32_t k = 0; k < columns.count[x]; ++k, p += 4) {
      const Acc weight = static_cast<Acc>(w[k]);
      for (int ch = 0; ch < 4; ++ch) c[ch] = static_cast<Acc>(c[ch] + weight * p[ch]);
    }
    for (int ch = 0; ch < 4; ++ch) out[ch] = static_cast<std::uint8_t>(c[ch] >> Bits);
  }
}

// Halves two source rows `a` and `b` into `width` pixels of `out`: each the rounded mean of a
// 2 × 2 block. Written so that it vectorises.
void halveRows(const std::uint8_t* __restrict a, const std::uint8_t* __restrict b,
               std::uint8_t* __restrict out, std::size_t width) {
  for (std::size_t x = 0; x < width; ++x)
    for (std::size_t c = 0; c < 4; ++c)
      out[4 * x + c] = static_cast<std::uint8_t>(
          (a[8 * x + c] + a[8 * x + 4 + c] + b[8 * x + c] + b[8 * x + 4 + c] + 2) >> 2);
}

#ifdef TAMREL_IMAGING_AVX2
// The same with 256-bit vectors, eight output pixels a step, where the processor has them: the
// frame path's commonest reduction, which reads the whole frame, so fewer instructions let its
// loads stream faster.
__attribute__((target("avx2"))) void halveRowsAVX2(const std::uint8_t* a, const std::uint8_t* b,
                                                   std::uint8_t* out, std::size_t width) {
  const __m256i two = _mm256_set1_epi16(2);
  // The packed halves come out as pixels 0 1 4 5 8 9 12 13 | 2 3 6 7 10 11 14 15 of the step's
  // pairs; this puts them in order.
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  std::size_t x = 0;
  for (; x + 8 <= width; x += 8) {
    const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + 8 * x));
    const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + 8 * x + 32));
    const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 8 * x));
    const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 8 * x + 32));
    // 16 source pixels of each row, widened to 16 bits four at a time, the two rows added.
    const __m256i s0 = _mm256_add_epi16(_mm256_cvtepu8_epi16(_mm256_castsi256_si128(a0)),
                                        _mm256_cvtepu8_epi16(_mm256_castsi256_si128(b0)));
    const __m256i s1 = _mm256_add_epi16(_mm256_cvtepu8_epi16(_mm256_extracti128_si256(a0, 1)),
                                        _mm256_cvtepu8_epi16(_mm256_extracti128_si256(b0, 1)));
    const __m256i s2 = _mm256_add_epi16(_mm256_cvtepu8_epi16(_mm256_castsi256_si128(a1)),
                                        _mm256_cvtepu8_epi16(_mm256_castsi256_si128(b1)));
    const __m256i s3 = _mm256_add_epi16(_mm256_cvtepu8_epi16(_mm256_extracti128_si256(a1, 1)),
                                        _mm256_cvtepu8_epi16(_mm256_extracti128_si256(b1, 1)));
    // Each 64-bit lane holds one pixel's four channel sums: add neighbouring pixels.
    __m256i t0 = _mm256_add_epi16(_mm256_unpacklo_epi64(s0, s1), _mm256_unpackhi_epi64(s0, s1));
    __m256i t1 = _mm256_add_epi16(_mm256_unpacklo_epi64(s2, s3), _mm256_unpackhi_epi64(s2, s3));
    t0 = _mm256_srli_epi16(_mm256_add_epi16(t0, two), 2);
    t1 = _mm256_srli_epi16(_mm256_add_epi16(t1, two), 2);
    const __m256i packed = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(t0, t1), order);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * x), packed);
  }
  halveRows(a + 8 * x, b + 8 * x, out + 4 * x, width - x);
}

bool hasAVX2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

// A reduction by a whole factor k on both axes that covers the source exactly: each rendered
// pixel is the rounded mean of a k × k block. Gives what the separable filter gives, minus its
// intermediate rounding. Makes columns [from, to) of scaled row `y`.
void blockRow(const PixelBuffer& source, std::size_t k, std::size_t y, std::size_t from,
              std::size_t to, std::uint32_t* __restrict sum, std::uint8_t* __restrict out) {
  if (k == 2) {
    const std::uint8_t* a = source.row(2 * y) + 8 * from;
    const std::uint8_t* b = source.row(2 * y + 1) + 8 * from;
#ifdef TAMREL_IMAGING_AVX2
    if (hasAVX2()) return halveRowsAVX2(a, b, out, to - from);
#endif
    return halveRows(a, b, out, to - from);
  }
  const std::uint32_t count = static_cast<std::uint32_t>(k * k), half = count / 2;
  const std::size_t width = to - from;
  std::fill_n(sum, 4 * width, 0u);
  for (std::size_t r = 0; r < k; ++r) {
    const std::uint8_t* __restrict in = source.row(k * y + r) + 4 * k * from;
    for (std::size_t x = 0; x < width; ++x)
      for (std::size_t j = 0; j < k; ++j)
        for (std::size_t c = 0; c < 4; ++c) sum[4 * x + c] += in[4 * (k * x + j) + c];
  }
  for (std::size_t i = 0; i < 4 * width; ++i)
    out[i] = static_cast<std::uint8_t>((sum[i] + half) / count);
}

// The whole reduction factor that `scale` is, when it is one and divides both sides.
std::size_t wholeReduction(const PixelBuffer& source, double scale) {
  if (scale >= 1.0) return 0;
  double k = std::round(1.0 / scale);
  if (k < 2 || k > 16 || std::fabs(k * scale - 1.0) > 1e-9) return 0;
  auto n = static_cast<std::size_t>(k);
  return source.width() % n == 0 && source.height() % n == 0 ? n : 0;
}

// Rows of output rendered per pass when the axes are swapped: each pass reads a strip of that
// many scaled columns down the whole source, so wider strips cross fewer pages per row read.
constexpr std::size_t swappedStrip = 128;
// How many scaled rows ahead a strip's source bytes are fetched.
constexpr std::size_t prefetchAhead = 4;

}  // namespace

// How an image is rendered: the scaling filter and its scratch space, and the orientation.
struct ImageRows::Plan {
  enum class Filter { copy, block, box8, box14 };

  std::shared_ptr<const PixelBuffer> source;
  Filter filter = Filter::copy;
  std::size_t reduction = 0;                  // k of the block filter
  std::size_t scaledWidth = 0, scaledHeight = 0;  // before orientation
  bool swap = false, mirrorX = false, mirrorY = false;
  Taps rows, columns;                         // of the box filter
  std::vector<std::uint16_t> sums8;           // row sums of the box filter, per source byte
  std::vector<std::int32_t> sums14;
  std::vector<std::uint32_t> blockSums;       // per scaled byte, for block reductions beyond 2
  std::vector<std::uint8_t> line;             // source rows reduced, per source byte
  std::vector<std::uint8_t> strip;            // columns of one scaled row, when swapping
  std::vector<std::uint8_t> tile;             // a strip of rendered rows, when swapping
  std::size_t stripFirst = 0, stripRows = 0;  // the rows `tile` holds

  // The source bytes that columns [from, to) of scaled row `y` are made from: `rows` rows from
  // `first`, bytes [begin, end) of each.
  struct Reads {
    std::size_t first, rows, begin, end;
  };
  Reads readsOf(std::size_t y, std::size_t from, std::size_t to) const {
    switch (filter) {
      case Filter::copy:
        return {y, 1, 4 * from, 4 * to};
      case Filter::block:
        return {reduction * y, reduction, 4 * reduction * from, 4 * reduction * to};
      default:
        return {rows.first[y], rows.count[y], 4 * columns.first[from],
                4 * (columns.first[to - 1] + columns.count[to - 1])};
    }
  }

  // Asks the processor to fetch the source bytes of a scaled row's columns ahead of use: a
  // strip reads short pieces of many rows, which the processor does not fetch ahead by itself.
  void prefetch(std::size_t y, std::size_t from, std::size_t to) const {
    const Reads r = readsOf(y, from, to);
    for (std::size_t row = r.first; row < r.first + r.rows; ++row) {
      const std::uint8_t* bytes = source->row(row);
      for (std::size_t b = r.begin; b < r.end; b += 64) __builtin_prefetch(bytes + b);
      __builtin_prefetch(bytes + r.end - 1);
    }
  }

  // Columns [from, to) of scaled row `y` (before orientation), packed into `out`.
  void scaledRow(std::size_t y, std::size_t from, std::size_t to, std::uint8_t* out) {
    const PixelBuffer& s = *source;
    switch (filter) {
      case Filter::copy:
        std::copy_n(s.row(y) + 4 * from, 4 * (to - from), out);
        return;
      case Filter::block:
        blockRow(s, reduction, y, from, to, blockSums.data(), out);
        return;
      case Filter::box8:
      case Filter::box14: {
        // Only the source bytes under the columns asked for.
        const Reads r = readsOf(y, from, to);
        if (filter == Filter::box8) {
          reduceRows<std::uint16_t, 8>(s, rows, y, r.begin, r.end, sums8.data(), line.data());
          reduceColumns<std::uint16_t, 8>(line.data(), out, from, to, columns);
        } else {
          reduceRows<std::int32_t, 14>(s, rows, y, r.begin, r.end, sums14.data(), line.data());
          reduceColumns<std::int32_t, 14>(line.data(), out, from, to, columns);
        }
        return;
      }
    }
  }
};

ImageRows::ImageRows(std::unique_ptr<Plan> plan, std::size_t width, std::size_t height)
    : plan_(std::move(plan)), width_(width), height_(height) {}
ImageRows::ImageRows(ImageRows&&) noexcept = default;
ImageRows& ImageRows::operator=(ImageRows&&) noexcept = default;
ImageRows::~ImageRows() = default;

std::size_t ImageRows::render(std::uint8_t* out, std::size_t bytesPerRow, std::size_t count) {
  Plan& p = *plan_;
  count = std::min(count, height_ - next_);
  if (!p.swap) {
    // A rendered row is a scaled row, taken from the bottom up when mirrored top to bottom and
    // reversed when mirrored left to right.
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t y = next_ + i;
      std::uint8_t* row = out + i * bytesPerRow;
      p.scaledRow(p.mirrorY ? p.scaledHeight - 1 - y : y, 0, p.scaledWidth, row);
      if (p.mirrorX) {
        for (std::size_t a = 0, b = width_ - 1; a < b; ++a, --b)
          std::swap_ranges(row + 4 * a, row + 4 * a + 4, row + 4 * b);
      }
    }
    next_ += count;
    return count;
  }
  // Swapped axes: rows are made a whole strip at a time, straight into `out` when it takes a
  // whole strip, else into the strip buffer, from which they are handed out.
  for (std::size_t done = 0; done < count;) {
    const std::size_t row = next_ + done;
    if (row >= p.stripFirst && row < p.stripFirst + p.stripRows) {
      const std::size_t n = std::min(count - done, p.stripFirst + p.stripRows - row);
      for (std::size_t i = 0; i < n; ++i)
        std::copy_n(p.tile.data() + (row - p.stripFirst + i) * 4 * width_, 4 * width_,
                    out + (done + i) * bytesPerRow);
      done += n;
      continue;
    }
    const std::size_t n = std::min(swappedStrip, height_ - row);
    if (count - done >= n) {
      renderStrip(row, n, out + done * bytesPerRow, bytesPerRow);
      done += n;
    } else {
      if (p.tile.empty()) p.tile.resize(swappedStrip * 4 * width_);
      renderStrip(row, n, p.tile.data(), 4 * width_);
      p.stripFirst = row;
      p.stripRows = n;
    }
  }
  next_ += count;
  return count;
}

void ImageRows::renderStrip(std::size_t first, std::size_t n, std::uint8_t* out,
                            std::size_t bytesPerRow) {
  // Rendered row y is scaled column y (counted from the right when mirrored left to right),
  // and rendered column x is scaled row x (from the bottom when mirrored top to bottom).
  Plan& p = *plan_;
  const std::size_t from = p.mirrorX ? p.scaledWidth - first - n : first;
  for (std::size_t y = 0; y < p.scaledHeight; ++y) {
    if (y + prefetchAhead < p.scaledHeight) p.prefetch(y + prefetchAhead, from, from + n);
    p.scaledRow(y, from, from + n, p.strip.data());
    const std::size_t x = p.mirrorY ? p.scaledHeight - 1 - y : y;
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t row = p.mirrorX ? n - 1 - i : i;
      std::copy_n(p.strip.data() + 4 * i, 4, out + row * bytesPerRow + 4 * x);
    }
  }
}

ImageContext::ImageContext(ImageContextOptions options) : options_(options) {}

std::optional<ImageRows> ImageContext::rows(const Image& image) const {
  const PixelBuffer& source = *image.source();
  if (source.empty()) return std::nullopt;
  const std::size_t width = scaledSide(source.width(), image.scale());
  const std::size_t height = scaledSide(source.height(), image.scale());
  if (width == 0 || height == 0 || width > PixelBuffer::maximumSide ||
      height > PixelBuffer::maximumSide)
    return std::nullopt;
  try {
    auto plan = std::make_unique<ImageRows::Plan>();
    using Filter = ImageRows::Plan::Filter;
    plan->source = image.source();
    plan->scaledWidth = width;
    plan->scaledHeight = height;
    plan->swap = image.swapsAxes();
    plan->mirrorX = image.mirrorsX();
    plan->mirrorY = image.mirrorsY();
    if (width == source.width() && height == source.height()) {
      plan->filter = Filter::copy;
    } else if (std::size_t k = wholeReduction(source, image.scale())) {
      plan->filter = Filter::block;
      plan->reduction = k;
      if (k > 2) plan->blockSums.resize(4 * width);
    } else {
      // A rendered pixel spans 1 / scale source pixels and touches at most one more.
      const bool narrow = 1.0 / image.scale() <= 15.0;
      const int bits = narrow ? 8 : 14;
      plan->filter = narrow ? Filter::box8 : Filter::box14;
      plan->rows = boxTaps(source.height(), height, image.scale(), bits);
      plan->columns = boxTaps(source.width(), width, image.scale(), bits);
      if (narrow)
        plan->sums8.resize(4 * source.width());
      else
        plan->sums14.resize(4 * source.width());
      plan->line.resize(4 * source.width());
    }
    if (plan->swap) plan->strip.resize(4 * swappedStrip);
    const bool swap = plan->swap;
    return ImageRows(std::move(plan), swap ? height : width, swap ? width : height);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

std::optional<PixelBuffer> ImageContext::render(const Image& image) const {
  std::optional<ImageRows> rows = this->rows(image);
  if (!rows) return std::nullopt;
  try {
    PixelBuffer bitmap = PixelBuffer::uninitialized(rows->width(), rows->height());
    rows->render(bitmap.data(), bitmap.bytesPerRow(), bitmap.height());
    return bitmap;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

}  // namespace tamrel
