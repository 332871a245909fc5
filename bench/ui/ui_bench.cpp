// Speed of drawing views: trees written as HTML per second for a page of 100 widget cards, and
// the browser's time per card when it draws one page of 100 (its start measured apart).

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/summary_reporter.hpp"
#include "extensions/widgets/app_palette.hpp"
#include "extensions/widgets/widget_background.hpp"
#include "platform/ui/chromium_renderer.hpp"
#include "platform/ui/html_writer.hpp"
#include "platform/ui/metrics.hpp"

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

// One browser, then whole pages of 100 cards: layout, boxes and one PNG per card.
void BM_BrowserPage(benchmark::State& state) {
  ChromiumRenderer renderer;
  std::vector<PageItem> items = page();
  for (auto _ : state) benchmark::DoNotOptimize(renderer.render(items, options()));
  state.counters["cards/s"] =
      benchmark::Counter(double(cardsPerPage), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_BrowserPage)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return tamrel::bench::runWithSummary(argc, argv, [](tamrel::bench::SummaryReporter& r) {
    double html = r.seconds("BM_TreesToHTML");
    double browser = r.seconds("BM_BrowserPage/iterations:3/real_time");
    double start = r.seconds("BM_BrowserStart/iterations:2/real_time");
    if (html > 0)
      r.print("trees to HTML: %.0f cards/s (a page of %d in %.2f ms)\n", cardsPerPage / html,
              cardsPerPage, html * 1e3);
    if (browser > 0)
      r.print("browser: %.2f ms per card over one page of %d (%.0f ms a page)\n",
              browser * 1e3 / cardsPerPage, cardsPerPage, browser * 1e3);
    if (start > 0) r.print("browser start and close: %.0f ms\n", start * 1e3);
  });
}
