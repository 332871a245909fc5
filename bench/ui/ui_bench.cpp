// Speed of drawing views: trees written as HTML per second for a page of 100 widget cards, and
// the browser's time per card when it draws one page of 100 (its start measured apart); and the
// time to compress the largest kept pictures, a step of the main command that prints nothing.

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/summary_reporter.hpp"
#include "extensions/widgets/app_palette.hpp"
#include "extensions/widgets/widget_background.hpp"
#include "platform/ui/chromium_renderer.hpp"
#include "platform/ui/html_writer.hpp"
#include "platform/ui/metrics.hpp"
#include "platform/ui/png.hpp"

namespace {

using namespace tamrel;
using namespace tamrel::ui;

constexpr int cardsPerPage = 100;

// A medium widget card of typical depth: background, header, a reminder, two tasks, a progress
// bar and a capture button (about 60 nodes).
View card(int i) {
  const AppPalette& p = Theme::palettes()[i % Theme::paletteCount];
  View header =
      HStack({Symbol("sun.max.fill"), Text("YOUR DAY").tracking(1.1), Spacer(),
              Text(DateText{1'700'000'000.0 + i * 3600, DateStyle::weekdayDay}).opacity(0.55)},
             VAlign::center, 5)
          .font(Font::system(10, Weight::bold, Design::rounded))
          .foreground(p.accentColor());
  auto task = [&](const std::string& text) {
    return HStack(
               {Symbol("circle").font(Font::system(17)).foreground(p.accentColor()),
                Text(text).font(Font::system(12, Weight::medium)).lineLimit(1).privacySensitive(),
                Spacer(0)},
               VAlign::center, 7)
        .frame(FrameSpec{.minHeight = 24})
        .accessibilityLabel("Complete " + text);
  };
  View reminder = VStack({Text(DateText{1'700'000'000.0 + i * 60, DateStyle::time})
                              .font(Font::system(30, Weight::semibold, Design::rounded))
                              .lineLimit(1)
                              .minimumScaleFactor(0.7),
                          Text("A little time outside #" + std::to_string(i))
                              .font(Font::system(13, Weight::medium))
                              .lineLimit(3)},
                         HAlign::leading, 5);
  View tasks =
      VStack({task("Pack the camera"), task("Save a place for lunch"), ProgressView((i % 5) / 4.0)},
             HAlign::leading, 9);
  View button = Link("tamrel://workspace?action=new",
                     HStack({Symbol("square.and.pencil"), Text("Write a thought")})
                         .font(Font::styled(TextStyle::caption).weighted(Weight::semibold))
                         .foreground(p.onAccentColor())
                         .padding(10)
                         .background(Capsule(p.accentColor())));
  View content =
      VStack(
          {header,
           HStack({reminder.maxWidth(Alignment::leading()), tasks.maxWidth(Alignment::leading())},
                  VAlign::top, 18),
           Spacer(0), button},
          HAlign::leading, 12)
          .padding(16)
          .maxFrame(Alignment::topLeading())
          .foreground(p.textColor())
          .colorScheme(p.colorScheme());
  return content.background(TamrelWidgetBackground{p}.body());
}

std::vector<PageItem> page() {
  std::vector<PageItem> items;
  metrics::FamilyMetrics medium = metrics::family(metrics::Family::systemMedium);
  for (int i = 0; i < cardsPerPage; ++i)
    items.push_back({card(i), medium.size, ColorScheme::dark, medium.cornerRadius});
  return items;
}

WriteOptions options() {
  WriteOptions o;
  o.now = 1'700'000'000;
  return o;
}

void BM_TreesToHTML(benchmark::State& state) {
  std::vector<PageItem> items = page();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string html = writePage(items, options());
    bytes = html.size();
    benchmark::DoNotOptimize(html);
  }
  state.counters["cards/s"] =
      benchmark::Counter(double(cardsPerPage), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["page_KiB"] = double(bytes) / 1024;
}
BENCHMARK(BM_TreesToHTML)->Unit(benchmark::kMillisecond);

void BM_BuildTrees(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(page());
  state.counters["cards/s"] =
      benchmark::Counter(double(cardsPerPage), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_BuildTrees)->Unit(benchmark::kMillisecond);

void BM_BrowserStart(benchmark::State& state) {
  for (auto _ : state) ChromiumRenderer renderer;
}
BENCHMARK(BM_BrowserStart)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// Where the time of the pages of one run went, summed (PageTiming).
struct Spent {
  double layout = 0, picture = 0, cut = 0, cutProcessor = 0;
  std::size_t pictures = 0, pages = 0;
  void add(const PageTiming& t) {
    layout += t.layoutSeconds;
    picture += t.pictureSeconds;
    cut += t.cutSeconds;
    cutProcessor += t.cutProcessorSeconds;
    pictures += t.pictures;
    ++pages;
  }
};
std::map<std::string, Spent> spent;

// One browser, then whole pages: layout, boxes, the page's pictures and one PNG per item.
void drawPages(benchmark::State& state, const std::vector<PageItem>& items, const char* name) {
  static ChromiumRenderer renderer;
  renderer.render(items, options());  // a first page warms the browser's caches
  Spent& s = spent[name] = {};
  for (auto _ : state) {
    std::size_t drawn = 0;
    renderer.render(items, options(), [&](std::size_t, Drawing d) { drawn += !d.png.empty(); });
    if (drawn != items.size()) state.SkipWithError("an item was not drawn");
    s.add(renderer.lastPage());
  }
}

// A page of 100 cards.
void BM_BrowserPage(benchmark::State& state) {
  drawPages(state, page(), "cards");
  state.counters["cards/s"] =
      benchmark::Counter(double(cardsPerPage), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_BrowserPage)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// The same page with every card a plain colour: the pixels' own cost (drawing, encoding,
// reading and cutting them) without the cards' content.
void BM_BrowserBlankPage(benchmark::State& state) {
  std::vector<PageItem> items = page();
  for (PageItem& item : items) item.view = ColorView(Color::rgb(0x203040));
  drawPages(state, items, "blank");
}
BENCHMARK(BM_BrowserBlankPage)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// A page of one tiny item: what every page costs whatever it holds.
void BM_BrowserEmptyPage(benchmark::State& state) {
  std::vector<PageItem> items{{Spacer(), {1, 1}}};
  drawPages(state, items, "empty");
}
BENCHMARK(BM_BrowserEmptyPage)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// The largest pictures the main command keeps (palettes 1956 x 1908, the widget gallery 1956 x
// 2803), compressed for keeping as their programs do once the browser has drawn them. Read from
// the committed copies: the same pixels the programs compress.
void BM_KeepPicture(benchmark::State& state, const char* name) {
  std::ifstream file(std::string(TAMREL_PICTURES) + "/" + name, std::ios::binary);
  std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(file), {}};
  if (bytes.empty()) {
    state.SkipWithError("the picture cannot be read");
    return;
  }
  Image image = decodePNG(bytes);
  std::size_t kept = 0;
  for (auto _ : state) kept = encodePNG(image, PNGCompression::small).size();
  state.counters["KiB"] = double(kept) / 1024;
}
BENCHMARK_CAPTURE(BM_KeepPicture, palettes, "palettes.png")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_KeepPicture, gallery, "widgets/gallery.png")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return tamrel::bench::runWithSummary(argc, argv, [](tamrel::bench::SummaryReporter& r) {
    double html = r.seconds("BM_TreesToHTML");
    double page = r.seconds("BM_BrowserPage/iterations:5/real_time");
    double blank = r.seconds("BM_BrowserBlankPage/iterations:5/real_time");
    double empty = r.seconds("BM_BrowserEmptyPage/iterations:5/real_time");
    double start = r.seconds("BM_BrowserStart/iterations:2/real_time");
    if (html > 0)
      r.print("trees to HTML: %.0f cards/s (a page of %d in %.2f ms)\n", cardsPerPage / html,
              cardsPerPage, html * 1e3);
    constexpr double goal = 10;  // ms a card
    auto perCard = [](const Spent& s, double Spent::*part) {
      return s.pages ? s.*part * 1e3 / (double(s.pages) * cardsPerPage) : 0.0;
    };
    // A plain-colour card of the same size: the cost of its pixels alone, drawn, encoded, read
    // and cut, with nothing of the card's content.
    const double plain = blank > 0 && empty > 0 ? (blank - empty) * 1e3 / cardsPerPage : 0.0;
    if (page > 0 && empty > 0) {
      double card = (page - empty) * 1e3 / cardsPerPage;
      r.print(
          "Chromium drawing: one widget card in a page of %d, cut to its own PNG: %.2f ms a card "
          "(a page %.0f ms, an empty page %.1f ms); goal <= %.0f ms: %.2fx the goal\n",
          cardsPerPage, card, page * 1e3, empty * 1e3, goal, card / goal);
      const Spent& s = spent["cards"];
      double browser = perCard(s, &Spent::layout) + perCard(s, &Spent::picture);
      r.print(
          "  a card's time: layout and boxes %.2f ms; the browser's pictures (%zu a page) until "
          "their last byte %.2f ms; cutting after that %.2f ms (reading and cutting: %.2f ms of "
          "processor time, on a thread a picture)\n",
          perCard(s, &Spent::layout), s.pages ? s.pictures / s.pages : 0,
          perCard(s, &Spent::picture), perCard(s, &Spent::cut), perCard(s, &Spent::cutProcessor));
      r.print(
          "  floor, the browser's own share (layout and pictures): %.2f ms a card, %.2fx the "
          "goal\n",
          browser, browser / goal);
      char note[320];
      int at = std::snprintf(note, sizeof note, "a page of %d %.0f ms, an empty page %.1f ms; ",
                             cardsPerPage, page * 1e3, empty * 1e3);
      if (plain > 0)
        at += std::snprintf(note + at, sizeof note - at,
                            "floors: a plain-colour card of the same size, its pixels alone, "
                            "%.2f ms; ",
                            plain);
      std::snprintf(note + at, sizeof note - at,
                    "%sthe browser's own layout and pictures of the card %.2f ms",
                    plain > 0 ? "" : "floor: ", browser);
      r.row(tamrel::bench::rows::kChromiumCard, card, tamrel::bench::atMost(goal, " ms"), note);
    }
    if (plain > 0) {
      const Spent& s = spent["blank"];
      r.print(
          "  the same page of plain-colour cards: %.2f ms a card (layout %.2f ms, the browser's "
          "pictures %.2f ms, cutting after them %.2f ms)\n",
          plain, perCard(s, &Spent::layout), perCard(s, &Spent::picture), perCard(s, &Spent::cut));
    }
    if (start > 0) r.print("browser start and close: %.0f ms\n", start * 1e3);
    const std::string palettes = "BM_KeepPicture/palettes/iterations:3/real_time";
    const std::string gallery = "BM_KeepPicture/gallery/iterations:3/real_time";
    if (r.seconds(palettes) > 0) {
      char note[160];
      std::snprintf(note, sizeof note,
                    "%.0f KiB; the widget gallery 1956 x 2803 in %.2f s, %.0f KiB; load %.1f",
                    r.counter(palettes, "KiB"), r.seconds(gallery), r.counter(gallery, "KiB"),
                    tamrel::bench::loadAverage());
      r.row(tamrel::bench::rows::kKeptPicture, r.seconds(palettes), tamrel::bench::atMost(2, " s"),
            note);
    }
  });
}
