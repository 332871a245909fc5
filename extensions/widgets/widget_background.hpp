#pragma once
// The background behind every home-screen widget: the palette's gradient from the top-leading to
// the bottom-trailing corner, a soft glow of the accent colour at the top-trailing corner and
// three thin accent rings at the bottom-trailing corner, clipped to the widget and hidden from
// accessibility. The glow's diameter is 0.62 of the widget's width.

#include "extensions/widgets/app_palette.hpp"
#include "platform/ui/view.hpp"

namespace tamrel {

struct TamrelWidgetBackground {
  AppPalette palette;

  ui::View body() const;
};

}  // namespace tamrel
