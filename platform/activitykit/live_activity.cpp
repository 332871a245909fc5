#include "platform/activitykit/live_activity.hpp"

namespace tamrel::activitykit {

using ui::metrics::ActivityRegion;

const char* regionName(ActivityRegion region) {
  switch (region) {
    case ActivityRegion::lockScreen:
      return "lock-screen";
    case ActivityRegion::expandedLeading:
      return "expanded-leading";
    case ActivityRegion::expandedTrailing:
      return "expanded-trailing";
    case ActivityRegion::expandedBottom:
      return "expanded-bottom";
    case ActivityRegion::compactLeading:
      return "compact-leading";
    case ActivityRegion::compactTrailing:
      return "compact-trailing";
    case ActivityRegion::minimal:
      return "minimal";
  }
  return "region";
}

const ui::View& regionView(const ActivityPresentation& p, ActivityRegion region) {
  switch (region) {
    case ActivityRegion::lockScreen:
      return p.lockScreen.content;
    case ActivityRegion::expandedLeading:
      return p.island.expandedLeading;
    case ActivityRegion::expandedTrailing:
      return p.island.expandedTrailing;
    case ActivityRegion::expandedBottom:
      return p.island.expandedBottom;
    case ActivityRegion::compactLeading:
      return p.island.compactLeading;
    case ActivityRegion::compactTrailing:
      return p.island.compactTrailing;
    case ActivityRegion::minimal:
      return p.island.minimal;
  }
  return p.lockScreen.content;
}

std::vector<ui::PageItem> pageItems(const ActivityPresentation& p, ui::ColorScheme scheme) {
  std::vector<ui::PageItem> items;
  for (ActivityRegion region : allRegions) {
    ui::metrics::RegionMetrics m = ui::metrics::region(region);
    ui::PageItem item;
    item.size = m.size;
    item.cornerRadius = m.cornerRadius;
    if (region == ActivityRegion::lockScreen) {
      // The Lock Screen's wallpaper, then the activity's own tint over it.
      item.backdrop = ui::Color::rgb(scheme == ui::ColorScheme::dark ? 0x1E2433 : 0xC9D3E3);
      ui::View content = p.lockScreen.content;
      if (p.lockScreen.systemActionForeground)
        content = content.tint(*p.lockScreen.systemActionForeground);
      item.view = content.maxWidth().background(ui::ColorView(p.lockScreen.backgroundTint));
    } else {
      item.backdrop = ui::Color::black();
      ui::View content = regionView(p, region);
      // The island is always dark; its regions draw in the dark scheme.
      item.view = content.padding(region == ActivityRegion::expandedBottom ? 12 : 6)
                      .colorScheme(ui::ColorScheme::dark);
    }
    // The activity's own background is black in both schemes, so its content is drawn as on a
    // dark screen; the scheme shows in the wallpaper around and through it.
    item.colorScheme = ui::ColorScheme::dark;
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace tamrel::activitykit
