#pragma once
// The content view of the four widgets: for one timeline entry and the widget's kind it draws a
// Lock Screen layout (the accessory families) or the home-screen card, resolves the entry's
// palette, installs the widget background as the container background, sets the link a tap on
// the widget opens, turns the configured checklist into the card's selection, and makes tasks
// tickable (a CompleteTamrelTask button) unless the entry shows a saved copy.

#include <optional>
#include <string>

#include "extensions/widgets/plan_timeline.hpp"
#include "extensions/widgets/widget_card.hpp"
#include "platform/ui/metrics.hpp"
#include "platform/widgetkit/widget_configuration.hpp"

namespace tamrel {

struct PlanWidgetView {
  PlanEntry entry;
  TamrelWidgetKind kind = TamrelWidgetKind::day;
  ui::metrics::Family family = ui::metrics::Family::systemSmall;  // from the host

  // The card size of a home-screen family (accessory families are drawn as Lock Screen layouts).
  static TamrelWidgetSize size(ui::metrics::Family family);
  // The link a tap outside the widget's buttons and links opens.
  static std::string widgetURL(TamrelWidgetKind kind);

  const AppPalette& palette() const;
  // The checklist card's selection: the list id of a configured checklist of the entry's
  // account, "unavailable" for one of another account (or an entry without account), none when
  // no checklist is configured or the kind is not checklist.
  std::optional<std::string> selectedList() const;
  // The card this entry draws on a home-screen family.
  TamrelWidgetCard card() const;

  ui::View content() const;
  widgetkit::WidgetPresentation body() const;
};

}  // namespace tamrel
