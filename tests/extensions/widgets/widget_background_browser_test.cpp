#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "extensions/widgets/app_palette.hpp"
#include "extensions/widgets/widget_background.hpp"
#include "platform/ui/chromium_renderer.hpp"
#include "platform/ui/metrics.hpp"
#include "platform/ui/png.hpp"
#include "platform/ui/query.hpp"

namespace tamrel {
// A namespace of this file's own, so that its using-directive reaches no other file compiled in
// the same batch.
namespace widget_background_test {
namespace {

using namespace ui;

// The circles' places and sizes, read back from the browser at two widths, as the background
// computes them from its width W and height H: the glow 0.62 W across at the top-trailing corner
// moved by (+35, -55); the rings 100, 136 and 172 across, centred on one point, the group at the
// bottom-trailing corner moved by (+58, +70).
TEST(TamrelWidgetBackground, CirclesSitWhereTheWidthPutsThemInTheBrowser) {
  const AppPalette& palette = Theme::palette("midnight");
  std::vector<Size> sizes{metrics::family(metrics::Family::systemSmall).size,
                          metrics::family(metrics::Family::systemMedium).size};
  ASSERT_EQ(sizes[0].width, 170);
  ASSERT_EQ(sizes[1].width, 364);
  View background = TamrelWidgetBackground{palette}.body();
  Tree tree(background);
  std::vector<PageItem> items;
  for (Size s : sizes) items.push_back({background, s});
  ChromiumRenderer renderer;
  std::vector<Drawing> drawings = renderer.render(items);
  ASSERT_EQ(drawings.size(), 2u);

  auto shapes = tree.ofKind(Kind::shape);
  ASSERT_EQ(shapes.size(), 4u);
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    double W = sizes[i].width, H = sizes[i].height;
    SCOPED_TRACE("width " + std::to_string(W));
    Box glow = drawings[i].box(shapes[0].index).value();
    EXPECT_NEAR(glow.width, 0.62 * W, 0.02);
    EXPECT_NEAR(glow.height, 0.62 * W, 0.02);
    EXPECT_NEAR(glow.x, W - 0.62 * W + 35, 0.02);
    EXPECT_NEAR(glow.y, -55, 0.02);
    for (int r = 0; r < 3; ++r) {
      double d = 100 + 36 * r;
      Box ring = drawings[i].box(shapes[1 + r].index).value();
      EXPECT_NEAR(ring.width, d, 0.02);
      EXPECT_NEAR(ring.height, d, 0.02);
      EXPECT_NEAR(ring.midX(), W - 86 + 58, 0.02) << "ring " << r;
      EXPECT_NEAR(ring.midY(), H - 86 + 70, 0.02) << "ring " << r;
    }
  }
  EXPECT_NEAR(drawings[0].box(shapes[0].index)->width, 105.4, 0.02);

  // Pixels: the middle of the small widget is the gradient's middle stop, untouched by the
  // circles; its top-leading corner is the first stop.
  Image small = decodePNG(drawings[0].png);
  auto near = [](Image::Pixel p, std::uint32_t rgb, int tolerance) {
    return std::abs(p.r - int((rgb >> 16) & 0xFF)) <= tolerance &&
           std::abs(p.g - int((rgb >> 8) & 0xFF)) <= tolerance &&
           std::abs(p.b - int(rgb & 0xFF)) <= tolerance && p.a == 255;
  };
  double s = metrics::renderScale;
  EXPECT_TRUE(near(small.at(int(85 * s), int(85 * s)), palette.base, 1));
  EXPECT_TRUE(near(small.at(0, 0), palette.glow, 2));
  EXPECT_TRUE(near(small.at(int(170 * s) - 1, int(170 * s) - 1), palette.end, 2))
      << "no ring crosses the corner";
}

}  // namespace
}  // namespace widget_background_test
}  // namespace tamrel
