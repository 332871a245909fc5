/*
 * Draws the widget background: the palette's gradient, with the accent glow and the rings laid
 * over it.
 */
#include "extensions/widgets/widget_background.hpp"

namespace tamrel {

ui::View TamrelWidgetBackground::body() const {
  using namespace ui;
  std::array<Color, 3> stops = palette.gradientColors();
  View gradient = LinearGradient({stops.begin(), stops.end()}, UnitPoint::topLeading(),
                                 UnitPoint::bottomTrailing());

  // The glow: as wide and as tall as 0.62 of the background's own width.
  FrameSpec glowSize;
  glowSize.relativeWidth = 0.62;
  glowSize.aspectRatio = 1;
  // The glow is slightly stronger on dark palettes (0.12) than on light ones (0.08).
  View glow = Circle(palette.accentColor().withOpacity(palette.isLight ? 0.08 : 0.12))
                  .frame(glowSize)
                  .blur(28)
                  .offset(35, -55);

  std::vector<View> rings;
  for (int i = 0; i < 3; ++i) {
    // The diameters are 100, 136 and 172 points, all sharing one centre.
    double diameter = 100 + 36 * i;
    rings.push_back(CircleStroke(palette.accentColor().withOpacity(0.09), 1, LineCap::butt)
                        .frame(diameter, diameter));
  }
  View ringGroup = ZStack(std::move(rings)).offset(58, 70);

  return gradient.overlay(glow, Alignment::topTrailing())
      .overlay(ringGroup, Alignment::bottomTrailing())
      .clipped()
      .accessibilityHidden();
}

}  // namespace tamrel
