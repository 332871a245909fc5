// Every widget of the bundle in every family it offers, in every snapshot state, drawn by the
// browser as the host draws them: no text leaves its widget, the rings' symbols sit in their
// centres, and a redacted drawing hides privacy-sensitive text.

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "extensions/widgets/plan_widget_view.hpp"
#include "extensions/widgets/widget_bundle.hpp"
#include "hosts/widgets/widget_host.hpp"
#include "platform/ui/png.hpp"
#include "platform/ui/query.hpp"

namespace tamrel {
namespace {

using widgetkit::Family;

// One fixed clock value, shared by the host's options and every entry, so the drawn dates do not
// depend on when the test runs.
constexpr double now = 1'700'000'000;

// Joins `times` copies of `word` with single spaces and no leading space: repeated("Buy", 3) gives
// "Buy Buy Buy", and zero times gives "".
std::string repeated(const std::string& word, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += (i ? " " : "") + word;
  return out;
}

// Everything as long and as large as the service could send it.
WidgetSnapshot longSnapshot() {
  WidgetSnapshot s;
  // A 120-character word with no spaces, so the layout cannot break it at a space and the widget
  // still has to keep it inside its bounds.
  std::string longWord(120, 'W');
  // The reminder is dated 400000 before `now`, so it is already past when drawn.
  s.reminders = {{"r", repeated("Renew the passport and", 12) + " " + longWord, now - 400000}};
  // Eight items, each with forty "Buy"s followed by the long word; the third field runs from 0 to
  // 7.
  for (int i = 0; i < 8; ++i) s.items.push_back({"n", "t", i, repeated("Buy", 40) + longWord, 1});
  // The one list reuses all eight items and carries very large counts, to widen any number the
  // widget prints.
  s.lists = std::vector<WidgetChecklist>{
      {"L", repeated("Holiday", 30) + longWord, 999999999, 123456789, s.items}};
  s.openCount = 1234567890;
  s.warnings = std::vector<std::string>{"calendar"};
  return s;
}

// One state to draw: an empty `snapshot` means no data at all, `details` feeds showDetails, and
// `notice` is the saved-copy line.
struct State {
  std::string name;
  std::optional<WidgetSnapshot> snapshot;
  bool details = true;
  std::optional<std::string> notice;
};

std::vector<State> states() {
  WidgetSnapshot empty;
  // Sets lists explicitly to no lists, rather than leaving them at the default, so "empty" has
  // data but nothing in it.
  empty.lists = std::vector<WidgetChecklist>{};
  return {
      {"sample", WidgetSnapshot::sample(now), true, {}},
      {"long", longSnapshot(), true, {}},
      {"long saved", longSnapshot(), true, "Saved agenda \u00B7 offline"},
      {"empty", empty, true, {}},
      {"none", std::nullopt, true, {}},
      {"details off", longSnapshot(), false, {}},
  };
}

// One host serves the whole suite. It is built once in SetUpTestSuite and deleted in
// TearDownTestSuite, so tests share it and must not depend on what another test drew.
class WidgetDrawing : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    widgethost::HostOptions options;
    options.now = [] { return now; };
    options.locale = "de_DE";  // longer words than English
    options.timeZone = "Europe/Berlin";
    // The host draws the real bundle with the pinned clock, the German locale and the Berlin zone.
    host = new widgethost::WidgetHost(TamrelWidgets::body(), options);
  }
  static void TearDownTestSuite() {
    delete host;
    // Cleared after the delete so the static never points at a freed host.
    host = nullptr;
  }
  static widgethost::WidgetHost* host;
};

widgethost::WidgetHost* WidgetDrawing::host = nullptr;

TEST_F(WidgetDrawing, NoTextLeavesItsWidgetInAnyFamilyOrState) {
  struct Item {
    std::string what;
    ui::PageItem page;
  };
  std::vector<Item> items;
  for (const State& state : states()) {
    for (const auto& widget : host->galleryWidgets()) {
      for (Family family : widget->info().supportedFamilies) {
        PlanEntry entry;
        entry.date = now;
        entry.snapshot = state.snapshot;
        entry.account = "acct";
        entry.message = "Couldn't refresh. Tap to open Tamrel.";
        entry.notice = state.notice;
        entry.configuration.showDetails = state.details;
        // Maps the gallery's kind to a widgetKind name, and any kind other than the three named
        // becomes "capture"; the dereference expects widgetKind to know each of the four names.
        TamrelWidgetKind kind = *widgetKind(widget->info().kind == "TamrelPlan"        ? "day"
                                            : widget->info().kind == "TamrelNext"      ? "next"
                                            : widget->info().kind == "TamrelChecklist" ? "checklist"
                                                                                       : "capture");
        // The label "kind family state" names the failing drawing in every message below.
        items.push_back(
            {widget->info().kind + " " + widgethost::familyName(family) + " " + state.name,
             host->pageItem(PlanWidgetView{entry, kind, family}.body(), family)});
      }
    }
  }
  std::vector<ui::PageItem> pages;
  for (const Item& item : items) pages.push_back(item.page);
  // All pages are drawn in one call, and drawings[i] is paired with items[i], so the count must
  // match before any indexing.
  std::vector<ui::Drawing> drawings = host->draw(pages);
  ASSERT_EQ(drawings.size(), items.size());
  std::size_t texts = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const ui::Size size = items[i].page.size;
    ui::Tree tree(items[i].page.view);
    // f.index is the node's position in the tree, which is how a drawing looks up that node's box.
    for (const ui::Found& f : tree.ofKind(ui::Kind::text)) {
      std::optional<ui::Box> box = drawings[i].box(f.index);
      ASSERT_TRUE(box) << items[i].what;
      ++texts;
      // A date has no fixed string, so it is shown as "(a date)"; other texts are cut to 40
      // characters to keep messages short.
      std::string text = f.view->date ? "(a date)" : f.view->string.substr(0, 40);
      // Half a point of slack on each edge absorbs layout rounding.
      EXPECT_GE(box->x, -0.5) << items[i].what << ": " << text;
      EXPECT_GE(box->y, -0.5) << items[i].what << ": " << text;
      EXPECT_LE(box->x + box->width, size.width + 0.5) << items[i].what << ": " << text;
      EXPECT_LE(box->y + box->height, size.height + 0.5) << items[i].what << ": " << text;
    }
  }
  // More than 300 checked texts guards against the loops quietly drawing nearly nothing.
  EXPECT_GT(texts, 300u);
}

// The centre of the box of the frame around a symbol (the ring it sits in) and of the symbol.
std::pair<ui::Box, ui::Box> ringAndSymbol(const ui::Tree& tree, const ui::Drawing& drawing,
                                          const std::string& symbol, double side) {
  std::optional<ui::Found> found = tree.symbol(symbol);
  EXPECT_TRUE(found) << symbol;
  // Stays 0 when no ancestor frame of width `side` matches, and then the box of node 0 is returned
  // in its place.
  std::size_t ring = 0;
  // Looks at every node whose view lies on the symbol's path and is a frame exactly `side` wide;
  // the last such node in tree order is kept.
  for (const ui::Found& f : tree.nodes())
    for (const ui::View* ancestor : found->path)
      if (f.view == ancestor && f.view->kind == ui::Kind::frame && f.view->frameSpec.width == side)
        ring = f.index;
  // value() throws if the drawing has no box for either node.
  return {drawing.box(ring).value(), drawing.box(found->index).value()};
}

TEST_F(WidgetDrawing, RingSymbolsSitInTheirCentres) {
  PlanEntry entry;
  entry.date = now;
  entry.snapshot = WidgetSnapshot::sample(now);
  entry.account = "acct";
  // Uses content() rather than body(), so each page below wraps the bare view with empty remaining
  // fields.
  ui::View bell = PlanWidgetView{entry, TamrelWidgetKind::next, Family::systemMedium}.content();
  ui::View check =
      PlanWidgetView{entry, TamrelWidgetKind::checklist, Family::systemSmall}.content();
  std::vector<ui::PageItem> pages{host->pageItem({bell, {}, {}, {}}, Family::systemMedium),
                                  host->pageItem({check, {}, {}, {}}, Family::systemSmall)};
  std::vector<ui::Drawing> drawings = host->draw(pages);
  // The bell sits in a 65-point ring on the medium Up Next widget, and the checkmark sits in a
  // 32-point ring on the small checklist.
  for (auto [i, symbol, side] : std::vector<std::tuple<int, std::string, double>>{
           {0, "bell.fill", 65}, {1, "checkmark", 32}}) {
    auto [ring, mark] = ringAndSymbol(ui::Tree(pages[i].view), drawings[i], symbol, side);
    // A width near `side` shows that the right frame was found, not node 0.
    EXPECT_NEAR(ring.width, side, 0.5);
    EXPECT_NEAR(mark.midX(), ring.midX(), 1) << symbol;
    EXPECT_NEAR(mark.midY(), ring.midY(), 1) << symbol;
  }
}

// The Lock Screen's rectangular widget starts every line at its leading edge, whether its lines
// are long or short.
TEST_F(WidgetDrawing, TheRectangularLockScreenWidgetIsLeadingAligned) {
  std::vector<ui::PageItem> pages;
  for (const State& state : states()) {
    PlanEntry entry;
    entry.date = now;
    entry.snapshot = state.snapshot;
    entry.account = "acct";
    entry.message = "Open Tamrel to connect";
    entry.configuration.showDetails = state.details;
    pages.push_back(host->pageItem(
        PlanWidgetView{entry, TamrelWidgetKind::next, Family::accessoryRectangular}.body(),
        Family::accessoryRectangular));
  }
  std::vector<ui::Drawing> drawings = host->draw(pages);
  std::set<std::string> seen;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    ui::Tree tree(pages[i].view);
    // The bell starts within half a point of the leading edge in every state.
    EXPECT_LE(drawings[i].box(tree.symbol("bell")->index)->x, 0.5) << states()[i].name;
    for (const ui::Found& f : tree.ofKind(ui::Kind::text)) {
      if (!f.view->date && f.view->string == "Up next") continue;  // beside the bell
      // Records every text drawn, for the check below that the short lines really occurred.
      seen.insert(f.view->date ? "(a date)" : f.view->string);
      EXPECT_LE(drawings[i].box(f.index)->x, 0.5) << states()[i].name << ": " << f.view->string;
    }
  }
  // The short lines: nothing scheduled, no snapshot, details off.
  for (const char* text :
       {"Nothing scheduled", "Open Tamrel to connect", "Open Tamrel for your details", "(a date)"})
    EXPECT_TRUE(seen.count(text)) << text;
}

TEST_F(WidgetDrawing, RedactedDrawingsHidePrivacySensitiveText) {
  PlanEntry entry;
  entry.date = now;
  entry.snapshot = WidgetSnapshot::sample(now);
  entry.account = "acct";
  ui::PageItem page =
      host->pageItem(PlanWidgetView{entry, TamrelWidgetKind::next, Family::systemSmall}.body(),
                     Family::systemSmall);
  ui::Tree tree(page.view);
  // The node indices are read once from the tree; the same page is drawn twice, so they hold for
  // both drawings.
  std::size_t reminder = tree.text("A little time outside")->index;
  std::size_t header = tree.text("UP NEXT")->index;
  std::vector<std::size_t> colours;
  // The order of `colours` is: reminder plain, header plain, reminder redacted, header redacted,
  // so indices 0 to 3.
  for (bool redacted : {false, true}) {
    ui::WriteOptions options = host->writeOptions();
    options.redacted = redacted;
    ui::ChromiumRenderer renderer;
    ui::Drawing drawing = renderer.render(std::span(&page, 1), options).at(0);
    ui::Image image = ui::decodePNG(drawing.png);
    for (std::size_t node : {reminder, header}) {
      ui::Box box = drawing.box(node).value();
      std::set<std::uint32_t> seen;
      // The middle row of the text's box, away from the bar's rounded ends.
      int y = static_cast<int>(box.midY() * 2);
      // Five points are left out at each end: a box at x 10 and 100 wide scans pixels 30 up to
      // 209.
      for (int x = static_cast<int>((box.x + 5) * 2);
           x < static_cast<int>((box.x + box.width - 5) * 2); ++x) {
        ui::Image::Pixel p = image.at(x, y);
        // Packs red, green and blue into one number, so each distinct colour is counted once.
        seen.insert(p.r << 16 | p.g << 8 | p.b);
      }
      colours.push_back(seen.size());
    }
  }
  // Glyphs give many shades; a redaction bar over the smooth background only the few of the
  // gradient beneath it.
  EXPECT_GT(colours[0], 3 * colours[2]) << "the reminder, plain and redacted";
  // The header is not privacy-sensitive, so redaction leaves it with the same count of colours.
  EXPECT_EQ(colours[1], colours[3]) << "the header is drawn the same either way";
}

}  // namespace
}  // namespace tamrel
