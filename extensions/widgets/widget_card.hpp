#pragma once
// The home-screen widget card: one small, medium or large widget of one kind drawn from one
// widget snapshot. A header (the kind's symbol and title, and on the wider sizes the weekday),
// a content area chosen by kind, state and size, and an optional status line. The card holds no
// state: every drawing is a function of its fields.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "extensions/widgets/app_palette.hpp"
#include "extensions/widgets/plan_timeline.hpp"
#include "extensions/widgets/widget_snapshot.hpp"
#include "platform/ui/view.hpp"

namespace tamrel {

enum class TamrelWidgetSize { small, medium, large };

// One checklist task: an open circle, the task's text and room after it. Read by accessibility
// as "Complete " and the text.
struct WidgetTaskLabel {
  WidgetTask task;
  AppPalette palette;

  ui::View body() const;
};

// Wraps a task's row in a control (the entry view's tick button).
using TaskControl = std::function<ui::View(const WidgetTask&)>;

struct TamrelWidgetCard {
  // Fixed texts of the card.
  static constexpr std::string_view selectionUnavailable = "unavailable";

  TamrelWidgetKind kind = TamrelWidgetKind::day;
  TamrelWidgetSize size = TamrelWidgetSize::small;
  AppPalette palette = Theme::palette(std::nullopt);
  std::optional<WidgetSnapshot> snapshot;
  bool showDetails = true;
  std::optional<std::string> selectedList;  // a list id, or "unavailable"
  double date = 0;                          // the entry's date, seconds since 1970
  std::string message;                      // shown when there is no snapshot
  TaskControl taskControl;                  // empty: tasks are plain labels
  std::optional<std::string> status;        // the entry's notice

  // The checklist a checklist card shows: the selected one, or without a selection the first.
  const WidgetChecklist* selectedChecklist() const;
  // The tasks the card may list (see the .cpp for the rules).
  std::vector<WidgetTask> visibleTasks() const;
  // The snapshot's open count when it carries one, else the number of visible tasks.
  std::int64_t openCount() const;

  ui::View body() const;
};

// "2 of 5 complete": the progress text and the ring's accessibility label.
std::string progressText(const WidgetChecklist& list);
// completed / max(total, 1), held to 0...1 so that more done than there are (or a negative
// count) never overdraws or reverses the ring.
double progressFraction(const WidgetChecklist& list);

// The kind's header symbol and title.
std::string_view kindSymbol(TamrelWidgetKind kind);
std::string_view kindTitle(TamrelWidgetKind kind);

}  // namespace tamrel
