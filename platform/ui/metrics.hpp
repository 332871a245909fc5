#pragma once
// The one table of drawing sizes: widget families, Live Activity regions, named text styles,
// the fonts that stand in for the platform's system font, and the render scale.
//
// Sizes are in points (one CSS pixel each). Widget sizes are those of a phone 390 points wide:
// small 170 x 170, medium 364 x 170, large 364 x 382, with the Lock Screen accessory sizes of the
// same phone; the extra-large family, which only tablets offer, is 715 x 338. Live Activity sizes
// follow the same phone's Lock Screen (364 points wide, as tall as its content) and the pill-shaped
// island at the top of its screen; expanded, the island is 371 points wide, and with no centre
// region its leading and trailing regions share that width. Text style sizes and weights are the
// platform's defaults at its default text size. Drawings are made at two device pixels per point:
// enough to tell a one-point line from its neighbours, at a quarter of the pixels of the phone's
// three.

#include <string_view>

#include "platform/ui/view.hpp"

namespace tamrel::ui::metrics {

inline constexpr double renderScale = 2;

enum class Family {
  systemSmall,
  systemMedium,
  systemLarge,
  systemExtraLarge,
  accessoryCircular,
  accessoryRectangular,
  accessoryInline,
};

// The Lock Screen presentation and the regions of the island.
enum class ActivityRegion {
  lockScreen,
  expandedLeading,
  expandedTrailing,
  expandedBottom,
  compactLeading,
  compactTrailing,
  minimal,
};

struct FamilyMetrics {
  Size size;
  double cornerRadius;
};

// A height of 0 means "as tall as the content".
struct RegionMetrics {
  Size size;
  double cornerRadius;
};

struct TextStyleMetrics {
  double size;
  Weight weight;
};

FamilyMetrics family(Family f);
RegionMetrics region(ActivityRegion r);
TextStyleMetrics textStyle(TextStyle s);

// CSS font families for each design (installed by scripts/install-deps.sh); emoji fall back to
// a colour emoji font.
std::string_view fontFamily(Design d);

// Primary and secondary text, the default tint and the grouped-form colours of each scheme.
struct SchemeColors {
  Color primary;
  Color secondary;
  Color tint;
  Color groupedBackground;
  Color groupedRow;
  Color separator;
};
SchemeColors schemeColors(ColorScheme scheme);

}  // namespace tamrel::ui::metrics
