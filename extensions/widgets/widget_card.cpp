/*
 * Draws the home-screen card of a widget. body() makes a short-lived Card, which works out the
 * small flag and the accent and text colours once. Card then stacks the header and exactly one
 * content branch, chosen by kind, snapshot and privacy, and adds the status line when there is
 * one. selectedChecklist(), visibleTasks() and openCount() work out from the snapshot and
 * selectedList which list and tasks to show. Task rows use the card's taskControl when it is set,
 * and a plain WidgetTaskLabel otherwise.
 */
#include "extensions/widgets/widget_card.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "platform/text/words.hpp"

namespace tamrel {

using namespace ui;

namespace {

// This is used as a maximum width or height so that a frame takes all the space offered.
constexpr double infinity = std::numeric_limits<double>::infinity();
// This is the same link that PlanWidgetView::widgetURL gives the capture widget.
constexpr const char* captureLink = "tamrel://workspace?action=new";

Font rounded(double size, Weight weight) {
  return Font::system(size, weight, Design::rounded);
}

// The view of every element of a list, in order.
View stack(std::vector<View> children, HAlign alignment, double spacing) {
  return VStack(std::move(children), alignment, spacing);
}

View fullWidth(View view, Alignment alignment = Alignment::topLeading()) {
  FrameSpec spec;
  spec.maxWidth = infinity;
  spec.alignment = alignment;
  return view.frame(spec);
}

}  // namespace

std::string_view kindSymbol(TamrelWidgetKind kind) {
  switch (kind) {
    case TamrelWidgetKind::day:
      return "sun.max.fill";
    case TamrelWidgetKind::next:
      return "bell.badge";
    case TamrelWidgetKind::checklist:
      return "checklist";
    case TamrelWidgetKind::capture:
      return "sparkle";
  }
  // Only a value outside the four kinds reaches this fallback.
  return "sun.max.fill";
}

std::string_view kindTitle(TamrelWidgetKind kind) {
  switch (kind) {
    case TamrelWidgetKind::day:
      return "Your day";
    case TamrelWidgetKind::next:
      return "Up next";
    case TamrelWidgetKind::checklist:
      return "Checklist";
    case TamrelWidgetKind::capture:
      return "A quick thought";
  }
  // Only a value outside the four kinds reaches this fallback.
  return "Your day";
}

std::string progressText(const WidgetChecklist& list) {
  // For example, "3 of 5 complete"; the raw counts are shown even when they are inconsistent.
  return std::to_string(list.completed) + " of " + std::to_string(list.total) + " complete";
}

double progressFraction(const WidgetChecklist& list) {
  // A total of 0 or less divides by 1. Completed 7 of total 5 gives 1.4, which is clamped to 1.0.
  double fraction = static_cast<double>(list.completed) /
                    static_cast<double>(std::max<std::int64_t>(list.total, 1));
  return std::clamp(fraction, 0.0, 1.0);
}

View WidgetTaskLabel::body() const {
  FrameSpec row;
  row.minHeight = 24;
  // The row is at least 24 points tall, and its accessibility label reads, for example, "Complete
  // Buy milk".
  return HStack({Symbol("circle").font(Font::system(17)).foreground(palette.accentColor()),
                 Text(task.text)
                     .font(Font::system(12, Weight::medium))
                     .lineLimit(1)
                     .foreground(palette.textColor())
                     .privacySensitive(),
                 Spacer(0)},
                VAlign::center, 7)
      .frame(row)
      .accessibilityLabel("Complete " + task.text);
}

const WidgetChecklist* TamrelWidgetCard::selectedChecklist() const {
  // There is no list without a snapshot or when the snapshot has no lists at all.
  if (!snapshot || !snapshot->lists) return nullptr;
  const std::vector<WidgetChecklist>& lists = *snapshot->lists;
  // A selection must match a list id exactly; it never falls back to the first list.
  if (selectedList) {
    auto it = std::find_if(lists.begin(), lists.end(),
                           [&](const WidgetChecklist& l) { return l.id == *selectedList; });
    return it == lists.end() ? nullptr : &*it;
  }
  // Without a selection, the first list is used, if any.
  return lists.empty() ? nullptr : &lists.front();
}

// For the checklist kind: the selected list's items; none when a selection matched no list; the
// snapshot's open items when nothing is selected and there is no list at all. Other kinds list
// the snapshot's open items.
std::vector<WidgetTask> TamrelWidgetCard::visibleTasks() const {
  if (!snapshot) return {};
  if (kind == TamrelWidgetKind::checklist) {
    if (const WidgetChecklist* list = selectedChecklist()) return list->items;
    // A selection that matched no list shows no tasks, rather than the snapshot's items.
    if (selectedList) return {};
  }
  return snapshot->items;
}

std::int64_t TamrelWidgetCard::openCount() const {
  // The snapshot's own count is preferred. Otherwise the visible tasks are counted, which gives 0
  // for a checklist whose selection matched nothing.
  if (snapshot && snapshot->openCount) return *snapshot->openCount;
  return static_cast<std::int64_t>(visibleTasks().size());
}

namespace {

// Everything the card's parts need to know, computed once per drawing.
struct Card {
  // This holds a reference, so a Card must not outlive the TamrelWidgetCard it was made from.
  // body() uses it only as a temporary.
  const TamrelWidgetCard& card;
  bool small;
  Color accent, text;

  explicit Card(const TamrelWidgetCard& c)
      : card(c),
        small(c.size == TamrelWidgetSize::small),
        accent(c.palette.accentColor()),
        text(c.palette.textColor()) {}

  Color textAt(double opacity) const { return text.withOpacity(opacity); }

  View header() const {
    std::vector<View> row{Symbol(std::string(kindSymbol(card.kind))),
                          Text(text::upperCased(kindTitle(card.kind)))
                              .tracking(1.1)
                              .lineLimit(1)
                              .minimumScaleFactor(0.8),
                          Spacer()};
    // The date appears only on medium and large cards.
    if (!small)
      row.push_back(Text(DateText{card.date, DateStyle::weekdayDay}).foreground(textAt(0.55)));
    return HStack(std::move(row), VAlign::center, 5)
        .font(rounded(10, Weight::bold))
        .foreground(accent);
  }

  View messageState(std::string symbol, std::string message) const {
    // The spacers above and below centre the symbol and message vertically.
    return fullWidth(
        stack({Spacer(0),
               Symbol(std::move(symbol)).font(Font::styled(TextStyle::title2)).foreground(accent),
               Text(std::move(message))
                   .font(Font::system(small ? 13 : 15, Weight::medium))
                   .foreground(textAt(0.7))
                   .lineLimit(3),
               Spacer(0)},
              HAlign::leading, 8),
        Alignment::leading());
  }

  View privacyPlaceholder() const {
    std::vector<View> row{
        stack({Text("Your day.\nJust for you.").font(rounded(small ? 21 : 24, Weight::semibold)),
               Text(small ? "Open Tamrel for details" : "Open Tamrel to see your details.")
                   .font(Font::styled(TextStyle::caption2))
                   .foreground(textAt(0.65))},
              HAlign::leading, 7),
        Spacer(0)};
    if (!small)
      row.push_back(Symbol("lock.shield").font(Font::system(34, Weight::light)).foreground(accent));
    FrameSpec fill;
    fill.maxWidth = infinity;
    fill.maxHeight = infinity;
    return HStack(std::move(row), VAlign::center, 16).frame(fill);
  }

  View taskRow(const WidgetTask& task) const {
    // The card's own control, such as a tick button, takes over the row when it is set.
    if (card.taskControl) return card.taskControl(task);
    return WidgetTaskLabel{task, card.palette}.body();
  }

  View reminderDetail(const WidgetReminder& reminder) const {
    return stack({Text(DateText{reminder.due, DateStyle::time})
                      .font(rounded(small ? 28 : 30, Weight::semibold))
                      .lineLimit(1)
                      .minimumScaleFactor(0.7)
                      .privacySensitive(),
                  Text(reminder.text)
                      .font(Font::system(13, Weight::medium))
                      .lineLimit(small ? 2 : 3)
                      .privacySensitive()},
                 HAlign::leading, 5);
  }

  View dueLine(const WidgetReminder& reminder) const {
    // "Due" is shown when the reminder falls before the entry's date, otherwise "In". For example,
    // a date of 1000 and a due time of 900 give "Due".
    return HStack({Text(reminder.due < card.date ? "Due" : "In"),
                   Text(DateText{reminder.due, DateStyle::relative})},
                  VAlign::center, 4)
        .font(Font::styled(TextStyle::caption2).weighted(Weight::medium))
        .foreground(accent)
        .lineLimit(1)
        .privacySensitive();
  }

  View countLine() const {
    // Only the small day card uses the shorter wording.
    bool shortWord = small && card.kind == TamrelWidgetKind::day;
    return HStack({Symbol("checkmark.circle").foreground(accent),
                   Text(std::to_string(card.openCount()))
                       .font(Font::styled(TextStyle::caption).weighted(Weight::semibold)),
                   Text(shortWord ? "to do" : "things to do").foreground(textAt(0.65))},
                  VAlign::center, 5)
        .font(Font::styled(TextStyle::caption));
  }

  View captureButton() const {
    return Link(captureLink,
                HStack({Symbol("square.and.pencil"), Text("Write a thought")}, VAlign::center)
                    .font(Font::styled(TextStyle::caption).weighted(Weight::semibold))
                    .foreground(card.palette.onAccentColor())
                    .padding(10)
                    .background(Capsule(accent, true)))
        .accessibilityLabel("Write a new thought");
  }

  View footer() const {
    // A status (a saved copy) takes precedence, then a snapshot with non-empty warnings, then the
    // plain "Updated".
    std::string label =
        card.status ? "Saved"
        : (card.snapshot && card.snapshot->warnings && !card.snapshot->warnings->empty())
            ? "Agenda needs a refresh"
            : "Updated";
    return HStack(
               {Symbol("arrow.clockwise"), Text(std::move(label)),
                Text(DateText{card.date, DateStyle::time}), Spacer(), Text("TAMREL").tracking(1.5)},
               VAlign::center, 4)
        .font(Font::system(9, Weight::medium))
        .foreground(textAt(0.5));
  }

  const WidgetReminder* firstReminder() const {
    if (!card.snapshot || card.snapshot->reminders.empty()) return nullptr;
    return &card.snapshot->reminders.front();
  }

  View dayColumns(const std::vector<WidgetTask>& tasks) const {
    const WidgetReminder* reminder = firstReminder();
    View left = reminder ? reminderDetail(*reminder)
                         : Text("Room for\nsomething good.").font(rounded(23, Weight::semibold));
    std::vector<View> right{countLine()};
    // At most the first two tasks go in the right column.
    for (std::size_t i = 0; i < tasks.size() && i < 2; ++i) right.push_back(taskRow(tasks[i]));
    if (tasks.empty())
      right.push_back(Text("Nothing on your list.")
                          .font(Font::styled(TextStyle::caption))
                          .foreground(textAt(0.6)));
    return HStack({fullWidth(stack({std::move(left)}, HAlign::leading, 8)),
                   fullWidth(stack(std::move(right), HAlign::leading, 9))},
                  VAlign::top, 18);
  }

  void dayContent(std::vector<View>& out) const {
    std::vector<WidgetTask> tasks = card.visibleTasks();
    // A small card shows the first reminder or a filler text, then the open count; it shows no
    // task rows.
    if (card.size == TamrelWidgetSize::small) {
      const WidgetReminder* reminder = firstReminder();
      out.push_back(reminder ? reminderDetail(*reminder)
                             : Text("A little room\nto breathe.")
                                   .font(rounded(23, Weight::semibold))
                                   .minimumScaleFactor(0.8));
      out.push_back(Spacer());
      out.push_back(countLine());
      return;
    }
    out.push_back(dayColumns(tasks));
    // The medium card ends after the columns; only the large card continues below the line.
    if (card.size != TamrelWidgetSize::large) return;
    FrameSpec line;
    line.height = 1;
    out.push_back(Rectangle(card.palette.hairlineColor()).frame(line).padding({2, 0, 2, 0}));
    out.push_back(Text("MAKE A LITTLE SPACE")
                      .font(Font::system(10, Weight::bold))
                      .tracking(1.1)
                      .foreground(accent));
    // This shows the third and fourth tasks, the ones the columns left out.
    for (std::size_t i = 2; i < tasks.size() && i < 4; ++i) out.push_back(taskRow(tasks[i]));
    // With two tasks or fewer, nothing was listed below the line, so a prompt takes their place.
    if (tasks.size() <= 2)
      out.push_back(Text("Pick up a thought or start a list.")
                        .font(Font::styled(TextStyle::subheadline))
                        .foreground(textAt(0.7)));
    out.push_back(Spacer());
    out.push_back(captureButton());
    out.push_back(footer());
  }

  View bellRing() const {
    return ZStack({CircleStroke(accent.withOpacity(0.16), 4).frame(65, 65),
                   CircleStroke(accent, 4, LineCap::round, 0.07, 0.82).frame(65, 65).rotation(-90),
                   Symbol("bell.fill").font(Font::system(27)).foreground(accent)})
        .frame(65, 65)
        .accessibilityHidden();
  }

  void nextContent(std::vector<View>& out) const {
    const WidgetReminder* reminder = firstReminder();
    if (!reminder) {
      // body() calls this only when a snapshot is present, so the dereference has something to
      // read.
      bool warned = card.snapshot->warnings && !card.snapshot->warnings->empty();
      out.push_back(
          messageState("sun.horizon", warned ? "Couldn\u2019t refresh your agenda"
                                             : "Nothing scheduled.\nEnjoy the breathing room."));
      return;
    }
    if (small) {
      out.push_back(reminderDetail(*reminder));
      out.push_back(Spacer());
      out.push_back(dueLine(*reminder));
      return;
    }
    out.push_back(HStack(
        {bellRing(), stack({reminderDetail(*reminder), dueLine(*reminder)}, HAlign::leading, 5),
         Spacer()},
        VAlign::center, 16));
  }

  View progressRing(const WidgetChecklist& list) const {
    return ZStack({CircleStroke(accent.withOpacity(0.16), 4).frame(32, 32),
                   CircleStroke(accent, 4, LineCap::round, 0, progressFraction(list))
                       .frame(32, 32)
                       .rotation(-90),
                   Symbol("checkmark").font(Font::system(11, Weight::bold)).foreground(accent)})
        .frame(32, 32)
        .accessibilityLabel(progressText(list));
  }

  void checklistContent(std::vector<View>& out) const {
    const WidgetChecklist* list = card.selectedChecklist();
    // The title and progress row appear only when a list was found.
    if (list) {
      out.push_back(HStack({stack({Text(list->title.empty() ? "Your checklist" : list->title)
                                       .font(rounded(small ? 14 : 18, Weight::semibold))
                                       .lineLimit(1)
                                       .privacySensitive(),
                                   Text(progressText(*list))
                                       .font(Font::styled(TextStyle::caption2))
                                       .foreground(textAt(0.6))},
                                  HAlign::leading, 3),
                            Spacer(0), progressRing(*list)},
                           VAlign::center, 10));
    }
    std::vector<WidgetTask> tasks = card.visibleTasks();
    if (tasks.empty()) {
      // A found list with no items reads as done. A selection that matched nothing reads as
      // unavailable. With nothing selected and no lists or open items, the card shows the
      // empty-start text.
      std::string text = list ? "All done. Nicely done."
                         : card.selectedList
                             ? "This list is unavailable.\nChoose another in Edit Widget."
                             : "A fresh page.\nStart a list in Tamrel.";
      out.push_back(messageState("checkmark.seal", std::move(text)));
      return;
    }
    // A large card lists up to six tasks and the others up to two; the rest are not shown.
    std::size_t shown = card.size == TamrelWidgetSize::large ? 6 : 2;
    for (std::size_t i = 0; i < tasks.size() && i < shown; ++i) out.push_back(taskRow(tasks[i]));
    if (card.size == TamrelWidgetSize::large) {
      out.push_back(Spacer(0));
      out.push_back(footer());
    }
  }

  View captureContent() const {
    return stack({Text(small ? "A thought?" : "What\u2019s on your mind?")
                      .font(rounded(small ? 24 : 25, Weight::semibold))
                      .lineLimit(2)
                      .minimumScaleFactor(0.8),
                  Spacer(0), captureButton()},
                 HAlign::leading, 12);
  }

  View body() const {
    std::vector<View> column{header()};
    // Capture is checked first, so it draws without a snapshot. A missing snapshot then shows the
    // entry's message, and hidden details come before any per-kind content.
    if (card.kind == TamrelWidgetKind::capture) {
      column.push_back(captureContent());
    } else if (!card.snapshot) {
      column.push_back(messageState("arrow.triangle.2.circlepath", card.message));
    } else if (!card.showDetails) {
      column.push_back(privacyPlaceholder());
    } else if (card.kind == TamrelWidgetKind::day) {
      dayContent(column);
    } else if (card.kind == TamrelWidgetKind::next) {
      nextContent(column);
    } else {
      checklistContent(column);
    }
    // The status line follows whichever branch was drawn, capture included.
    if (card.status)
      column.push_back(Text(*card.status)
                           .font(Font::styled(TextStyle::caption2))
                           .foreground(textAt(0.65))
                           .lineLimit(1));
    FrameSpec fill;
    fill.maxWidth = infinity;
    fill.maxHeight = infinity;
    fill.alignment = Alignment::topLeading();
    return stack(std::move(column), HAlign::leading, small ? 9 : 12)
        .frame(fill)
        .foreground(text)
        .tint(accent);
  }
};

}  // namespace

View TamrelWidgetCard::body() const {
  // The Card is a temporary that refers to *this, and it lives only until its body is built.
  return Card(*this).body();
}

}  // namespace tamrel
