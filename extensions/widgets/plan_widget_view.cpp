/*
 * Turns one timeline entry and a widget kind into what the host presents. body() picks the content
 * and adds the palette's background and the tap link. Accessory families get compact Lock Screen
 * layouts built from the first reminder, and a capture widget there becomes a single icon.
 * Home-screen families get a TamrelWidgetCard filled by card(). For that card, selectedList() maps
 * the configured checklist's "account:list" id to a bare list id, and a fresh entry gets a button
 * for each task.
 */
#include "extensions/widgets/plan_widget_view.hpp"

#include <utility>

#include "extensions/widgets/widget_background.hpp"
#include "extensions/widgets/widget_intents.hpp"

namespace tamrel {

using namespace ui;
using metrics::Family;

// Every family other than systemSmall and systemLarge, the accessory ones included, maps to the
// medium card.
TamrelWidgetSize PlanWidgetView::size(Family family) {
  switch (family) {
    case Family::systemSmall:
      return TamrelWidgetSize::small;
    case Family::systemLarge:
      return TamrelWidgetSize::large;
    default:
      return TamrelWidgetSize::medium;
  }
}

std::string PlanWidgetView::widgetURL(TamrelWidgetKind kind) {
  // A capture widget opens a new thought; every other kind opens the notebook.
  return kind == TamrelWidgetKind::capture ? "tamrel://workspace?action=new"
                                           : "tamrel://workspace?action=notebook";
}

const AppPalette& PlanWidgetView::palette() const {
  return Theme::palette(entry.configuration.palette.rawValue());
}

std::optional<std::string> PlanWidgetView::selectedList() const {
  // Only the checklist kind has a selection.
  if (kind != TamrelWidgetKind::checklist) return std::nullopt;
  const std::optional<ChecklistEntity>& checklist = entry.configuration.checklist;
  if (!checklist) return std::nullopt;
  // For example, account "a1" and checklist id "a1:groceries" give "groceries". The id
  // "b2:groceries" gives selectionUnavailable.
  std::string prefix = entry.account + ":";
  // The emptiness check stops an entry without an account from matching ids that merely begin with
  // ":".
  if (!entry.account.empty() && checklist->id.starts_with(prefix))
    return checklist->id.substr(prefix.size());
  return std::string(TamrelWidgetCard::selectionUnavailable);
}

TamrelWidgetCard PlanWidgetView::card() const {
  TamrelWidgetCard card;
  card.kind = kind;
  card.size = size(family);
  card.palette = palette();
  card.snapshot = entry.snapshot;
  card.showDetails = entry.configuration.showDetails;
  card.selectedList = selectedList();
  card.date = entry.date;
  card.message = entry.message;
  card.status = entry.notice;
  // With a notice present, taskControl stays empty, so the card draws plain labels instead of
  // buttons.
  if (!entry.notice) {
    // Tasks of a fresh snapshot can be ticked; a saved copy's cannot (its items may be gone).
    card.taskControl = [account = entry.account, palette = card.palette](const WidgetTask& task) {
      return Button(CompleteTamrelTask(task, account).call(), WidgetTaskLabel{task, palette}.body())
          .buttonStyle(ButtonStyle::plain);
    };
  }
  return card;
}

namespace {

// The first reminder, when details are shown and the snapshot has one.
const WidgetReminder* shownReminder(const PlanEntry& entry) {
  // Hidden details give no reminder even when the snapshot has one, so neither accessory layout
  // ever prints a reminder's text or time then.
  if (!entry.configuration.showDetails || !entry.snapshot || entry.snapshot->reminders.empty())
    return nullptr;
  return &entry.snapshot->reminders.front();
}

View circular(const PlanEntry& entry) {
  const WidgetReminder* reminder = shownReminder(entry);
  View second = reminder ? Text(DateText{reminder->due, DateStyle::time})
                               .font(Font::system(10, Weight::semibold))
                               .minimumScaleFactor(0.7)
                               .privacySensitive()
                         : Text("Tamrel").font(Font::system(10));
  return VStack({Symbol("bell"), std::move(second)}, HAlign::center, 1);
}

View rectangular(const PlanEntry& entry) {
  std::vector<View> lines{Label("Up next", "bell").font(Font::styled(TextStyle::headline))};
  if (const WidgetReminder* reminder = shownReminder(entry)) {
    lines.push_back(Text(reminder->text).lineLimit(1).privacySensitive());
    lines.push_back(Text(DateText{reminder->due, DateStyle::relative})
                        .font(Font::styled(TextStyle::caption))
                        .privacySensitive());
  } else {
    // The checks run in order: hidden details first, then a missing snapshot, then a snapshot with
    // no reminders.
    std::string text = !entry.configuration.showDetails ? "Open Tamrel for your details"
                       : !entry.snapshot                ? "Open Tamrel to connect"
                                                        : "Nothing scheduled";
    lines.push_back(Text(std::move(text)).font(Font::styled(TextStyle::caption)).lineLimit(2));
  }
  // Leading-aligned in the widget, however short its lines.
  return VStack(std::move(lines), HAlign::leading, 2).maxWidth(Alignment::leading());
}

}  // namespace

View PlanWidgetView::content() const {
  bool accessory = family == Family::accessoryCircular || family == Family::accessoryRectangular;
  // A capture widget on the Lock Screen shows this icon whatever the entry holds.
  if (accessory && kind == TamrelWidgetKind::capture)
    return Symbol("square.and.pencil")
        .font(Font::styled(TextStyle::title2))
        .accessibilityLabel("Write a new thought");
  if (family == Family::accessoryCircular) return circular(entry);
  if (family == Family::accessoryRectangular) return rectangular(entry);
  const AppPalette& colours = palette();
  // The card's colour scheme follows the palette, so a light or dark palette looks the same in
  // either system appearance.
  return card().body().colorScheme(colours.colorScheme());
}

widgetkit::WidgetPresentation PlanWidgetView::body() const {
  widgetkit::WidgetPresentation out;
  out.content = content();
  // The container background is built from the same palette that colours the content.
  out.containerBackground = TamrelWidgetBackground{palette()}.body();
  out.containerBackgroundAlignment = Alignment::center();
  out.widgetURL = widgetURL(kind);
  return out;
}

}  // namespace tamrel
