/*
 * Assembles the widget bundle. Each kind gets its info (identifier, name, description and
 * families) and a content closure that draws a PlanWidgetView. The three plan widgets each take
 * their own copy of the same PlanProvider, and the capture widget takes the CaptureProvider. The
 * bundle also lists the two Live Activities. It registers completeTask under CompleteTamrelTask's
 * type, so the tick buttons that PlanWidgetView puts on task rows have a handler.
 */
#include "extensions/widgets/widget_bundle.hpp"

#include <string>
#include <utility>

#include "extensions/widgets/lab_automation_activity.hpp"
#include "extensions/widgets/plan_widget_view.hpp"
#include "extensions/widgets/task_live_activity.hpp"
#include "extensions/widgets/widget_intents.hpp"
#include "platform/errors/error.hpp"

namespace tamrel {

using widgetkit::Family;
using widgetkit::WidgetInfo;

namespace {

// Only "next" and "capture" offer accessory families, and only "next" offers the rectangular one.
// The "six items" in the checklist text matches the large card's row limit.
WidgetInfo infoOf(TamrelWidgetKind kind) {
  switch (kind) {
    case TamrelWidgetKind::day:
      return {"TamrelPlan",
              "Your day",
              "Your next reminder, shared checklist and room for a new thought.",
              {Family::systemSmall, Family::systemMedium, Family::systemLarge}};
    case TamrelWidgetKind::next:
      return {"TamrelNext",
              "Up next",
              "Keep your next reminder close, on the Home or Lock Screen.",
              {Family::systemSmall, Family::systemMedium, Family::accessoryCircular,
               Family::accessoryRectangular}};
    case TamrelWidgetKind::checklist:
      return {"TamrelChecklist",
              "Checklist",
              "Choose a shared list, watch your progress and check things off together. Shows up "
              "to six items.",
              {Family::systemSmall, Family::systemMedium, Family::systemLarge}};
    case TamrelWidgetKind::capture:
      return {"TamrelCapture",
              "A quick thought",
              "Start writing a new thought in Tamrel.",
              {Family::systemSmall, Family::systemMedium, Family::accessoryCircular}};
  }
  // Only a value outside the four kinds gets this empty info.
  return {};
}

widgetkit::IntentConfiguration<PlanProvider>::Content contentOf(TamrelWidgetKind kind) {
  // The kind is captured by value, and the view is rebuilt from scratch for each entry and family.
  return [kind](const PlanEntry& entry, Family family) {
    return PlanWidgetView{entry, kind, family}.body();
  };
}

// The tick button's intent, rebuilt from the call the button carries.
boost::asio::awaitable<void> completeTask(const ui::IntentCall& call) {
  std::optional<CompleteTamrelTask> intent = CompleteTamrelTask::fromCall(call);
  // A call that no longer decodes into an intent fails with domain "TamrelWidgets" and code 1.
  if (!intent)
    throw Error("TamrelWidgets", 1, "The checklist item's button carries no usable item.");
  co_await intent->perform();
}

}  // namespace

std::shared_ptr<widgetkit::IntentConfiguration<PlanProvider>> TamrelWidgets::planWidget(
    TamrelWidgetKind kind, PlanProvider provider) {
  return std::make_shared<widgetkit::IntentConfiguration<PlanProvider>>(
      infoOf(kind), std::move(provider), contentOf(kind));
}

std::shared_ptr<widgetkit::IntentConfiguration<CaptureProvider>> TamrelWidgets::captureWidget(
    CaptureProvider provider) {
  return std::make_shared<widgetkit::IntentConfiguration<CaptureProvider>>(
      infoOf(TamrelWidgetKind::capture), std::move(provider),
      [](const PlanEntry& entry, Family family) {
        return PlanWidgetView{entry, TamrelWidgetKind::capture, family}.body();
      });
}

widgetkit::WidgetBundle TamrelWidgets::body(PlanProvider plan, CaptureProvider capture) {
  widgetkit::WidgetBundle bundle;
  // `plan` is passed by value, so each of the three widgets holds its own copy of the provider,
  // `load` included.
  bundle.widgets.push_back({"TamrelPlanWidget", planWidget(TamrelWidgetKind::day, plan), {}});
  bundle.widgets.push_back({"TamrelNextWidget", planWidget(TamrelWidgetKind::next, plan), {}});
  bundle.widgets.push_back(
      {"TamrelChecklistWidget", planWidget(TamrelWidgetKind::checklist, plan), {}});
  bundle.widgets.push_back({"TamrelCaptureWidget", captureWidget(std::move(capture)), {}});
  // Live Activities carry no intent configuration; their activity configuration goes in the third
  // field.
  bundle.widgets.push_back({"TamrelTaskLiveActivity", nullptr, TamrelTaskLiveActivity::body()});
  bundle.widgets.push_back({"LabPhoneAutomationWidget", nullptr, LabPhoneAutomationWidget::body()});
  // The key is the intent's type, so the buttons' calls are routed back to completeTask.
  bundle.intents.push_back({std::string(CompleteTamrelTask::type), &completeTask});
  return bundle;
}

}  // namespace tamrel
