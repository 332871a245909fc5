#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include "platform/imaging/image.hpp"
#include "platform/imaging/image_context.hpp"
#include "platform/imaging/jpeg.hpp"
#include "platform/imaging/pixel_buffer.hpp"
#include "tests/memory_mapping.hpp"

namespace tamrel {
namespace {

// A picture whose pixels are told apart by their blue value: the letters of the rows given.
std::shared_ptr<const PixelBuffer> lettered(const std::vector<std::string>& rows) {
  auto buffer = std::make_shared<PixelBuffer>(rows[0].size(), rows.size());
  for (std::size_t y = 0; y < rows.size(); ++y)
    for (std::size_t x = 0; x < rows[y].size(); ++x)
      buffer->setPixel(x, y, {static_cast<std::uint8_t>(rows[y][x]), 0, 0, 255});
  return buffer;
}

std::vector<std::string> letters(const PixelBuffer& buffer) {
  std::vector<std::string> rows(buffer.height());
  for (std::size_t y = 0; y < buffer.height(); ++y)
    for (std::size_t x = 0; x < buffer.width(); ++x)
      rows[y] += static_cast<char>(buffer.pixel(x, y).b);
  return rows;
}

struct OrientationCase {
  ImageOrientation orientation;
  std::vector<std::string> expected;
};

// The stored picture   abc   shown upright under each orientation.
//                      def
TEST(ImageTest, EachOrientationTurnsAndMirrorsAsNumbered) {
  const std::vector<OrientationCase> cases = {
      {ImageOrientation::up, {"abc", "def"}},
      {ImageOrientation::upMirrored, {"cba", "fed"}},
      {ImageOrientation::down, {"fed", "cba"}},
      {ImageOrientation::downMirrored, {"def", "abc"}},
      {ImageOrientation::leftMirrored, {"ad", "be", "cf"}},
      {ImageOrientation::right, {"da", "eb", "fc"}},
      {ImageOrientation::rightMirrored, {"fc", "eb", "da"}},
      {ImageOrientation::left, {"cf", "be", "ad"}},
  };
  ImageContext context;
  Image stored(lettered({"abc", "def"}));
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.orientation));
    Image image = stored.oriented(c.orientation);
    EXPECT_EQ(image.extent().width, static_cast<double>(c.expected[0].size()));
    EXPECT_EQ(image.extent().height, static_cast<double>(c.expected.size()));
    std::optional<PixelBuffer> rendered = context.render(image);
    ASSERT_TRUE(rendered);
    EXPECT_EQ(letters(*rendered), c.expected);
  }
}

TEST(ImageTest, OrientationsComposeAsIfAppliedOneAfterTheOther) {
  ImageContext context;
  Image stored(lettered({"abcd", "efgh", "ijkl"}));
  for (std::uint32_t first = 1; first <= 8; ++first) {
    for (std::uint32_t second = 1; second <= 8; ++second) {
      SCOPED_TRACE(std::to_string(first) + " then " + std::to_string(second));
      auto once = context.render(stored.oriented(*imageOrientation(first)));
      ASSERT_TRUE(once);
      auto stepwise = context.render(
          Image(std::make_shared<const PixelBuffer>(*once)).oriented(*imageOrientation(second)));
      auto composed = context.render(
          stored.oriented(*imageOrientation(first)).oriented(*imageOrientation(second)));
      ASSERT_TRUE(stepwise && composed);
      EXPECT_EQ(letters(*composed), letters(*stepwise));
    }
  }
}

TEST(ImageTest, OnlyOneToEightAreOrientations) {
  EXPECT_FALSE(imageOrientation(0));
  EXPECT_EQ(imageOrientation(1), ImageOrientation::up);
  EXPECT_EQ(imageOrientation(8), ImageOrientation::left);
  EXPECT_FALSE(imageOrientation(9));
  EXPECT_FALSE(imageOrientation(std::numeric_limits<std::uint32_t>::max()));
}

// The box filter weighs each source pixel by the part of it that a rendered pixel covers.
TEST(ImageContextTest, ScalingAveragesTheCoveredArea) {
  ImageContext context;
  auto row = std::make_shared<PixelBuffer>(3, 1);
  row->setPixel(0, 0, {0, 0, 0, 255});
  row->setPixel(1, 0, {90, 0, 0, 255});
  row->setPixel(2, 0, {180, 0, 0, 255});
  // 3 pixels to 2: [0, 1.5) holds 1 × 0 + 0.5 × 90, [1.5, 3) holds 0.5 × 90 + 1 × 180.
  auto two = context.render(Image(row).scaled(2.0 / 3.0));
  ASSERT_TRUE(two);
  ASSERT_EQ(two->width(), 2u);
  ASSERT_EQ(two->height(), 1u);
  EXPECT_EQ(two->pixel(0, 0).b, 30);
  EXPECT_EQ(two->pixel(1, 0).b, 150);

  // 2:1 averages 2 × 2 blocks exactly.
  auto block = std::make_shared<PixelBuffer>(4, 2);
  block->setPixel(0, 0, {10, 20, 30, 255});
  block->setPixel(1, 0, {30, 40, 50, 255});
  block->setPixel(0, 1, {50, 60, 70, 255});
  block->setPixel(1, 1, {72, 80, 90, 255});
  auto half = context.render(Image(block).scaled(0.5));
  ASSERT_TRUE(half);
  ASSERT_EQ(half->width(), 2u);
  ASSERT_EQ(half->height(), 1u);
  EXPECT_EQ(half->pixel(0, 0), (BGRA{41, 50, 60, 255}));  // 40.5 rounds up
  EXPECT_EQ(half->pixel(1, 0), (BGRA{0, 0, 0, 255}));

  // 3:1 averages 3 × 3 blocks.
  auto nine = std::make_shared<PixelBuffer>(6, 3);
  for (std::size_t y = 0; y < 3; ++y)
    for (std::size_t x = 0; x < 3; ++x) {
      nine->setPixel(x, y, {static_cast<std::uint8_t>(10 * (3 * y + x)), 0, 0, 255});
      nine->setPixel(x + 3, y, {200, 0, 0, 255});
    }
  nine->setPixel(5, 2, {205, 0, 0, 255});
  auto third = context.render(Image(nine).scaled(1.0 / 3.0));
  ASSERT_TRUE(third);
  ASSERT_EQ(third->width(), 2u);
  ASSERT_EQ(third->height(), 1u);
  EXPECT_EQ(third->pixel(0, 0).b, 40);
  EXPECT_EQ(third->pixel(1, 0).b, 201);  // 200.56

  // Reductions beyond 15:1 accumulate in 32 bits: 40 pixels to 2 at 1/20.
  auto long_ = std::make_shared<PixelBuffer>(40, 1);
  for (std::size_t x = 0; x < 40; ++x)
    long_->setPixel(x, 0, {static_cast<std::uint8_t>(6 * x), 255, 0, 255});
  auto twentieth = context.render(Image(long_).scaled(1.0 / 20.0));
  ASSERT_TRUE(twentieth);
  ASSERT_EQ(twentieth->width(), 2u);
  EXPECT_EQ(twentieth->pixel(0, 0), (BGRA{57, 255, 0, 255}));   // mean of 0, 6, ..., 114
  EXPECT_EQ(twentieth->pixel(1, 0), (BGRA{177, 255, 0, 255}));  // mean of 120, ..., 234
}

// The area mean of the source under rendered pixel (x, y), in doubles: what a box filter
// computes before any rounding.
double areaMean(const PixelBuffer& source, double scale, std::size_t x, std::size_t y, int ch) {
  const double step = 1.0 / scale;
  const double x0 = x * step, x1 = std::min((x + 1) * step, double(source.width()));
  const double y0 = y * step, y1 = std::min((y + 1) * step, double(source.height()));
  double sum = 0, area = 0;
  for (auto sy = std::size_t(y0); double(sy) < y1; ++sy)
    for (auto sx = std::size_t(x0); double(sx) < x1; ++sx) {
      double w = (std::min(x1, sx + 1.0) - std::max(x0, double(sx))) *
                 (std::min(y1, sy + 1.0) - std::max(y0, double(sy)));
      BGRA p = source.pixel(sx, sy);
      sum += w * (ch == 0 ? p.b : ch == 1 ? p.g : p.r);
      area += w;
    }
  return sum / area;
}

TEST(ImageContextTest, UnevenReductionsAverageBothAxes) {
  // Every row and column differs, so a row or column read twice or left out shows.
  auto source = std::make_shared<PixelBuffer>(137, 101);
  for (std::size_t y = 0; y < 101; ++y)
    for (std::size_t x = 0; x < 137; ++x)
      source->setPixel(x, y,
                       {static_cast<std::uint8_t>((x * 7 + y * 13) % 256),
                        static_cast<std::uint8_t>((y * 29) % 256),
                        static_cast<std::uint8_t>((x * 31) % 256), 255});
  ImageContext context;
  for (double scale : {0.7, 0.4, 1.0 / 2.5, 0.05}) {
    SCOPED_TRACE(scale);
    auto rendered = context.render(Image(source).scaled(scale));
    ASSERT_TRUE(rendered);
    for (std::size_t y = 0; y < rendered->height(); ++y)
      for (std::size_t x = 0; x < rendered->width(); ++x) {
        BGRA p = rendered->pixel(x, y);
        const int got[3] = {p.b, p.g, p.r};
        for (int ch = 0; ch < 3; ++ch)
          // Two rounded passes and fixed-point weights: within 1.5 of the exact mean.
          ASSERT_NEAR(got[ch], areaMean(*source, scale, x, y, ch), 1.5)
              << "at " << x << "," << y << " channel " << ch;
      }
  }
}

TEST(ImageContextTest, ExtentRoundsOutwardsAndPaddedRowsAreRead) {
  ImageContext context;
  // 1366 × 1024 scaled to 960 on the longer side: 719.6… rows render as 720.
  auto screen = std::make_shared<PixelBuffer>(1366, 1024);
  auto shrunk = context.render(Image(screen).scaled(960.0 / 1366.0));
  ASSERT_TRUE(shrunk);
  EXPECT_EQ(shrunk->width(), 960u);
  EXPECT_EQ(shrunk->height(), 720u);

  // A buffer whose rows carry padding renders to a packed copy of its pixels.
  auto padded = std::make_shared<PixelBuffer>(3, 2, 64);
  padded->setPixel(2, 1, {1, 2, 3, 255});
  auto copy = context.render(Image(padded));
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->bytesPerRow(), 12u);
  EXPECT_EQ(copy->pixel(2, 1), (BGRA{1, 2, 3, 255}));
}

// Pixels that differ from their neighbours in every channel, so a pixel taken from the wrong
// place shows.
std::shared_ptr<const PixelBuffer> speckled(std::size_t width, std::size_t height,
                                           std::size_t bytesPerRow = 0) {
  auto buffer = std::make_shared<PixelBuffer>(width, height, bytesPerRow);
  std::mt19937 random(3);
  for (std::size_t y = 0; y < height; ++y)
    for (std::size_t x = 0; x < width; ++x)
      buffer->setPixel(x, y,
                       {static_cast<std::uint8_t>(random()), static_cast<std::uint8_t>(random()),
                        static_cast<std::uint8_t>(random()), 255});
  return buffer;
}

bool samePixels(const PixelBuffer& a, const PixelBuffer& b) {
  if (a.width() != b.width() || a.height() != b.height()) return false;
  for (std::size_t y = 0; y < a.height(); ++y)
    if (std::memcmp(a.row(y), b.row(y), 4 * a.width()) != 0) return false;
  return true;
}

// `scaled` turned as an image's mapping says, written out pixel by pixel: rendered (x, y) comes
// from (u, v) = (y, x) when the axes swap, else (x, y), each mirrored within the scaled size.
PixelBuffer turnedByHand(const PixelBuffer& scaled, const Image& image) {
  const bool swap = image.swapsAxes();
  const std::size_t w = scaled.width(), h = scaled.height();
  PixelBuffer out(swap ? h : w, swap ? w : h);
  for (std::size_t y = 0; y < out.height(); ++y)
    for (std::size_t x = 0; x < out.width(); ++x) {
      const std::size_t u = swap ? y : x, v = swap ? x : y;
      out.setPixel(x, y, scaled.pixel(image.mirrorsX() ? w - 1 - u : u,
                                      image.mirrorsY() ? h - 1 - v : v));
    }
  return out;
}

// Rendering scales the stored picture first and turns the result; rows asked for a few at a time
// (into rows with padding) come out as the whole render does, whatever the band and filter.
TEST(ImageContextTest, RowsInBandsMatchTheScaledPictureTurnedForEveryOrientationAndFilter) {
  // 390 × 66: halves and thirds divide both sides (the block filter); 0.37 and 0.04 take the
  // separable filter with 8-bit and 14-bit weights; 1 copies. Turned, the 130 to 390 rows at 1/3
  // to 1 span more than one strip of rows made at once, the last one partial.
  auto source = speckled(390, 66);
  ImageContext context;
  for (double scale : {1.0, 0.5, 1.0 / 3.0, 0.37, 0.04}) {
    auto scaled = context.render(Image(source).scaled(scale));
    ASSERT_TRUE(scaled);
    for (std::uint32_t o = 1; o <= 8; ++o) {
      SCOPED_TRACE("scale " + std::to_string(scale) + ", orientation " + std::to_string(o));
      const Image image = Image(source).oriented(*imageOrientation(o)).scaled(scale);
      const PixelBuffer expected = turnedByHand(*scaled, image);
      auto whole = context.render(image);
      ASSERT_TRUE(whole);
      EXPECT_TRUE(samePixels(*whole, expected));
      for (std::size_t band : {1, 7, 16, 1000}) {
        SCOPED_TRACE("bands of " + std::to_string(band));
        auto rows = context.rows(image);
        ASSERT_TRUE(rows);
        ASSERT_EQ(rows->width(), expected.width());
        ASSERT_EQ(rows->height(), expected.height());
        PixelBuffer banded(rows->width(), rows->height(), 4 * rows->width() + 12);
        std::size_t done = 0;
        while (rows->remaining() > 0) {
          const std::size_t before = rows->remaining();
          const std::size_t n = rows->render(banded.row(done), banded.bytesPerRow(), band);
          ASSERT_EQ(n, std::min(band, before));
          done += n;
        }
        EXPECT_EQ(done, expected.height());
        EXPECT_EQ(rows->render(banded.data(), banded.bytesPerRow(), 5), 0u);
        EXPECT_TRUE(samePixels(banded, expected));
      }
    }
  }
  // Beyond the pixel buffer limits nothing renders.
  EXPECT_FALSE(context.rows(Image(source).scaled(1000.0)));
  EXPECT_TRUE(context.rows(Image(source).scaled(65536.0 / 390.0)));
}

TEST(PixelBufferTest, SharedBuffersLiveInAMemoryFileAndCopiesKeepTheirKind) {
  PixelBuffer shared(300, 200, 0, PixelStorage::shared);
  EXPECT_EQ(shared.storage(), PixelStorage::shared);
  EXPECT_EQ(shared.pixel(299, 199), (BGRA{0, 0, 0, 255}));
  EXPECT_NE(testing::mappingLine(shared.row(199)).find("memfd:pixel-buffer"), std::string::npos)
      << testing::mappingLine(shared.row(199));
  PixelBuffer heap(300, 200);
  EXPECT_EQ(heap.storage(), PixelStorage::heap);
  EXPECT_EQ(testing::mappingLine(heap.data()).find("memfd:"), std::string::npos);

  shared.setPixel(7, 9, {1, 2, 3, 255});
  PixelBuffer copy = shared;
  EXPECT_EQ(copy.storage(), PixelStorage::shared);
  EXPECT_NE(copy.data(), shared.data());
  EXPECT_TRUE(samePixels(copy, shared));
  PixelBuffer heapCopy = heap;
  EXPECT_EQ(heapCopy.storage(), PixelStorage::heap);

  PixelBuffer moved = std::move(shared);
  EXPECT_EQ(moved.pixel(7, 9), (BGRA{1, 2, 3, 255}));
  EXPECT_TRUE(shared.empty());
  EXPECT_EQ(shared.storage(), PixelStorage::heap);
  EXPECT_EQ(PixelBuffer::uninitialized(4, 4, PixelStorage::shared).storage(),
            PixelStorage::shared);
}

TEST(JPEGTest, QualityMapsOntoTheLibraryScale) {
  const std::vector<std::pair<double, int>> cases = {{0.45, 45}, {0.0, 1},         {1.0, 100},
                                                     {0.004, 1}, {0.996, 100},     {2.0, 100},
                                                     {-1.0, 1},  {std::nan(""), 1}};
  for (auto [quality, expected] : cases) EXPECT_EQ(jpegQuality(quality), expected) << quality;
}

TEST(JPEGTest, EncodesAndDecodesAPicture) {
  PixelBuffer picture(64, 48, 300);               // padded rows
  picture.fill(0, 0, 32, 48, {0, 0, 255, 255});   // red left half
  picture.fill(32, 0, 64, 48, {255, 0, 0, 255});  // blue right half
  JPEGEncoder encoder;
  auto jpeg = encoder.encode(picture, 0.45);
  ASSERT_TRUE(jpeg);
  ASSERT_GT(jpeg->size(), 2u);
  EXPECT_EQ((*jpeg)[0], 0xFF);
  EXPECT_EQ((*jpeg)[1], 0xD8);
  auto info = readJPEGInfo(*jpeg);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->width, 64u);
  EXPECT_EQ(info->height, 48u);
  auto decoded = decodeJPEG(*jpeg);
  ASSERT_TRUE(decoded);
  BGRA left = decoded->pixel(8, 24), right = decoded->pixel(56, 24);
  EXPECT_GT(left.r, 220);
  EXPECT_LT(left.b, 40);
  EXPECT_GT(right.b, 220);
  EXPECT_LT(right.r, 40);

  // Higher quality costs more bytes.
  auto better = encoder.encode(picture, 0.95);
  ASSERT_TRUE(better);
  EXPECT_GT(better->size(), jpeg->size());
}

TEST(JPEGTest, RefusesWhatIsNotAWholeJPEG) {
  PixelBuffer picture(32, 32);
  JPEGEncoder encoder;
  auto jpeg = encoder.encode(picture, 0.45);
  ASSERT_TRUE(jpeg);
  std::vector<std::uint8_t> cut(jpeg->begin(), jpeg->begin() + jpeg->size() / 2);
  std::vector<std::uint8_t> garbage = {'n', 'o', 't', ' ', 'j', 'p', 'e', 'g'};
  EXPECT_FALSE(decodeJPEG(cut));
  EXPECT_FALSE(decodeJPEG(garbage));
  EXPECT_FALSE(readJPEGInfo(garbage));
  EXPECT_FALSE(decodeJPEG(std::vector<std::uint8_t>{}));
  // Too large a picture is refused from its header, before any pixel memory is taken.
  EXPECT_FALSE(decodeJPEG(*jpeg, 31));
  EXPECT_TRUE(decodeJPEG(*jpeg, 32));
}

// The JPEG of libjpeg-turbo's one-call compressor, with the settings our header documents (its
// defaults: the fast DCT below quality 96, the accurate one from 96).
std::vector<std::uint8_t> oneCallJPEG(const PixelBuffer& picture, int quality) {
  tjhandle handle = tjInitCompress();
  unsigned char* bytes = nullptr;
  unsigned long size = 0;
  const int status = tjCompress2(handle, picture.data(), static_cast<int>(picture.width()),
                                 static_cast<int>(picture.bytesPerRow()),
                                 static_cast<int>(picture.height()), TJPF_BGRA, &bytes, &size,
                                 TJSAMP_420, quality, 0);
  std::vector<std::uint8_t> jpeg;
  if (status == 0) jpeg.assign(bytes, bytes + size);
  tjFree(bytes);
  tjDestroy(handle);
  return jpeg;
}

// Rows of `picture`, a band at a time, for the row-by-row encoder.
JPEGEncoder::RowWriter rowsOf(const PixelBuffer& picture, std::size_t* written = nullptr) {
  return [&picture, written, next = std::size_t{0}](std::uint8_t* rows, std::size_t bytesPerRow,
                                                     std::size_t count) mutable {
    for (std::size_t i = 0; i < count; ++i, ++next)
      std::memcpy(rows + i * bytesPerRow, picture.row(next), 4 * picture.width());
    if (written) *written = next;
  };
}

// Both ways of encoding write the library's own bytes: with padded rows, a size that is no
// whole number of blocks, a JPEG far larger than the first piece of output (so the output grows
// several times), and qualities on both sides of the DCT switch.
TEST(JPEGTest, BothWaysWriteTheBytesOfTheLibrarysOneCallCompressor) {
  auto picture = speckled(1001, 697, 4 * 1001 + 36);
  JPEGEncoder encoder;
  for (double quality : {0.45, 0.2, 0.96}) {
    SCOPED_TRACE(quality);
    const std::vector<std::uint8_t> expected = oneCallJPEG(*picture, jpegQuality(quality));
    ASSERT_GT(expected.size(), 2u * 64 * 1024);
    EXPECT_EQ(encoder.encode(*picture, quality), expected);
    EXPECT_EQ(encoder.encode(1001, 697, rowsOf(*picture), quality), expected);
  }
  auto small = speckled(16, 16);
  EXPECT_EQ(encoder.encode(*small, 0.45), oneCallJPEG(*small, 45));
}

TEST(JPEGTest, RowEncodingStopsAtItsByteLimitAndAWritersFailureLeavesTheEncoderUsable) {
  auto picture = speckled(320, 240);
  JPEGEncoder encoder;
  auto full = encoder.encode(320, 240, rowsOf(*picture), 0.45);
  ASSERT_TRUE(full);
  // Exactly the limit is written; a byte less is refused, and a small limit stops early.
  EXPECT_EQ(encoder.encode(320, 240, rowsOf(*picture), 0.45, full->size()), full);
  EXPECT_FALSE(encoder.encode(320, 240, rowsOf(*picture), 0.45, full->size() - 1));
  std::size_t written = 0;
  EXPECT_FALSE(encoder.encode(320, 240, rowsOf(*picture, &written), 0.45, 2000));
  EXPECT_LT(written, 240u);

  // The writer's exception reaches the caller; the next picture encodes as before.
  int bands = 0;
  EXPECT_THROW(encoder.encode(320, 240,
                              [&bands](std::uint8_t*, std::size_t, std::size_t) {
                                if (++bands == 3) throw std::runtime_error("capture lost");
                              },
                              0.45),
               std::runtime_error);
  EXPECT_EQ(encoder.encode(320, 240, rowsOf(*picture), 0.45), full);
  EXPECT_EQ(encoder.encode(*picture, 0.45), full);
  EXPECT_FALSE(encoder.encode(0, 240, rowsOf(*picture), 0.45));
}

}  // namespace
}  // namespace tamrel
