/*
 * Turns each widget family, Live Activity region, text style, font design and colour scheme into
 * fixed drawing values: a size and corner radius, a point size and weight, a CSS font stack, or a
 * set of colours. Each function is a single switch over its enumeration and returns constants.
 * None of the functions shares state with another or depends on being called in any order.
 */
#include "platform/ui/metrics.hpp"

namespace tamrel::ui::metrics {

FamilyMetrics family(Family f) {
  switch (f) {
    case Family::systemSmall:
      return {{170, 170}, 22};
    case Family::systemMedium:
      return {{364, 170}, 22};
    case Family::systemLarge:
      return {{364, 382}, 22};
    case Family::systemExtraLarge:
      return {{715, 338}, 22};
    case Family::accessoryCircular:
      return {{76, 76}, 38};
    case Family::accessoryRectangular:
      return {{172, 76}, 8};
    case Family::accessoryInline:
      // The inline accessory has a corner radius of 0, so it is drawn with square corners.
      return {{257, 26}, 0};
  }
  // This is reached only for a value outside the named members, and it answers as for systemSmall.
  return {{170, 170}, 22};
}

RegionMetrics region(ActivityRegion r) {
  switch (r) {
    case ActivityRegion::lockScreen:
      // A height of 0 makes the region as tall as its content, so only the width is fixed here.
      return {{364, 0}, 22};
    case ActivityRegion::expandedLeading:
      return {{185, 52}, 0};
    case ActivityRegion::expandedTrailing:
      return {{185, 52}, 0};
    case ActivityRegion::expandedBottom:
      return {{347, 0}, 0};
    case ActivityRegion::compactLeading:
      return {{112, 36}, 18};
    case ActivityRegion::compactTrailing:
      return {{52, 36}, 18};
    case ActivityRegion::minimal:
      return {{36, 36}, 18};
  }
  // Values outside the enumeration get the Lock Screen metrics.
  return {{364, 0}, 22};
}

TextStyleMetrics textStyle(TextStyle s) {
  switch (s) {
    case TextStyle::largeTitle:
      return {34, Weight::regular};
    case TextStyle::title:
      return {28, Weight::regular};
    case TextStyle::title2:
      return {22, Weight::regular};
    case TextStyle::title3:
      return {20, Weight::regular};
    case TextStyle::headline:
      // Headline has the same point size as body and differs from it only in weight.
      return {17, Weight::semibold};
    case TextStyle::subheadline:
      return {15, Weight::regular};
    case TextStyle::body:
      return {17, Weight::regular};
    case TextStyle::callout:
      return {16, Weight::regular};
    case TextStyle::footnote:
      return {13, Weight::regular};
    case TextStyle::caption:
      return {12, Weight::regular};
    case TextStyle::caption2:
      return {11, Weight::regular};
  }
  // Values outside the enumeration get the body style.
  return {17, Weight::regular};
}

std::string_view fontFamily(Design d) {
  switch (d) {
    case Design::rounded:
      return "'Quicksand', 'Inter', 'DejaVu Sans', 'Noto Color Emoji', sans-serif";
    case Design::monospaced:
      return "'DejaVu Sans Mono', 'Noto Color Emoji', monospace";
    case Design::serif:
      return "'DejaVu Serif', 'Noto Color Emoji', serif";
    case Design::standard:
      // Standard breaks out of the switch so that it shares the default font stack with any value
      // outside the enumeration.
      break;
  }
  return "'Inter', 'DejaVu Sans', 'Noto Color Emoji', sans-serif";
}

SchemeColors schemeColors(ColorScheme scheme) {
  // The six colours are listed in the field order of SchemeColors: primary, secondary, tint,
  // groupedBackground, groupedRow, separator.
  if (scheme == ColorScheme::dark)
    return {Color::white(),       Color{235 / 255.0, 235 / 255.0, 245 / 255.0, 0.6},
            Color::rgb(0x0A84FF), Color::black(),
            Color::rgb(0x1C1C1E), Color{84 / 255.0, 84 / 255.0, 88 / 255.0, 0.6}};
  return {Color::black(),       Color{60 / 255.0, 60 / 255.0, 67 / 255.0, 0.6},
          Color::rgb(0x007AFF), Color::rgb(0xF2F2F7),
          Color::white(),       Color{60 / 255.0, 60 / 255.0, 67 / 255.0, 0.29}};
}

}  // namespace tamrel::ui::metrics
