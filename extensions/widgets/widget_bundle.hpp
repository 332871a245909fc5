#pragma once
// The widget extension's bundle: the four home-screen and Lock Screen widgets, which share the
// entry, the configuration intent and the content view and differ in kind, texts, families and
// provider, then the two Live Activity widgets.

#include <memory>
#include <string_view>

#include "extensions/widgets/plan_timeline.hpp"
#include "platform/widgetkit/widget_configuration.hpp"

namespace tamrel {

struct TamrelWidgets {
  // The widgets in order. `plan` and `capture` are the providers the widgets use (tests hand in
  // providers whose loads they control).
  static widgetkit::WidgetBundle body(PlanProvider plan = {}, CaptureProvider capture = {});

  // The intent-configured widget of a kind, as the bundle lists it.
  static std::shared_ptr<widgetkit::IntentConfiguration<PlanProvider>> planWidget(
      TamrelWidgetKind kind, PlanProvider provider = {});
  static std::shared_ptr<widgetkit::IntentConfiguration<CaptureProvider>> captureWidget(
      CaptureProvider provider = {});
};

}  // namespace tamrel
