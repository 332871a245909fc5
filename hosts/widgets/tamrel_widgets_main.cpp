/*
 * Reads the command line into flags, prepares the output folders, and builds a widget host around
 * the widget bundle whose plan provider counts every snapshot load in a shared log. Then it runs
 * coroutines to completion on the event loop. The demo shows the gallery, places and draws every
 * widget, ticks a checklist item and taps links. The sheet draws one gallery picture, after the
 * demo when both are given. The live run redraws on each timeline reload. The extension process is
 * started only for --demo or --out, so --sheet alone draws the gallery previews without it.
 */
#include "hosts/widgets/tamrel_widgets_main.hpp"

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/signal_set.hpp>

#include "extensions/widgets/widget_bundle.hpp"
#include "extensions/widgets/widget_intents.hpp"
#include "extensions/widgets/widget_snapshot.hpp"
#include "hosts/common/extension_process.hpp"
#include "hosts/widgets/widget_host.hpp"
#include "platform/async/event_loop.hpp"
#include "platform/async/sleep.hpp"
#include "platform/async/task.hpp"
#include "platform/clock/clock.hpp"
#include "platform/command_line/command_line.hpp"
#include "platform/errors/error.hpp"
#include "platform/json/json.hpp"
#include "platform/ui/date_format.hpp"
#include "platform/ui/png.hpp"
#include "platform/ui/query.hpp"

namespace tamrel {

namespace {

using widgethost::familyName;
using widgethost::PlacedWidget;
using widgethost::WidgetHost;

// The extension flags' own usage text is appended last, so it follows the "Extension flags:"
// heading.
const std::string usage =
    std::string(
        "usage: TamrelWidgets [extension flags] [host flags] --demo OUTDIR [--sheet FILE]\n"
        "       TamrelWidgets [extension flags] [host flags] --out OUTDIR [--run-for SECONDS]\n"
        "       TamrelWidgets [host flags] --sheet FILE\n"
        "  --demo OUTDIR           the gallery and every widget drawn from a fresh load, then a\n"
        "                          checklist item ticked and the widgets' links tapped\n"
        "  --out OUTDIR            draw every widget, then again after each timeline reload\n"
        "  --run-for SECONDS       end --out after this long (default: at SIGINT or SIGTERM)\n"
        "  --sheet FILE            one picture of the gallery\n"
        "Host flags:\n"
        "  --locale ID             the locale of dates (default en_US): an ICU id, a BCP 47\n"
        "                          tag or what LANG holds (en_GB, en-GB, en_US.UTF-8, C)\n"
        "  --time-zone NAME        their time zone (default UTC)\n"
        "  --clock 12|24           the hour cycle (default the locale's)\n"
        "  --now SECONDS           the time, in seconds since 1970 (default the clock's)\n"
        "  --redacted              draw the widgets redacted, as on a locked screen\n"
        "Extension flags:\n") +
    extensionOptionsUsage;

// Which of demo, out and sheet is set selects the run; takeFlags refuses demo together with out
// and needs at least one of the three.
struct Flags {
  ExtensionProcessOptions extension = defaultExtensionOptions();
  std::optional<std::filesystem::path> demo, out, sheet;
  std::optional<double> runFor;
  widgethost::HostOptions host;
};

// A locale or time zone the date formatter refuses is a mistake in the command line.
void checkDateSetting(const char* flag, const std::string& locale, const std::string& timeZone) {
  // Building a formatter is the whole check and the object is discarded; its Error is turned into
  // a usage error whose message starts with the flag.
  try {
    ui::DateFormatter check(locale, timeZone);
  } catch (const Error& e) {
    throw cli::UsageError(std::string(flag) + ": " + e.what());
  }
}

// Each round first offers the argument to the extension options; a flag given twice keeps its last
// value, and anything unknown is refused.
Flags takeFlags(cli::CommandLine& line) {
  Flags flags;
  while (!line.done()) {
    if (readExtensionOption(line, flags.extension)) continue;
    if (line.option("--redacted")) {
      flags.host.redacted = true;
    } else if (line.option("--demo")) {
      flags.demo = line.value("a folder");
    } else if (line.option("--out")) {
      flags.out = line.value("a folder");
    } else if (line.option("--sheet")) {
      flags.sheet = line.value("a file name");
    } else if (line.option("--run-for")) {
      flags.runFor = line.number();
      // Zero is allowed: live then stops at its first check after the first drawing, since now >=
      // now + 0.
      if (*flags.runFor < 0) throw cli::UsageError("--run-for needs a number of 0 or more");
    } else if (line.option("--locale")) {
      // As given: the locale check names a byte that is not ASCII.
      flags.host.locale = line.value("a locale");
      // The locale is checked with a known zone, UTC, so only the locale can be at fault.
      checkDateSetting("--locale", flags.host.locale, "UTC");
    } else if (line.option("--time-zone")) {
      flags.host.timeZone = line.text("a time zone");
      // Likewise the zone is checked with en_US, so only the zone can be at fault.
      checkDateSetting("--time-zone", "en_US", flags.host.timeZone);
    } else if (line.option("--clock")) {
      const std::string value = line.value("12 or 24");
      if (value != "12" && value != "24") throw cli::UsageError("--clock needs 12 or 24");
      flags.host.clock = value == "12" ? ui::HourClock::twelveHour : ui::HourClock::twentyFourHour;
    } else if (line.option("--now")) {
      // The whole process's clock, so the extension's timelines and sample data and the
      // host's relative dates all start from the given moment.
      clock::install(std::make_shared<SetClock>(line.number()));
    } else {
      line.refuseNext();
    }
  }
  if (flags.demo && flags.out) throw cli::UsageError("--demo and --out do not go together");
  if (!flags.demo && !flags.out && !flags.sheet)
    throw cli::UsageError("give --demo OUTDIR, --out OUTDIR or --sheet FILE");
  return flags;
}

// What the loads of the snapshot answered, as the demo reports them.
struct LoadLog {
  // Each load counts once: without when it has no snapshot (its message is kept), saved when the
  // snapshot is cached, fresh otherwise.
  std::size_t fresh = 0, saved = 0, without = 0;
  std::vector<std::string> messages;
};

// Passes the loader's result through unchanged; the log is shared with the plan provider's lambda
// and the demo, so both see the same counts.
boost::asio::awaitable<WidgetSnapshotResult> loadAndLog(std::shared_ptr<LoadLog> log) {
  WidgetSnapshotResult result = co_await WidgetSnapshotLoader::load();
  if (!result.snapshot) {
    ++log->without;
    log->messages.push_back(result.message);
  } else if (result.cached) {
    ++log->saved;
  } else {
    ++log->fresh;
  }
  co_return result;
}

// For example, kind "TamrelPlan" in systemSmall with suffix "-ticked" gives
// "TamrelPlan-systemSmall-ticked.png".
std::string fileName(const PlacedWidget& placed, const std::string& suffix = "") {
  return placed.info().kind + "-" + familyName(placed.family) + suffix + ".png";
}

void drawPlaced(WidgetHost& host, PlacedWidget& placed, const std::filesystem::path& file) {
  host.drawTo(host.pageItem(host.present(placed), placed.family), file);
}

// Adds what every placed widget shows now, and its file in `out`.
void addPlaced(WidgetHost& host, const std::filesystem::path& out, std::vector<ui::PageItem>& items,
               std::vector<std::filesystem::path>& files) {
  // Items and files grow in step, so items[i] is written to files[i], as drawTo requires.
  for (PlacedWidget& placed : host.placed()) {
    items.push_back(host.pageItem(host.present(placed), placed.family));
    files.push_back(out / fileName(placed));
  }
}

// Every placed widget, on one page, each to its own file in `out`.
void drawAllPlaced(WidgetHost& host, const std::filesystem::path& out) {
  std::vector<ui::PageItem> items;
  std::vector<std::filesystem::path> files;
  addPlaced(host, out, items, files);
  host.drawTo(std::move(items), files);
}

// The gallery as one picture: each widget's name, description and previews.
ui::View sheet(WidgetHost& host, const std::vector<widgethost::GalleryItem>& items) {
  using namespace ui;
  std::vector<View> rows;
  // One row per gallery widget; previews are matched by comparing widget pointers, so items must
  // come from this host's gallery.
  for (const auto& widget : host.galleryWidgets()) {
    const widgetkit::WidgetInfo& info = widget->info();
    std::vector<View> previews;
    for (const widgethost::GalleryItem& item : items) {
      if (item.widget != widget) continue;
      PageItem page = host.pageItem(item.entry.present(item.family), item.family);
      ShapeStyle corners;
      corners.kind = ShapeStyle::Kind::roundedRectangle;
      corners.cornerRadius = page.cornerRadius;
      corners.continuousCorners = true;
      View shown = page.view;
      // pageItem sets a backdrop only for accessory families, so only their previews get the
      // wallpaper behind them.
      if (page.backdrop) shown = shown.background(ColorView(*page.backdrop));
      previews.push_back(shown.clipShape(corners));
    }
    rows.push_back(VStack({Text(info.displayName).font(Font::system(15, Weight::semibold)),
                           Text(info.description)
                               .font(Font::styled(TextStyle::caption))
                               .foreground(Paint::secondary()),
                           HStack(std::move(previews), VAlign::top, 16)},
                          HAlign::leading, 6));
  }
  return VStack(std::move(rows), HAlign::leading, 24).padding(24);
}

boost::asio::awaitable<int> writeSheet(WidgetHost& host, std::filesystem::path file) {
  std::vector<widgethost::GalleryItem> items = co_await host.gallery();
  ui::PageItem page;
  page.view = sheet(host, items);
  // Room for 24-point padding on both sides, two 364-point previews, one 170-point preview and two
  // 16-point gaps: 48 + 728 + 170 + 32 = 978 points.
  page.size = {24 * 2 + 364 * 2 + 170 + 16 * 2, 0};
  page.backdrop = ui::Color::rgb(0x0E0E10);
  // at(0) throws if the renderer returns no drawing.
  ui::Drawing drawing = std::move(host.draw({page}).at(0));
  std::printf("drew the gallery: %zu previews, %.0f x %.0f points\n", items.size(),
              drawing.size.width, drawing.size.height);
  // Compressed again for keeping: the drawing comes in the quick form read back at once.
  std::vector<std::uint8_t> png =
      ui::encodePNG(ui::decodePNG(drawing.png), ui::PNGCompression::small);
  ui::writeFile(file.string(), png);
  // Kilobytes are rounded up: 1025 bytes prints as 2 KB.
  std::printf("wrote %s (%zu KB)\n", file.string().c_str(), (png.size() + 1023) / 1024);
  co_return 0;
}

// The first tickable task of a placed widget: the label of its button.
std::optional<std::string> firstTick(WidgetHost& host, const PlacedWidget& placed) {
  // Buttons are scanned in tree order; the first whose intent completes a task and whose "text"
  // parameter is a string gives the label; a non-string text skips that button.
  ui::Tree tree(host.present(placed).content);
  for (const ui::Found& f : tree.ofKind(ui::Kind::button)) {
    const auto& action = f.view->action;
    if (!action || !action->intent || action->intent->type != CompleteTamrelTask::type) continue;
    if (const boost::json::value* text = action->intent->parameters.if_contains("text"))
      if (std::optional<std::string_view> s = json::asString(*text))
        return "Complete " + std::string(*s);
  }
  return std::nullopt;
}

// Runs the demo's steps, printing a line for each; the steps that failed, one line each
// (none when all went well).
boost::asio::awaitable<std::vector<std::string>> demo(WidgetHost& host,
                                                      std::shared_ptr<LoadLog> log,
                                                      std::filesystem::path out) {
  // Prints each failure at once and keeps it, so main can report the first one.
  std::vector<std::string> failures;
  auto failed = [&failures](std::string what) {
    std::printf("FAILED: %s\n", what.c_str());
    failures.push_back(std::move(what));
  };

  // The gallery (previews from sample data, no loading), then every widget in every family,
  // from one load of the snapshot each: a page each, reported once its pictures are written, so
  // that the browser's start and the drawing of both are not one long wait without a line.
  std::vector<widgethost::GalleryItem> gallery = co_await host.gallery();
  std::string names;
  for (const auto& widget : host.galleryWidgets())
    names += (names.empty() ? "" : ", ") + widget->info().displayName;
  co_await host.placeAll();
  std::vector<ui::PageItem> items;
  std::vector<std::filesystem::path> files;
  // Gallery files are named "gallery-<kind>-<family>.png" and cannot clash with the placed
  // widgets' files.
  for (const widgethost::GalleryItem& item : gallery) {
    items.push_back(host.pageItem(item.entry.present(item.family), item.family));
    files.push_back(
        out / ("gallery-" + item.widget->info().kind + "-" + familyName(item.family) + ".png"));
  }
  host.drawTo(std::move(items), files);
  std::printf("gallery: %s (%zu previews drawn)\n", names.c_str(), gallery.size());
  if (gallery.empty()) failed("the gallery shows no widget");
  drawAllPlaced(host, out);
  std::printf(
      "widgets: %zu placed and drawn; snapshot loads: %zu fresh, %zu saved copy, %zu "
      "without data\n",
      host.placed().size(), log->fresh, log->saved, log->without);
  if (log->saved > 0) std::printf("the widgets show the saved copy (offline)\n");
  for (const std::string& message : log->messages)
    std::printf("widget message: %s\n", message.c_str());
  // This also fails when no load happened at all.
  if (log->fresh + log->saved == 0) failed("no widget has a snapshot to show");
  if (std::optional<double> next = host.nextReload())
    std::printf("next reload in %.0f s\n", *next - host.now());

  // Tick the first item of the checklist widget.
  PlacedWidget* checklist = host.find("TamrelChecklist", widgetkit::Family::systemMedium);
  // Null when no checklist widget is placed in systemMedium; then no tick is tried.
  std::optional<std::string> tick = checklist ? firstTick(host, *checklist) : std::nullopt;
  if (!tick) {
    std::printf("no tick: the checklist widget shows no item that can be ticked\n");
  } else {
    // The tap reloads only when a reload was requested, so an unchanged load count means the
    // completion never asked for one.
    std::size_t loadsBefore = checklist->loads;
    widgethost::TapOutcome outcome = co_await host.tap(*checklist, *tick);
    if (outcome.failure) {
      failed("tapped \"" + *tick + "\": " + *outcome.failure);
    } else if (checklist->loads == loadsBefore) {
      failed("tapped \"" + *tick + "\": the timelines were not reloaded");
    } else {
      std::printf("tapped \"%s\": completion sent, every timeline reloaded\n", tick->c_str());
      std::string items;
      // Lists the button texts after the reload; a text that is not a string adds an empty name.
      ui::Tree shown(host.present(*checklist).content);
      for (const ui::Found& f : shown.ofKind(ui::Kind::button))
        if (f.view->action && f.view->action->intent)
          if (const boost::json::value* text =
                  f.view->action->intent->parameters.if_contains("text"))
            items += (items.empty() ? "" : ", ") + std::string(json::asString(*text).value_or(""));
      std::printf("the checklist widget now shows: %s\n",
                  items.empty() ? "no items" : items.c_str());
      drawPlaced(host, *checklist, out / fileName(*checklist, "-ticked"));
    }
  }

  // Links: the capture button and a tap on a widget itself.
  if (PlacedWidget* capture = host.find("TamrelCapture", widgetkit::Family::systemMedium)) {
    widgethost::TapOutcome outcome = co_await host.tap(*capture, "Write a thought");
    std::printf("tapped \"Write a thought\": the host app opens %s\n",
                outcome.deepLink.value_or("nothing").c_str());
  }
  if (PlacedWidget* day = host.find("TamrelPlan", widgetkit::Family::systemSmall)) {
    // An empty label taps the widget itself, so the outcome's link is its widget URL.
    widgethost::TapOutcome outcome = co_await host.tap(*day, "");
    std::printf("tapped the day widget: the host app opens %s\n",
                outcome.deepLink.value_or("nothing").c_str());
  }
  std::printf("%s\n", failures.empty() ? "demo done" : "demo FAILED");
  co_return failures;
}

// Draws every widget, then redraws a widget each time its timeline is reloaded, until `runFor`
// has passed or SIGINT or SIGTERM ends the run (the program then ends as after `runFor`).
boost::asio::awaitable<int> live(WidgetHost& host, std::filesystem::path out,
                                 std::optional<double> runFor) {
  // Meaningful only when runFor is set; every use of until is guarded by runFor.
  double until = runFor ? host.now() + *runFor : 0;
  auto ended = std::make_shared<bool>(false);
  // The handler only sets the shared flag; an aborted wait, as when the signal set goes away at
  // the end, leaves it unset.
  boost::asio::signal_set signals(EventLoop::context(), SIGINT, SIGTERM);
  signals.async_wait([ended](const boost::system::error_code& error, int) {
    if (!error) *ended = true;
  });
  co_await host.placeAll();
  drawAllPlaced(host, out);
  std::printf("drew %zu widgets to %s\n", host.placed().size(), out.string().c_str());
  std::fflush(stdout);
  while (!*ended) {
    double moment = host.now();
    if (runFor && moment >= until) break;
    std::optional<double> next = host.nextReload();
    // With no reload due the loop aims 60 s ahead; the sleep is capped at 1 s, so signals and the
    // deadline are checked each second, and a reload already past gives a sleep of 0.
    double wake = next ? *next : moment + 60;
    if (runFor) wake = std::min(wake, until);
    co_await tamrel::sleep(std::max(0.0, std::min(wake - moment, 1.0)));
    if (*ended) break;
    // A reload requested through the widget center reloads every placed widget and counts them
    // all; otherwise only the widgets now due are reloaded.
    std::size_t reloaded = host.reloadRequested()
                               ? (co_await host.reloadAll(), host.placed().size())
                               : co_await host.reloadDue();
    // Nothing reloaded means nothing new to draw.
    if (reloaded == 0) continue;
    drawAllPlaced(host, out);
    std::printf("reloaded %zu timelines and drew again\n", reloaded);
    std::fflush(stdout);
  }
  co_return 0;
}

}  // namespace

int widgetsMain(int argc, char** argv) {
  return cli::runProgram("TamrelWidgets", usage, [&] {
    cli::CommandLine line(argc, argv);
    Flags flags = takeFlags(line);
    // Every place the run writes to is checked before anything is drawn.
    if (flags.demo) cli::makeFolder("--demo", *flags.demo);
    if (flags.out) cli::makeFolder("--out", *flags.out);
    if (flags.sheet) cli::checkFolderOf("--sheet", *flags.sheet);
    auto log = std::make_shared<LoadLog>();
    PlanProvider plan;
    // Every snapshot load the bundle makes through the plan provider passes through loadAndLog and
    // is counted.
    plan.load = [log] { return loadAndLog(log); };
    std::unique_ptr<ExtensionProcess> process;
    // Held until the lambda returns, so the process lasts through every run below.
    if (flags.demo || flags.out) process = std::make_unique<ExtensionProcess>(flags.extension);
    WidgetHost host(TamrelWidgets::body(plan), flags.host);
    if (flags.demo) {
      std::printf("TamrelWidgets: locale %s, time zone %s\n", flags.host.locale.c_str(),
                  flags.host.timeZone.c_str());
      std::vector<std::string> failures = runUntilComplete(demo(host, log, *flags.demo));
      // The sheet is written before demo failures are thrown, so it appears even when the demo
      // failed.
      if (flags.sheet) runUntilComplete(writeSheet(host, *flags.sheet));
      // The failure on standard error, as every program's: the first step that failed.
      if (!failures.empty())
        throw std::runtime_error(
            "the demo failed: " + failures.front() +
            (failures.size() > 1
                 ? " (and " + std::to_string(failures.size() - 1) + " more step(s), see above)"
                 : ""));
      return 0;
    }
    if (flags.sheet) runUntilComplete(writeSheet(host, *flags.sheet));
    // With only --sheet the program ends after the picture, returning 0.
    return flags.out ? runUntilComplete(live(host, *flags.out, flags.runFor)) : 0;
  });
}

}  // namespace tamrel
