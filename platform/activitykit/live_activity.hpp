#pragma once
// Live Activities: what an activity widget draws for one context of its activity (the Lock Screen
// presentation and the six regions of the island), the context itself (attributes, the latest
// content state and the platform's stale flag), the host app that starts, updates and ends
// activities and carries out their intents, and drawing every presentation through the browser.

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/ui/chromium_renderer.hpp"
#include "platform/ui/metrics.hpp"
#include "platform/ui/view.hpp"

namespace tamrel::activitykit {

template <class Attributes>
struct ActivityViewContext {
  Attributes attributes;
  typename Attributes::ContentState state;
  bool isStale = false;
};

struct LockScreenPresentation {
  ui::View content;
  ui::Color backgroundTint = ui::Color::black();
  std::optional<ui::Color> systemActionForeground;
  std::optional<std::string> widgetURL;
};

struct DynamicIslandPresentation {
  ui::View expandedLeading, expandedTrailing, expandedBottom;
  ui::View compactLeading, compactTrailing, minimal;
  std::optional<ui::Color> keylineTint;
  std::optional<std::string> widgetURL;
};

struct ActivityPresentation {
  LockScreenPresentation lockScreen;
  DynamicIslandPresentation island;
};

// The regions in the order a drawing lists them.
inline constexpr ui::metrics::ActivityRegion allRegions[] = {
    ui::metrics::ActivityRegion::lockScreen,       ui::metrics::ActivityRegion::expandedLeading,
    ui::metrics::ActivityRegion::expandedTrailing, ui::metrics::ActivityRegion::expandedBottom,
    ui::metrics::ActivityRegion::compactLeading,   ui::metrics::ActivityRegion::compactTrailing,
    ui::metrics::ActivityRegion::minimal};
const char* regionName(ui::metrics::ActivityRegion region);
const ui::View& regionView(const ActivityPresentation& p, ui::metrics::ActivityRegion region);

// The page items of one presentation, in the order of allRegions: the Lock Screen over a
// wallpaper of the scheme, the island's regions on its black.
std::vector<ui::PageItem> pageItems(const ActivityPresentation& p, ui::ColorScheme scheme);

// The host app's side of Live Activities: it keeps the activities it started and records every
// intent the system hands it (the buttons of an activity run their intents in the host app).
class HostApp {
 public:
  struct Performed {
    ui::IntentCall intent;
  };

  void perform(const ui::IntentCall& intent) { performed_.push_back({intent}); }
  const std::vector<Performed>& performed() const { return performed_; }

 private:
  std::vector<Performed> performed_;
};

// One activity as the system keeps it: started with attributes and a first state, then updated,
// marked stale and ended by the host app. Drawing it asks the widget for a fresh presentation.
template <class Attributes>
class Activity {
 public:
  using State = typename Attributes::ContentState;

  Activity(Attributes attributes, State state)
      : context_{std::move(attributes), std::move(state), false} {}

  void update(State state) {
    context_.state = std::move(state);
    context_.isStale = false;
  }
  void markStale() { context_.isStale = true; }
  void end() { ended_ = true; }
  bool ended() const { return ended_; }
  const ActivityViewContext<Attributes>& context() const { return context_; }

 private:
  ActivityViewContext<Attributes> context_;
  bool ended_ = false;
};

}  // namespace tamrel::activitykit
