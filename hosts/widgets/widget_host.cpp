/*
 * Keeps the widget bundle, the widgets placed from it and a renderer made on first use. Placing a
 * widget loads its timeline for one family; the entry shown is picked by the current time, and
 * each timeline's reload policy gives the moment it is next due. A widget center observer sets a
 * shared flag that tap and reloadAll read and reloadAll clears. Presentations become page items
 * sized by their family's metrics and are drawn with options carrying the time, the date formatter
 * and the redaction setting, then written as PNG files.
 */
#include "hosts/widgets/widget_host.hpp"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <utility>

#include "platform/clock/clock.hpp"
#include "platform/command_line/command_line.hpp"
#include "platform/errors/error.hpp"
#include "platform/ui/png.hpp"
#include "platform/ui/query.hpp"

namespace tamrel::widgethost {

using namespace ui;

namespace {

// Read in both directions: familyName by family, familyNamed by name.
constexpr std::pair<Family, const char*> familyNames[] = {
    {Family::systemSmall, "systemSmall"},
    {Family::systemMedium, "systemMedium"},
    {Family::systemLarge, "systemLarge"},
    {Family::systemExtraLarge, "systemExtraLarge"},
    {Family::accessoryCircular, "accessoryCircular"},
    {Family::accessoryRectangular, "accessoryRectangular"},
    {Family::accessoryInline, "accessoryInline"},
};

bool isAccessory(Family family) {
  return family == Family::accessoryCircular || family == Family::accessoryRectangular ||
         family == Family::accessoryInline;
}

// The Lock Screen behind accessory widgets.
constexpr std::uint32_t lockScreenWallpaper = 0x22263A;

}  // namespace

const char* familyName(Family family) {
  for (const auto& [f, name] : familyNames)
    if (f == family) return name;
  // A family missing from the table is named "systemSmall".
  return "systemSmall";
}

std::optional<Family> familyNamed(std::string_view name) {
  for (const auto& [f, n] : familyNames)
    if (name == n) return f;
  return std::nullopt;
}

double contentMargin(Family family) {
  // System families get a 16-point margin around their content, accessory families none.
  return isAccessory(family) ? 0 : 16;
}

// The latest entry dated at or before now wins, a later equal date replacing an earlier one; with
// entries at 10, 20 and 30, now 25 shows 20, and now 5 shows the first entry, 10. Null only when
// the timeline is empty.
const widgetkit::AnyEntry* PlacedWidget::current(double now) const {
  const widgetkit::AnyEntry* shown = nullptr;
  for (const widgetkit::AnyEntry& entry : timeline.entries)
    if (entry.date <= now && (!shown || entry.date >= shown->date)) shown = &entry;
  if (!shown && !timeline.entries.empty()) shown = &timeline.entries.front();
  return shown;
}

std::optional<double> PlacedWidget::nextReload() const {
  using Kind = widgetkit::TimelineReloadPolicy::Kind;
  switch (timeline.policy.kind) {
    case Kind::after:
      return timeline.policy.date;
    // The latest entry date, but never before the load; loaded at 100 with entries at 40 and 90,
    // it is due at 100, at once.
    case Kind::atEnd: {
      double last = loadedAt;
      for (const widgetkit::AnyEntry& entry : timeline.entries) last = std::max(last, entry.date);
      return last;
    }
    case Kind::never:
      return std::nullopt;
  }
  return std::nullopt;
}

WidgetHost::WidgetHost(widgetkit::WidgetBundle bundle, HostOptions options)
    : bundle_(std::move(bundle)),
      options_(std::move(options)),
      formatter_(
          std::make_shared<DateFormatter>(options_.locale, options_.timeZone, options_.clock)) {
  // The observer holds a copy of the flag's handle, so a reload request reaches the flag this host
  // reads.
  observer_ =
      widgetkit::WidgetCenter::shared().addObserver([flag = reloadRequested_] { *flag = true; });
}

WidgetHost::~WidgetHost() {
  // Removed here, so the widget center stops calling an observer whose host is gone.
  widgetkit::WidgetCenter::shared().removeObserver(observer_);
}

double WidgetHost::now() const {
  // A time given in the options overrides the process clock.
  return options_.now ? options_.now() : clock::now();
}

std::vector<std::shared_ptr<const widgetkit::AnyWidget>> WidgetHost::galleryWidgets() const {
  std::vector<std::shared_ptr<const widgetkit::AnyWidget>> out;
  for (const widgetkit::BundleWidget& w : bundle_.widgets)
    if (w.widget) out.push_back(w.widget);
  return out;
}

boost::asio::awaitable<std::vector<GalleryItem>> WidgetHost::gallery() const {
  std::vector<GalleryItem> items;
  for (const auto& widget : galleryWidgets()) {
    // One preview per supported family, in bundle order then family order; the snapshot is asked
    // for with true where timeline loads pass false.
    for (Family family : widget->info().supportedFamilies) {
      widgetkit::AnyEntry entry = co_await widget->snapshot({family, true});
      items.push_back({widget, family, std::move(entry)});
    }
  }
  co_return items;
}

boost::asio::awaitable<void> WidgetHost::load(PlacedWidget& placed) {
  widgetkit::AnyTimeline timeline = co_await placed.widget->timeline({placed.family, false});
  placed.timeline = std::move(timeline);
  placed.loadedAt = now();
  ++placed.loads;
}

boost::asio::awaitable<PlacedWidget*> WidgetHost::place(
    std::shared_ptr<const widgetkit::AnyWidget> widget, Family family) {
  // place always appends, so placing a widget twice gives two entries, and find returns the
  // earlier one.
  PlacedWidget& placed = placed_.emplace_back();
  placed.widget = std::move(widget);
  placed.family = family;
  co_await load(placed);
  co_return &placed;
}

boost::asio::awaitable<void> WidgetHost::placeAll() {
  for (const auto& widget : galleryWidgets())
    for (Family family : widget->info().supportedFamilies) co_await place(widget, family);
}

PlacedWidget* WidgetHost::find(std::string_view kind, Family family) {
  for (PlacedWidget& placed : placed_)
    if (placed.info().kind == kind && placed.family == family) return &placed;
  return nullptr;
}

boost::asio::awaitable<void> WidgetHost::reloadAll() {
  *reloadRequested_ = false;
  for (PlacedWidget& placed : placed_) co_await load(placed);
}

boost::asio::awaitable<std::size_t> WidgetHost::reloadDue() {
  // One moment for every widget, so a load's duration does not make later widgets due.
  double moment = now();
  std::size_t reloaded = 0;
  for (PlacedWidget& placed : placed_) {
    std::optional<double> due = placed.nextReload();
    if (due && *due <= moment) {
      co_await load(placed);
      ++reloaded;
    }
  }
  co_return reloaded;
}

std::optional<double> WidgetHost::nextReload() const {
  std::optional<double> earliest;
  for (const PlacedWidget& placed : placed_) {
    std::optional<double> due = placed.nextReload();
    if (due && (!earliest || *due < *earliest)) earliest = due;
  }
  return earliest;
}

widgetkit::WidgetPresentation WidgetHost::present(const PlacedWidget& placed) const {
  const widgetkit::AnyEntry* entry = placed.current(now());
  // A widget with no entries presents nothing.
  if (!entry) return {};
  return entry->present(placed.family);
}

boost::asio::awaitable<TapOutcome> WidgetHost::tap(PlacedWidget& placed, std::string_view what) {
  widgetkit::WidgetPresentation shown = present(placed);
  TapOutcome outcome;
  // An empty label taps the widget itself; otherwise the labelled element supplies a link and an
  // intent.
  if (what.empty()) {
    outcome.deepLink = shown.widgetURL;
  } else {
    TapResult result = Tree(shown.content).tap(what);
    outcome.deepLink = result.url;
    outcome.intent = result.intent;
  }
  if (outcome.deepLink) openedLinks_.push_back(*outcome.deepLink);
  if (outcome.intent) {
    // The first handler with the intent's type runs; a missing handler or an exception becomes the
    // outcome's failure instead of propagating.
    auto handler = std::find_if(
        bundle_.intents.begin(), bundle_.intents.end(),
        [&](const widgetkit::IntentHandler& h) { return h.type == outcome.intent->type; });
    if (handler == bundle_.intents.end()) {
      outcome.failure = "The extension has no intent " + outcome.intent->type + ".";
    } else {
      try {
        co_await handler->perform(*outcome.intent);
      } catch (const std::exception& e) {
        outcome.failure = e.what();
      }
    }
  }
  // An intent that asks the widget center for a reload has set the flag, so every placed widget is
  // loaded again before the outcome returns.
  if (*reloadRequested_) co_await reloadAll();
  co_return outcome;
}

PageItem WidgetHost::pageItem(const widgetkit::WidgetPresentation& presentation,
                              Family family) const {
  metrics::FamilyMetrics size = metrics::family(family);
  double margin = contentMargin(family);
  FrameSpec fill;
  // Infinite maxima make each layer fill the family's frame.
  fill.maxWidth = std::numeric_limits<double>::infinity();
  fill.maxHeight = std::numeric_limits<double>::infinity();
  std::vector<View> layers;
  // The Lock Screen removes widget backgrounds: accessory content is drawn on the wallpaper.
  if (presentation.containerBackground && !isAccessory(family)) {
    FrameSpec behind = fill;
    behind.alignment = presentation.containerBackgroundAlignment;
    layers.push_back(presentation.containerBackground->frame(behind));
  }
  layers.push_back(presentation.content.padding(margin).frame(fill));
  PageItem item;
  item.view = ZStack(std::move(layers)).frame(size.size.width, size.size.height);
  item.size = size.size;
  item.cornerRadius = size.cornerRadius;
  item.colorScheme = ColorScheme::dark;
  if (isAccessory(family)) item.backdrop = Color::rgb(lockScreenWallpaper);
  return item;
}

WriteOptions WidgetHost::writeOptions() const {
  WriteOptions options;
  options.now = now();
  options.dateFormatter = formatter_;
  options.redacted = options_.redacted;
  return options;
}

namespace {

// The folder a picture goes into, made when missing; one that cannot be made is named with its
// cause.
void makeFolderOf(const std::filesystem::path& file) {
  if (file.has_parent_path()) cli::makeFolder("the picture folder", file.parent_path());
}

}  // namespace

ChromiumRenderer& WidgetHost::renderer() {
  if (!renderer_) renderer_ = std::make_unique<ChromiumRenderer>();
  return *renderer_;
}

std::vector<Drawing> WidgetHost::draw(const std::vector<PageItem>& items) {
  return renderer().render(items, writeOptions());
}

void WidgetHost::drawTo(std::vector<PageItem>&& items,
                        const std::vector<std::filesystem::path>& files) {
  // Checked before any folder is made or anything drawn.
  if (files.size() != items.size())
    throw std::invalid_argument("Every drawn widget needs a file of its own.");
  for (const std::filesystem::path& file : files) makeFolderOf(file);
  // Each drawing is written to its own file as the renderer hands it over, by index.
  renderer().render(std::move(items), writeOptions(), [&](std::size_t i, Drawing drawing) {
    writeFile(files[i].string(), drawing.png);
  });
}

Drawing WidgetHost::drawTo(const PageItem& item, const std::filesystem::path& file) {
  std::vector<Drawing> drawings = renderer().render(std::span(&item, 1), writeOptions());
  Drawing& drawing = drawings.at(0);
  makeFolderOf(file);
  writeFile(file.string(), drawing.png);
  return std::move(drawing);
}

}  // namespace tamrel::widgethost
