#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/value.hpp>

#include "extensions/broadcast/frame_encoding.hpp"
#include "platform/imaging/jpeg.hpp"
#include "testing/test_card/test_card.hpp"

namespace tamrel {
namespace {

using Corner = TestCardCorner;

// Where a picture's corners and its first and last bar are expected after rendering: which
// marker shows in each corner, and which bar is met first when crossing the middle of the
// picture along the bars' axis (left to right, or top to bottom when the bars lie across).
struct RenderCase {
  std::string name;
  std::size_t width, height;
  std::optional<boost::json::value> attachment;
  std::size_t renderedWidth, renderedHeight;
  Corner topLeft, topRight, bottomLeft, bottomRight;
  bool barsAcross;  // the bars run left to right (the picture was turned a quarter)
  std::size_t firstBar;
};

std::vector<RenderCase> renderCases() {
  using C = Corner;
  return {
      {"landscape shrinks to 960", 1920, 1080, std::nullopt, 960, 540, C::topLeft, C::topRight,
       C::bottomLeft, C::bottomRight, false, 0},
      {"small frame unscaled", 640, 480, std::nullopt, 640, 480, C::topLeft, C::topRight,
       C::bottomLeft, C::bottomRight, false, 0},
      {"portrait shrinks to 960", 1080, 1920, std::nullopt, 540, 960, C::topLeft, C::topRight,
       C::bottomLeft, C::bottomRight, false, 0},
      {"orientation 6 turns a quarter clockwise before scaling", 1920, 1080, boost::json::value(6),
       540, 960, C::bottomLeft, C::topLeft, C::bottomRight, C::topRight, true, 0},
      {"orientation 3 turns half way", 1920, 1080, boost::json::value(3), 960, 540, C::bottomRight,
       C::bottomLeft, C::topRight, C::topLeft, false, 7},
      {"orientation 8 turns a quarter counter-clockwise", 640, 480, boost::json::value(8), 480, 640,
       C::topRight, C::bottomRight, C::topLeft, C::bottomLeft, true, 7},
      {"orientation 2 mirrors", 640, 480, boost::json::value(2), 640, 480, C::topRight, C::topLeft,
       C::bottomRight, C::bottomLeft, false, 7},
      {"orientation 6 as a fractional number", 1920, 1080, boost::json::value(6.0), 540, 960,
       C::bottomLeft, C::topLeft, C::bottomRight, C::topRight, true, 0},
      {"orientation's low 32 bits count", 1920, 1080,
       boost::json::value(std::int64_t{4'294'967'296} + 6), 540, 960, C::bottomLeft, C::topLeft,
       C::bottomRight, C::topRight, true, 0},
      {"orientation 0 leaves it", 1920, 1080, boost::json::value(0), 960, 540, C::topLeft,
       C::topRight, C::bottomLeft, C::bottomRight, false, 0},
      {"orientation 9 leaves it", 1920, 1080, boost::json::value(9), 960, 540, C::topLeft,
       C::topRight, C::bottomLeft, C::bottomRight, false, 0},
      {"negative orientation leaves it", 640, 480, boost::json::value(-2), 640, 480, C::topLeft,
       C::topRight, C::bottomLeft, C::bottomRight, false, 0},
      {"text orientation leaves it", 1920, 1080, boost::json::value("6"), 960, 540, C::topLeft,
       C::topRight, C::bottomLeft, C::bottomRight, false, 0},
      {"null orientation leaves it", 640, 480, boost::json::value(nullptr), 640, 480, C::topLeft,
       C::topRight, C::bottomLeft, C::bottomRight, false, 0},
  };
}

TEST(FrameEncodingTest, OrientsAndScalesTheTestCard) {
  ImageContext context({.cacheIntermediates = false});
  for (const RenderCase& c : renderCases()) {
    SCOPED_TRACE(c.name);
    auto card = std::make_shared<const PixelBuffer>(makeTestCard(c.width, c.height));
    const boost::json::value* attachment = c.attachment ? &*c.attachment : nullptr;
    std::optional<PixelBuffer> frame = renderFrame(context, card, attachment);
    ASSERT_TRUE(frame);
    ASSERT_EQ(frame->width(), c.renderedWidth);
    ASSERT_EQ(frame->height(), c.renderedHeight);

    // Marker centres, a quarter of a marker in from each corner of the rendered picture.
    const std::size_t w = frame->width(), h = frame->height();
    const std::size_t in = testCardMarkerSide(w, h) / 4;
    EXPECT_EQ(frame->pixel(in, in), testCardMarker(c.topLeft)) << "top left";
    EXPECT_EQ(frame->pixel(w - 1 - in, in), testCardMarker(c.topRight)) << "top right";
    EXPECT_EQ(frame->pixel(in, h - 1 - in), testCardMarker(c.bottomLeft)) << "bottom left";
    EXPECT_EQ(frame->pixel(w - 1 - in, h - 1 - in), testCardMarker(c.bottomRight))
        << "bottom right";

    // The middle of every bar, crossing the picture's middle.
    const std::size_t length = c.barsAcross ? h : w;
    for (std::size_t i = 0; i < 8; ++i) {
      const std::size_t along = (2 * i + 1) * length / 16;
      const std::size_t bar = c.firstBar == 0 ? i : 7 - i;
      BGRA seen = c.barsAcross ? frame->pixel(w / 2, along) : frame->pixel(along, h / 2);
      EXPECT_EQ(seen, testCardBars[bar]) << "bar " << i;
    }
  }
}

TEST(FrameEncodingTest, TheJPEGCarriesTheScaledFrame) {
  ImageContext context({.cacheIntermediates = false});
  JPEGEncoder encoder;
  auto card = std::make_shared<const PixelBuffer>(makeTestCard(1920, 1080));
  boost::json::value orientation(6);
  auto jpeg = encodeFrameJPEG(context, encoder, card, &orientation);
  ASSERT_TRUE(jpeg);
  EXPECT_LE(jpeg->size(), maximumFrameBytes);
  auto decoded = decodeJPEG(*jpeg);
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->width(), 540u);
  ASSERT_EQ(decoded->height(), 960u);
  // Lossy, so colours are compared loosely: the top-right marker must be the card's top-left.
  auto near = [](BGRA a, BGRA b) {
    return std::abs(a.b - b.b) < 24 && std::abs(a.g - b.g) < 24 && std::abs(a.r - b.r) < 24;
  };
  EXPECT_TRUE(near(decoded->pixel(540 - 20, 20), testCardMarker(Corner::topLeft)));
  EXPECT_TRUE(near(decoded->pixel(20, 960 - 20), testCardMarker(Corner::bottomRight)));
  EXPECT_TRUE(near(decoded->pixel(270, 60), testCardBars[0]));
  EXPECT_TRUE(near(decoded->pixel(270, 900), testCardBars[7]));
}

// The upload is the JPEG of the rendered frame, though the frame is rendered a band at a time as
// the encoder takes its rows: for each filter (copy, halving, the separable filter) and turned
// or not.
TEST(FrameEncodingTest, TheUploadIsTheJPEGOfTheRenderedFrame) {
  struct Case {
    std::size_t width, height;
    int orientation;
  };
  ImageContext context({.cacheIntermediates = false});
  JPEGEncoder encoder;
  for (Case c : {Case{1920, 1080, 1}, Case{1920, 1080, 6}, Case{2556, 1179, 8},
                 Case{1170, 2532, 3}, Case{640, 480, 5}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " orientation " +
                 std::to_string(c.orientation));
    auto card = std::make_shared<const PixelBuffer>(makeTestCard(c.width, c.height, 5));
    boost::json::value orientation(c.orientation);
    auto rendered = renderFrame(context, card, &orientation);
    ASSERT_TRUE(rendered);
    auto expected = encoder.encode(*rendered, frameJPEGQuality);
    ASSERT_TRUE(expected);
    EXPECT_EQ(encodeFrameJPEG(context, encoder, card, &orientation), expected);
  }
}

// Noise barely compresses: at 960 × 960 its JPEG is far over the limit.
PixelBuffer noise(std::size_t side) {
  PixelBuffer picture(side, side);
  std::mt19937 random(7);
  for (std::size_t y = 0; y < side; ++y)
    for (std::size_t x = 0; x < 4 * side; ++x)
      if (x % 4 != 3) picture.row(y)[x] = static_cast<std::uint8_t>(random());
  return picture;
}

TEST(FrameEncodingTest, AFrameOverTheSizeLimitIsDropped) {
  ImageContext context({.cacheIntermediates = false});
  JPEGEncoder encoder;
  auto frame = std::make_shared<const PixelBuffer>(noise(960));
  auto rendered = renderFrame(context, frame, nullptr);
  ASSERT_TRUE(rendered);
  auto unlimited = encoder.encode(*rendered, frameJPEGQuality);
  ASSERT_TRUE(unlimited);
  ASSERT_GT(unlimited->size(), maximumFrameBytes);
  EXPECT_FALSE(encodeFrameJPEG(context, encoder, frame, nullptr));

  EXPECT_TRUE(fitsFrameLimit(290'000));
  EXPECT_FALSE(fitsFrameLimit(290'001));
}

}  // namespace
}  // namespace tamrel
