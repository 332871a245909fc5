// The widget views as trees: what each kind, family, snapshot state and selection shows, the
// entry view's choices (size, palette, selection, buttons, links), and the Lock Screen layouts.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "extensions/widgets/lab_automation_activity.hpp"
#include "extensions/widgets/plan_widget_view.hpp"
#include "extensions/widgets/task_live_activity.hpp"
#include "extensions/widgets/widget_bundle.hpp"
#include "extensions/widgets/widget_card.hpp"
#include "extensions/widgets/widget_intents.hpp"
#include "platform/ui/query.hpp"

namespace tamrel {
namespace {

using ui::Tree;
using widgetkit::Family;

constexpr double entryDate = 1'700'000'000;

WidgetTask task(int line, std::string text, std::string note = "n1") {
  return {std::move(note), "Groceries", line, std::move(text), 7};
}

std::vector<WidgetTask> tasks(int count, const std::string& prefix = "Task ") {
  std::vector<WidgetTask> out;
  for (int i = 1; i <= count; ++i) out.push_back(task(i, prefix + std::to_string(i)));
  return out;
}

// Two shared lists (the second untitled and empty), five open items, one reminder.
WidgetSnapshot fullSnapshot() {
  WidgetSnapshot s;
  s.reminders = {{"r1", "Dentist", entryDate + 2400}, {"r2", "Call Mum", entryDate + 9000}};
  s.items = tasks(5, "Open ");
  s.lists = std::vector<WidgetChecklist>{
      {"L1", "Groceries", 5, 2, {task(0, "Milk"), task(1, "Bread"), task(2, "Eggs")}},
      {"L2", "", 0, 0, {}}};
  return s;
}

// A snapshot with nothing in it: no reminders, no items, an empty list of lists.
WidgetSnapshot emptySnapshot() {
  WidgetSnapshot s;
  s.lists = std::vector<WidgetChecklist>{};
  return s;
}

enum class State { none, fresh, savedOffline, empty };

PlanEntry entryFor(State state, std::string account = "acct") {
  PlanEntry e;
  e.date = entryDate;
  e.message = "Open Tamrel to connect";
  if (state == State::none) return e;
  e.account = std::move(account);
  e.snapshot = state == State::empty ? emptySnapshot() : fullSnapshot();
  if (state == State::savedOffline) e.notice = "Saved agenda \u00B7 offline";
  return e;
}

Tree contentOf(const PlanEntry& entry, TamrelWidgetKind kind, Family family) {
  return Tree(PlanWidgetView{entry, kind, family}.content());
}

bool shows(const Tree& tree, const std::string& text) {
  return tree.hasText(text) || tree.label(text).has_value();
}

std::string dump(const Tree& tree) {
  std::string out;
  for (const std::string& t : tree.texts()) out += "[" + t + "] ";
  return out;
}

// Each case builds a fresh entry in the given state, optionally selects a checklist entity, draws
// one kind at one family, and checks that every `shown` text appears and every `hidden` text does
// not. A text counts as shown when it is either visible text or an accessibility label.
TEST(WidgetCard, ContentByKindFamilyStateAndSelection) {
  using K = TamrelWidgetKind;
  // Each `checklist` entity id has the form "account:list". A prefix other than the entry's
  // account "acct" makes the list unavailable, and so does an unknown list id such as "gone".
  struct Case {
    K kind;
    Family family;
    State state;
    std::optional<std::string> checklist;  // the configured entity id
    std::vector<std::string> shown, hidden;
  };
  // `unavailable`, `freshPage` and `placeholder` are multi-line strings, so each must match one
  // whole text node, line break included.
  const std::string unavailable = "This list is unavailable.\nChoose another in Edit Widget.";
  const std::string freshPage = "A fresh page.\nStart a list in Tamrel.";
  const std::string placeholder = "Your day.\nJust for you.";
  for (const Case& c : std::vector<Case>{
           // No snapshot: the header, the loader's message, nothing else.
           {K::day,
            Family::systemSmall,
            State::none,
            {},
            {"YOUR DAY", "Open Tamrel to connect"},
            {"to do", "A little room\nto breathe."}},
           {K::next,
            Family::systemMedium,
            State::none,
            {},
            {"UP NEXT", "Open Tamrel to connect"},
            {"In", "Nothing scheduled.\nEnjoy the breathing room."}},
           {K::checklist,
            Family::systemLarge,
            State::none,
            {"acct:L1"},
            {"CHECKLIST", "Open Tamrel to connect"},
            {"Groceries", unavailable, "Updated"}},
           // The capture card draws no snapshot data in any state.
           {K::capture,
            Family::systemSmall,
            State::fresh,
            {},
            {"A thought?", "Write a thought"},
            {"Dentist", "Open 1"}},
           {K::capture,
            Family::systemMedium,
            State::none,
            {},
            {"What\u2019s on your mind?", "Write a thought"},
            {"Open Tamrel to connect"}},
           // Day.
           {K::day,
            Family::systemSmall,
            State::fresh,
            {},
            {"Dentist", "5", "to do"},
            {"things to do", "Open 1"}},
           {K::day,
            Family::systemMedium,
            State::fresh,
            {},
            {"Dentist", "things to do", "Complete Open 1", "Complete Open 2"},
            {"Complete Open 3", "MAKE A LITTLE SPACE", "Call Mum"}},
           {K::day,
            Family::systemLarge,
            State::fresh,
            {},
            {"Complete Open 1", "Complete Open 2", "MAKE A LITTLE SPACE", "Complete Open 3",
             "Complete Open 4", "Write a thought", "Updated", "TAMREL"},
            {"Complete Open 5", "Pick up a thought or start a list."}},
           {K::day,
            Family::systemLarge,
            State::savedOffline,
            {},
            {"Saved", "Saved agenda \u00B7 offline", "Complete Open 1"},
            {"Updated"}},
           {K::day,
            Family::systemSmall,
            State::empty,
            {},
            {"A little room\nto breathe.", "0", "to do"},
            {"Dentist"}},
           {K::day,
            Family::systemMedium,
            State::empty,
            {},
            {"Room for\nsomething good.", "Nothing on your list."},
            {}},
           {K::day,
            Family::systemLarge,
            State::empty,
            {},
            {"Room for\nsomething good.", "Pick up a thought or start a list."},
            {}},
           // Next.
           {K::next, Family::systemSmall, State::fresh, {}, {"Dentist", "In"}, {"Call Mum"}},
           {K::next,
            Family::systemMedium,
            State::savedOffline,
            {},
            {"Dentist", "In", "Saved agenda \u00B7 offline"},
            {}},
           {K::next,
            Family::systemMedium,
            State::empty,
            {},
            {"Nothing scheduled.\nEnjoy the breathing room."},
            {"In"}},
           // Checklist: the first list without a selection, the chosen one, another account's.
           {K::checklist,
            Family::systemSmall,
            State::fresh,
            {},
            {"Groceries", "2 of 5 complete", "Complete Milk", "Complete Bread"},
            {"Complete Eggs", "Complete Open 1"}},
           {K::checklist,
            Family::systemLarge,
            State::fresh,
            {"acct:L1"},
            {"Groceries", "Complete Eggs", "Updated"},
            {"Complete Open 1"}},
           {K::checklist,
            Family::systemMedium,
            State::fresh,
            {"acct:L2"},
            {"Your checklist", "0 of 0 complete", "All done. Nicely done."},
            {"Groceries"}},
           {K::checklist,
            Family::systemMedium,
            State::fresh,
            {"other:L1"},
            {unavailable},
            {"Groceries", "2 of 5 complete", "Complete Milk"}},
           {K::checklist,
            Family::systemMedium,
            State::fresh,
            {"acct:gone"},
            {unavailable},
            {"Groceries"}},
           {K::checklist,
            Family::systemMedium,
            State::savedOffline,
            {"acct:L1"},
            {"Groceries", "Complete Milk", "Saved agenda \u00B7 offline"},
            {}},
           {K::checklist, Family::systemMedium, State::empty, {}, {freshPage}, {unavailable}},
           {K::checklist,
            Family::systemMedium,
            State::empty,
            {"acct:L1"},
            {unavailable},
            {freshPage}},
       }) {
    // Every case starts from `entryFor`, so the account is "acct" and the configuration holds its
    // defaults apart from the checklist.
    PlanEntry entry = entryFor(c.state);
    // The entity's display name "chosen" is never checked; only its id drives the selection.
    if (c.checklist) entry.configuration.checklist = ChecklistEntity{*c.checklist, "chosen"};
    Tree tree = contentOf(entry, c.kind, c.family);
    // `where` names the kind, family and state as numbers and appends every text drawn, so a
    // failure message shows the whole card.
    std::string where = std::string(rawValue(c.kind)) + " family " +
                        std::to_string(static_cast<int>(c.family)) + " state " +
                        std::to_string(static_cast<int>(c.state)) + ": " + dump(tree);
    for (const std::string& text : c.shown)
      EXPECT_TRUE(shows(tree, text)) << text << " in " << where;
    for (const std::string& text : c.hidden)
      EXPECT_FALSE(shows(tree, text)) << text << " in " << where;
    // No case here turns details off, so the privacy placeholder must never appear.
    // `DetailsOffShowThePrivacyPlaceholderAndNoPersonalData` covers the opposite.
    EXPECT_EQ(shows(tree, placeholder), false) << where;
  }
}

// Nine runs, one for each data-bearing kind (day, next, checklist) at each Home Screen family, all
// with a full snapshot but details switched off.
TEST(WidgetCard, DetailsOffShowThePrivacyPlaceholderAndNoPersonalData) {
  for (TamrelWidgetKind kind :
       {TamrelWidgetKind::day, TamrelWidgetKind::next, TamrelWidgetKind::checklist}) {
    for (Family family : {Family::systemSmall, Family::systemMedium, Family::systemLarge}) {
      PlanEntry entry = entryFor(State::fresh);
      entry.configuration.showDetails = false;
      Tree tree = contentOf(entry, kind, family);
      EXPECT_TRUE(tree.hasText("Your day.\nJust for you."));
      // The small family gets the shorter prompt and no `lock.shield` symbol. Medium and large get
      // the longer prompt and the symbol.
      bool small = family == Family::systemSmall;
      EXPECT_TRUE(
          tree.hasText(small ? "Open Tamrel for details" : "Open Tamrel to see your details."));
      EXPECT_EQ(tree.symbol("lock.shield").has_value(), !small);
      // The reminder title, the list title, an open item and a list item all stand for personal
      // data, and none may be drawn.
      for (const char* personal : {"Dentist", "Groceries", "Open 1", "Milk"})
        EXPECT_FALSE(shows(tree, personal)) << personal;
      // The header's weekday is the only date left.
      EXPECT_EQ(tree.dates().size(), small ? 0u : 1u);
    }
  }
  // Without a snapshot the message wins over the placeholder.
  PlanEntry none = entryFor(State::none);
  // With no snapshot at all, turning details off still leaves the "Open Tamrel to connect"
  // message, and no placeholder appears.
  none.configuration.showDetails = false;
  EXPECT_FALSE(contentOf(none, TamrelWidgetKind::day, Family::systemMedium)
                   .hasText("Your day.\nJust for you."));
}

// Checks the card's own selection logic, without a view or an entry. It covers which checklist is
// picked, which tasks it lists, and what count it reports.
TEST(WidgetCard, ListsAndCountsFollowTheSelection) {
  // `visible` is the expected number of tasks from `visibleTasks()`, and `count` is the expected
  // result of `openCount()`.
  struct Case {
    TamrelWidgetKind kind;
    std::optional<std::string> selected;
    bool lists;  // the snapshot has lists
    std::optional<std::int64_t> openCount;
    std::optional<std::string> checklist;  // the selected checklist's id
    std::size_t visible;
    std::int64_t count;
  };
  using K = TamrelWidgetKind;
  // How the cases resolve. With no selection, the first list L1 is picked. An unknown id such as
  // "nope" picks no list and shows no rows, but an explicit snapshot `openCount` of 9 still comes
  // through. Without lists, a checklist card falls back to the snapshot's five items. Day and next
  // cards list the five items while still resolving L1, and an `openCount` of 12 overrides the
  // item count of 5.
  for (const Case& c : std::vector<Case>{
           {K::checklist, {}, true, {}, "L1", 3, 3},
           {K::checklist, "L2", true, {}, "L2", 0, 0},
           {K::checklist, "nope", true, 9, {}, 0, 9},
           {K::checklist, "unavailable", true, {}, {}, 0, 0},
           {K::checklist, {}, false, {}, {}, 5, 5},
           {K::checklist, "L1", false, {}, {}, 0, 0},
           {K::day, {}, true, {}, "L1", 5, 5},
           {K::day, {}, true, 12, "L1", 5, 12},
           {K::next, "L1", true, {}, "L1", 5, 5},
       }) {
    TamrelWidgetCard card;
    card.kind = c.kind;
    card.selectedList = c.selected;
    card.snapshot = fullSnapshot();
    // `openCount` is assigned even when the case leaves it empty. That clears whatever the
    // snapshot held, so the count comes from the data unless a case sets it.
    card.snapshot->openCount = c.openCount;
    // `reset` makes the lists absent, which differs from `emptySnapshot`'s present but empty
    // vector.
    if (!c.lists) card.snapshot->lists.reset();
    const WidgetChecklist* list = card.selectedChecklist();
    EXPECT_EQ(list ? std::optional<std::string>(list->id) : std::nullopt, c.checklist);
    EXPECT_EQ(card.visibleTasks().size(), c.visible);
    EXPECT_EQ(card.openCount(), c.count);
  }
  // A card with no snapshot selects nothing, lists nothing and counts zero, whatever its kind.
  TamrelWidgetCard none;
  none.kind = TamrelWidgetKind::checklist;
  EXPECT_EQ(none.selectedChecklist(), nullptr);
  EXPECT_TRUE(none.visibleTasks().empty());
  EXPECT_EQ(none.openCount(), 0);
}

// The fraction is completed over total held to [0, 1]. For example, 2 of 5 gives 0.4. 7 of 5 and 3
// of 0 fill the ring, while 0 of 0 and -2 of 5 leave it empty. The text always shows the raw
// numbers.
TEST(WidgetCard, RingsShowTheHeldFractionAndTheProgressText) {
  struct Case {
    std::int64_t completed, total;
    double fraction;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{
           {2, 5, 0.4, "2 of 5 complete"},
           {0, 0, 0, "0 of 0 complete"},
           {5, 5, 1, "5 of 5 complete"},
           {7, 5, 1, "7 of 5 complete"},  // more done than there are: a full ring, no more
           {3, 0, 1, "3 of 0 complete"},
           {-2, 5, 0, "-2 of 5 complete"},
       }) {
    // The fields are ordered id, title, total, completed, items, so `c.total` comes before
    // `c.completed` here.
    WidgetChecklist list{"L", "List", c.total, c.completed, {task(0, "A")}};
    EXPECT_DOUBLE_EQ(progressFraction(list), c.fraction) << c.text;
    EXPECT_EQ(progressText(list), c.text);
    TamrelWidgetCard card;
    card.kind = TamrelWidgetKind::checklist;
    card.size = TamrelWidgetSize::medium;
    // The snapshot holds only this one list and no selection is set, so the card draws it as the
    // first list.
    card.snapshot = WidgetSnapshot{};
    card.snapshot->lists = std::vector<WidgetChecklist>{list};
    Tree tree(card.body());
    // The ring is found through its accessibility label, which is the progress text. Only shapes
    // after it in tree order are searched for the arc.
    std::optional<ui::Found> ring = tree.label(c.text);
    ASSERT_TRUE(ring) << c.text;
    // The ring's arc is its second circle: drawn from the top over the held fraction.
    std::vector<ui::Found> arcs = tree.all([&](const ui::Found& f) {
      return f.view->kind == ui::Kind::shape && f.index > ring->index && f.view->shape.stroked &&
             f.view->shape.color.opacity == 1;
    });
    ASSERT_FALSE(arcs.empty());
    // The arc starts at 0 and ends at the fraction: 0.4 for 2 of 5, and 1 for 7 of 5 rather than
    // 1.4.
    EXPECT_DOUBLE_EQ(arcs.front().view->shape.trimFrom, 0);
    EXPECT_DOUBLE_EQ(arcs.front().view->shape.trimTo, c.fraction) << c.text;
  }
}

// The card uses "Due" only when the front reminder falls strictly before the entry date. At an
// offset of 0 it still reads "In", and the two words never appear together.
TEST(WidgetCard, DueLineFooterLabelAndTaskCounts) {
  // "Due" only for a reminder already past the card's date.
  for (auto [offset, word] :
       std::vector<std::pair<double, std::string>>{{-1, "Due"}, {0, "In"}, {1, "In"}}) {
    PlanEntry entry = entryFor(State::fresh);
    // The front reminder is Dentist, the one a next card shows, so moving its due time is what
    // changes the word.
    entry.snapshot->reminders.front().due = entryDate + offset;
    Tree tree = contentOf(entry, TamrelWidgetKind::next, Family::systemSmall);
    EXPECT_TRUE(tree.hasText(word)) << offset;
    EXPECT_FALSE(tree.hasText(word == "Due" ? "In" : "Due")) << offset;
  }
  // The large footer: "Saved" with a status, else a refresh hint when the service warned.
  struct Footer {
    bool notice;
    std::optional<std::vector<std::string>> warnings;
    std::string label;
  };
  // A notice beats warnings and shows "Saved". Only a non-empty warnings list gives the refresh
  // hint. An empty list behaves like no warnings and shows "Updated".
  for (const Footer& f :
       std::vector<Footer>{{true, std::vector<std::string>{"x"}, "Saved"},
                           {false, std::vector<std::string>{"x"}, "Agenda needs a refresh"},
                           {false, std::vector<std::string>{}, "Updated"},
                           {false, std::nullopt, "Updated"}}) {
    PlanEntry entry = entryFor(f.notice ? State::savedOffline : State::fresh);
    entry.snapshot->warnings = f.warnings;
    for (TamrelWidgetKind kind : {TamrelWidgetKind::day, TamrelWidgetKind::checklist})
      EXPECT_TRUE(contentOf(entry, kind, Family::systemLarge).hasText(f.label)) << f.label;
  }
  // A next card without reminders says why when the service warned.
  PlanEntry warned = entryFor(State::empty);
  warned.snapshot->warnings = std::vector<std::string>{"calendar"};
  EXPECT_TRUE(contentOf(warned, TamrelWidgetKind::next, Family::systemMedium)
                  .hasText("Couldn\u2019t refresh your agenda"));
  // How many tasks each checklist size lists, and the day card's lower section.
  PlanEntry ten = entryFor(State::fresh);
  ten.snapshot->lists->front().items = tasks(10);
  for (auto [family, count] : std::vector<std::pair<Family, std::size_t>>{
           {Family::systemSmall, 2}, {Family::systemMedium, 2}, {Family::systemLarge, 6}}) {
    Tree tree = contentOf(ten, TamrelWidgetKind::checklist, family);
    // Rows are counted as buttons because this fresh entry has no notice, so every drawn task is a
    // tick button.
    std::size_t rows = tree.ofKind(ui::Kind::button).size();
    EXPECT_EQ(rows, count);
  }
  // With five items, the large day card shows four and hides both the fifth and the hint. With
  // only two items, both tasks show and the lower section adds "Pick up a thought or start a
  // list.".
  PlanEntry two = entryFor(State::fresh);
  two.snapshot->items = tasks(2);
  Tree large = contentOf(two, TamrelWidgetKind::day, Family::systemLarge);
  EXPECT_TRUE(large.hasText("Pick up a thought or start a list."));
  EXPECT_EQ(large.ofKind(ui::Kind::button).size(), 2u);
}

// Home Screen families map to card sizes. The extra-large and inline families fall back to the
// medium card. The circular and rectangular families draw Lock Screen layouts with no "YOUR DAY"
// header.
TEST(PlanWidgetView, FamilyChoosesTheCardSizeOrTheLockScreenLayout) {
  PlanEntry entry = entryFor(State::fresh);
  struct Case {
    Family family;
    std::optional<TamrelWidgetSize> size;  // none: a Lock Screen layout
    std::string sign;                      // a text only that drawing shows
  };
  for (const Case& c : std::vector<Case>{
           {Family::systemSmall, TamrelWidgetSize::small, "to do"},
           {Family::systemMedium, TamrelWidgetSize::medium, "things to do"},
           {Family::systemLarge, TamrelWidgetSize::large, "MAKE A LITTLE SPACE"},
           {Family::systemExtraLarge, TamrelWidgetSize::medium, "things to do"},
           {Family::accessoryInline, TamrelWidgetSize::medium, "things to do"},
           {Family::accessoryCircular, std::nullopt, ""},
           {Family::accessoryRectangular, std::nullopt, "Up next"},
       }) {
    Tree tree = contentOf(entry, TamrelWidgetKind::day, c.family);
    // The header shows exactly when the family maps to a card size, so it also tells the two kinds
    // of layout apart.
    EXPECT_EQ(tree.hasText("YOUR DAY"), c.size.has_value()) << static_cast<int>(c.family);
    if (c.size) {
      EXPECT_EQ(PlanWidgetView::size(c.family), *c.size);
    }
    // The circular layout draws no distinctive text, so it is skipped here and recognised by its
    // `bell` symbol below.
    if (!c.sign.empty()) {
      EXPECT_TRUE(tree.hasText(c.sign)) << static_cast<int>(c.family);
    }
  }
  EXPECT_TRUE(contentOf(entry, TamrelWidgetKind::day, Family::accessoryCircular).symbol("bell"));
}

// The entity id is split at its first colon. The part before it must equal the entry's account
// exactly, and the rest is the list id. For example, "a7:b2:c" gives "b2:c", while "a77:b2", a
// bare "b2", or any id with an empty account give "unavailable". Only checklist cards select at
// all.
TEST(PlanWidgetView, SelectionComesFromAChecklistOfTheEntrysAccount) {
  struct Case {
    TamrelWidgetKind kind;
    std::string account;
    std::optional<std::string> entity;
    std::optional<std::string> selection;
  };
  using K = TamrelWidgetKind;
  for (const Case& c : std::vector<Case>{
           {K::checklist, "a7", "a7:b2", "b2"},
           {K::checklist, "a7", "a7:b2:c", "b2:c"},
           {K::checklist, "a7", "a77:b2", "unavailable"},
           {K::checklist, "a7", "b2", "unavailable"},
           {K::checklist, "", "a7:b2", "unavailable"},
           {K::checklist, "", ":b2", "unavailable"},
           {K::checklist, "a7", std::nullopt, std::nullopt},
           {K::day, "a7", "a7:b2", std::nullopt},
           {K::next, "a7", "a7:b2", std::nullopt},
       }) {
    // `entryFor` stores the case's account as given, an empty string included.
    PlanEntry entry = entryFor(State::fresh, c.account);
    if (c.entity) entry.configuration.checklist = ChecklistEntity{*c.entity, "t"};
    EXPECT_EQ((PlanWidgetView{entry, c.kind, Family::systemMedium}.selectedList()), c.selection)
        << c.account << " " << c.entity.value_or("-");
  }
}

// A notice, whatever its wording, turns tasks into plain labelled rows that cannot be tapped.
// Without a notice, each task is a plain-style button whose tap yields a `CompleteTamrelTask`
// intent.
TEST(PlanWidgetView, TasksAreTickButtonsUnlessTheEntryHasANotice) {
  for (std::optional<std::string> notice :
       {std::optional<std::string>{}, std::optional<std::string>{"Saved agenda \u00B7 offline"},
        std::optional<std::string>{"Saved agenda \u00B7 Tamrel offline"}}) {
    PlanEntry entry = entryFor(State::fresh, "acct-9");
    entry.notice = notice;
    Tree tree = contentOf(entry, TamrelWidgetKind::checklist, Family::systemMedium);
    std::vector<ui::Found> buttons = tree.ofKind(ui::Kind::button);
    // The task label must exist in both branches, so it is the button, not the row, that the
    // notice removes.
    ASSERT_TRUE(tree.label("Complete Milk"));
    if (notice) {
      EXPECT_TRUE(buttons.empty());
      // Tapping a label with no button behind it throws the project's `Error`, so the test expects
      // that throw.
      EXPECT_THROW(tree.tap("Complete Milk"), Error);
      EXPECT_TRUE(tree.hasText(*notice));
      continue;
    }
    // The medium checklist card draws Milk and Bread from L1, so there are exactly two buttons.
    ASSERT_EQ(buttons.size(), 2u);
    EXPECT_EQ(buttons[0].environment.buttonStyle, ui::ButtonStyle::plain);
    ui::TapResult tapped = tree.tap("Complete Bread");
    ASSERT_TRUE(tapped.intent);
    std::optional<CompleteTamrelTask> intent = CompleteTamrelTask::fromCall(*tapped.intent);
    ASSERT_TRUE(intent);
    EXPECT_EQ(intent->account, "acct-9");
    EXPECT_EQ(intent->note, "n1");
    EXPECT_EQ(intent->line, 1);
    EXPECT_EQ(intent->revision, 7);
    EXPECT_EQ(intent->text, "Bread");
  }
  // The card alone, without a control, draws plain labels.
  TamrelWidgetCard card;
  card.kind = TamrelWidgetKind::day;
  card.size = TamrelWidgetSize::large;
  card.snapshot = fullSnapshot();
  Tree plain(card.body());
  EXPECT_TRUE(plain.ofKind(ui::Kind::button).empty());
  EXPECT_TRUE(plain.label("Complete Open 4"));
}

// Each kind is checked at five families. The widget URL depends only on the kind: capture opens a
// new thought, and every other kind opens the notebook. The container background is always a
// single linear gradient.
TEST(PlanWidgetView, LinksPaletteAndBackground) {
  for (TamrelWidgetKind kind : {TamrelWidgetKind::day, TamrelWidgetKind::next,
                                TamrelWidgetKind::checklist, TamrelWidgetKind::capture}) {
    for (Family family : {Family::systemSmall, Family::systemMedium, Family::systemLarge,
                          Family::accessoryCircular, Family::accessoryRectangular}) {
      widgetkit::WidgetPresentation p = PlanWidgetView{entryFor(State::fresh), kind, family}.body();
      EXPECT_EQ(p.widgetURL, kind == TamrelWidgetKind::capture
                                 ? "tamrel://workspace?action=new"
                                 : "tamrel://workspace?action=notebook");
      ASSERT_TRUE(p.containerBackground);
      EXPECT_TRUE(Tree(*p.containerBackground).ofKind(ui::Kind::linearGradient).size() == 1);
    }
  }
  // The capture button links to a new thought; a large day card has one too.
  for (auto [kind, family] : std::vector<std::pair<TamrelWidgetKind, Family>>{
           {TamrelWidgetKind::capture, Family::systemSmall},
           {TamrelWidgetKind::capture, Family::systemMedium},
           {TamrelWidgetKind::day, Family::systemLarge}}) {
    Tree tree = contentOf(entryFor(State::fresh), kind, family);
    EXPECT_EQ(tree.tap("Write a new thought").url, "tamrel://workspace?action=new");
  }
  // The card's colour scheme follows the palette.
  for (auto [palette, scheme] : std::vector<std::pair<WidgetPalette, ui::ColorScheme>>{
           {WidgetPalette::Case::sandstone, ui::ColorScheme::light},
           {WidgetPalette::Case::ember, ui::ColorScheme::dark},
           {WidgetPalette::Case::tamrel, ui::ColorScheme::dark}}) {
    PlanEntry entry = entryFor(State::fresh);
    entry.configuration.palette = palette;
    Tree tree = contentOf(entry, TamrelWidgetKind::day, Family::systemSmall);
    std::optional<ui::Found> text = tree.text("to do");
    ASSERT_TRUE(text);
    EXPECT_EQ(text->environment.colorScheme, scheme);
    // The scheme is checked on a text and on the root node, so it has to hold from the top of the
    // tree down.
    EXPECT_EQ(tree.nodes().front().view->environment.colorScheme, scheme);
  }
}

// Each case compares the exact ordered list of literal texts. It also counts the dates, all of
// which must be privacy-sensitive, and checks that no palette foreground colour is set anywhere in
// the layout.
TEST(PlanWidgetView, LockScreenLayouts) {
  struct Case {
    TamrelWidgetKind kind;
    Family family;
    State state;
    bool details;
    std::vector<std::string> texts;  // every literal text, in order
    std::size_t privateDates;        // privacy-sensitive date texts
  };
  using K = TamrelWidgetKind;
  // The circular next layout shows only a date when it has a reminder and details are on.
  // Otherwise it falls back to the word "Tamrel". The rectangular layout always starts with "Up
  // next".
  const Family circular = Family::accessoryCircular, rectangular = Family::accessoryRectangular;
  for (const Case& c : std::vector<Case>{
           {K::next, circular, State::fresh, true, {}, 1},
           {K::next, circular, State::fresh, false, {"Tamrel"}, 0},
           {K::next, circular, State::none, true, {"Tamrel"}, 0},
           {K::next, circular, State::empty, true, {"Tamrel"}, 0},
           {K::next, rectangular, State::fresh, true, {"Up next", "Dentist"}, 1},
           {K::next,
            rectangular,
            State::fresh,
            false,
            {"Up next", "Open Tamrel for your details"},
            0},
           {K::next, rectangular, State::none, true, {"Up next", "Open Tamrel to connect"}, 0},
           {K::next,
            rectangular,
            State::none,
            false,
            {"Up next", "Open Tamrel for your details"},
            0},
           {K::next, rectangular, State::empty, true, {"Up next", "Nothing scheduled"}, 0},
           {K::capture, circular, State::fresh, true, {}, 0},
           {K::capture, rectangular, State::none, true, {}, 0},
       }) {
    PlanEntry entry = entryFor(c.state);
    entry.configuration.showDetails = c.details;
    // Sandstone is set so that any foreground colour the palette added would show up in the
    // environment check at the end.
    entry.configuration.palette = WidgetPalette::Case::sandstone;
    Tree tree = contentOf(entry, c.kind, c.family);
    // `texts()` holds only literal texts, so dates are counted separately below.
    EXPECT_EQ(tree.texts(), c.texts) << dump(tree);
    std::size_t privateDates = 0;
    for (const ui::Found& d : tree.dates()) privateDates += d.privacySensitive ? 1 : 0;
    EXPECT_EQ(privateDates, c.privateDates);
    // Both counts must equal `privateDates`, so a date that is not privacy-sensitive fails even
    // when the sensitive count is right.
    EXPECT_EQ(tree.dates().size(), c.privateDates) << "every date shown is privacy-sensitive";
    // When the reminder title appears, it must be privacy-sensitive as well.
    if (std::optional<ui::Found> text = tree.text("Dentist")) {
      EXPECT_TRUE(text->privacySensitive);
    }
    // Both capture layouts show no text, only the `square.and.pencil` symbol, labelled for
    // accessibility.
    if (c.kind == K::capture) {
      EXPECT_EQ(tree.symbols(), std::vector<std::string>{"square.and.pencil"});
      EXPECT_TRUE(tree.label("Write a new thought"));
    }
    // No colour of the palette's own: the Lock Screen tints the content.
    for (const ui::Found& f : tree.nodes())
      EXPECT_FALSE(f.view->kind == ui::Kind::environment && f.view->environment.foreground)
          << dump(tree);
  }
}

// The bundle holds six entries in a fixed order. The first four are widgets with fixed kind, name,
// description and family lists. The last two are Live Activities reachable by their attribute
// types. There is one app intent.
TEST(TamrelWidgets, TheBundleListsItsWidgetsInOrder) {
  widgetkit::WidgetBundle bundle = TamrelWidgets::body();
  std::vector<std::string> names;
  for (const widgetkit::BundleWidget& w : bundle.widgets) names.push_back(w.name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"TamrelPlanWidget", "TamrelNextWidget",
                                      "TamrelChecklistWidget", "TamrelCaptureWidget",
                                      "TamrelTaskLiveActivity", "LabPhoneAutomationWidget"}));
  struct Expected {
    std::string kind, name, description;
    std::vector<Family> families;
  };
  const std::vector<Expected> expected{
      {"TamrelPlan",
       "Your day",
       "Your next reminder, shared checklist and room for a new thought.",
       {Family::systemSmall, Family::systemMedium, Family::systemLarge}},
      {"TamrelNext",
       "Up next",
       "Keep your next reminder close, on the Home or Lock Screen.",
       {Family::systemSmall, Family::systemMedium, Family::accessoryCircular,
        Family::accessoryRectangular}},
      {"TamrelChecklist",
       "Checklist",
       "Choose a shared list, watch your progress and check things off together. Shows up to "
       "six items.",
       {Family::systemSmall, Family::systemMedium, Family::systemLarge}},
      {"TamrelCapture",
       "A quick thought",
       "Start writing a new thought in Tamrel.",
       {Family::systemSmall, Family::systemMedium, Family::accessoryCircular}},
  };
  // Only the first four entries are widgets, and their supported families must match exactly and
  // in order.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_TRUE(bundle.widgets[i].widget);
    const widgetkit::WidgetInfo& info = bundle.widgets[i].widget->info();
    EXPECT_EQ(info.kind, expected[i].kind);
    EXPECT_EQ(info.displayName, expected[i].name);
    EXPECT_EQ(info.description, expected[i].description);
    EXPECT_EQ(info.supportedFamilies, expected[i].families) << info.kind;
  }
  // The two Live Activities draw through their presentations, each for its own attributes.
  for (std::size_t i : {4, 5}) {
    // Entries 4 and 5 hold an activity instead of a widget, and each activity's name equals its
    // entry's name.
    EXPECT_FALSE(bundle.widgets[i].widget);
    ASSERT_TRUE(bundle.widgets[i].activity);
    EXPECT_EQ(bundle.widgets[i].activity->name, bundle.widgets[i].name);
  }
  // The task context is marked stale, which checks that a stale activity still draws through the
  // bundle.
  TaskActivityContext task;
  task.attributes.context = "K1";
  task.state.status = "running";
  task.isStale = true;
  LabActivityContext lab{{"lab-1", 0}, {"running", 3, 8, 1'700'000'000, 0}, false};
  // `activity<T>()` must return a pointer to the bundle's own entry, matched by attribute type
  // rather than by position.
  ASSERT_EQ(bundle.activity<TamrelTaskAttributes>(), &*bundle.widgets[4].activity);
  ASSERT_EQ(bundle.activity<PhoneAutomationActivityAttributes>(), &*bundle.widgets[5].activity);
  // `drawn` collects texts, symbols and links from every activity region in region order. Two
  // presentations compare equal only if they draw the same content everywhere.
  auto drawn = [](const activitykit::ActivityPresentation& p) {
    std::vector<std::string> shown;
    for (ui::metrics::ActivityRegion r : activitykit::allRegions) {
      ui::Tree tree(activitykit::regionView(p, r));
      for (const auto& list : {tree.texts(), tree.symbols(), tree.links()})
        shown.insert(shown.end(), list.begin(), list.end());
    }
    return shown;
  };
  EXPECT_EQ(drawn(bundle.activity<TamrelTaskAttributes>()->presentation(task)),
            drawn(TamrelTaskLiveActivity::presentation(task)));
  EXPECT_EQ(drawn(bundle.activity<PhoneAutomationActivityAttributes>()->presentation(lab)),
            drawn(LabPhoneAutomationWidget::presentation(lab)));
  // The task activity must draw more than three items, so the equality above cannot pass on two
  // empty drawings.
  EXPECT_TRUE(drawn(bundle.activity<TamrelTaskAttributes>()->presentation(task)).size() > 3);
  // Giving the lab activity a task context throws `std::invalid_argument`, so each activity
  // accepts only its own context type.
  EXPECT_THROW(bundle.widgets[5].activity->presentation(task), std::invalid_argument);
  // `CompleteTamrelTask`, the tick buttons' intent, is the only intent the bundle registers.
  ASSERT_EQ(bundle.intents.size(), 1u);
  EXPECT_EQ(bundle.intents[0].type, "CompleteTamrelTask");
}

}  // namespace
}  // namespace tamrel
