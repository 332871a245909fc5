#pragma once
// The widget host: what the phone's home screen and widget service do with a widget bundle. It
// lists the gallery (each widget's preview entry for each family), places every widget in every
// family it supports and asks its provider for a timeline, follows the timelines' reload
// policies and the extension's requests to reload all timelines, draws the current entry of each
// placed widget through the browser, and handles taps: a link (or the widget itself) opens a
// deep link, which is recorded as the host app would receive it; a button runs its intent in the
// extension.
//
// Dates are shown for the locale, time zone and clock setting the host is given; `now` says what
// time it is (pinned in tests).

#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/ui/chromium_renderer.hpp"
#include "platform/ui/date_format.hpp"
#include "platform/widgetkit/widget_configuration.hpp"

namespace tamrel::widgethost {

using widgetkit::Family;

struct HostOptions {
  std::string locale = "en_US";
  std::string timeZone = "UTC";
  ui::HourClock clock = ui::HourClock::locale;
  // The current moment in seconds since 1970; empty: the process clock.
  std::function<double()> now;
  // Draw privacy-sensitive content redacted (the phone when it is locked).
  bool redacted = false;
};

const char* familyName(Family family);
std::optional<Family> familyNamed(std::string_view name);

// One widget placed on the screen in one family.
struct PlacedWidget {
  std::shared_ptr<const widgetkit::AnyWidget> widget;
  Family family;
  widgetkit::AnyTimeline timeline;
  double loadedAt = 0;  // when its timeline was last made
  std::size_t loads = 0;

  const widgetkit::WidgetInfo& info() const { return widget->info(); }
  // The entry shown at `now`: the last one whose date has come, else the first.
  const widgetkit::AnyEntry* current(double now) const;
  // When the host asks for a new timeline on its own; none for `never`.
  std::optional<double> nextReload() const;
};

struct GalleryItem {
  std::shared_ptr<const widgetkit::AnyWidget> widget;
  Family family;
  widgetkit::AnyEntry entry;
};

struct TapOutcome {
  std::optional<std::string> deepLink;   // the URL the host app is asked to open
  std::optional<ui::IntentCall> intent;  // the intent run in the extension
  std::optional<std::string> failure;    // the intent's error, if it threw
};

class WidgetHost {
 public:
  WidgetHost(widgetkit::WidgetBundle bundle, HostOptions options);
  ~WidgetHost();
  WidgetHost(const WidgetHost&) = delete;
  WidgetHost& operator=(const WidgetHost&) = delete;

  double now() const;
  const widgetkit::WidgetBundle& bundle() const { return bundle_; }
  // The widgets the gallery offers (the bundle's widgets that are not Live Activities), in order.
  std::vector<std::shared_ptr<const widgetkit::AnyWidget>> galleryWidgets() const;

  // Each gallery widget's preview entry in each of its families.
  boost::asio::awaitable<std::vector<GalleryItem>> gallery() const;

  // Places every gallery widget in each of its families and loads every timeline.
  boost::asio::awaitable<void> placeAll();
  // Places one widget (e.g. a configured copy) in one family and loads its timeline.
  boost::asio::awaitable<PlacedWidget*> place(std::shared_ptr<const widgetkit::AnyWidget> widget,
                                              Family family);
  std::deque<PlacedWidget>& placed() { return placed_; }
  PlacedWidget* find(std::string_view kind, Family family);

  // Loads a new timeline for every placed widget.
  boost::asio::awaitable<void> reloadAll();
  // Loads a new timeline for the placed widgets whose reload policy is due at now(); answers
  // how many were reloaded.
  boost::asio::awaitable<std::size_t> reloadDue();
  // The earliest moment a placed widget asks to be reloaded.
  std::optional<double> nextReload() const;
  // Reloads of all timelines that the extension asked for (the widget centre) and the host has
  // not carried out yet.
  bool reloadRequested() const { return *reloadRequested_; }

  // The presentation of what a placed widget shows now.
  widgetkit::WidgetPresentation present(const PlacedWidget& placed) const;
  // Taps a placed widget: on the button or link that shows `what` (a text or an accessibility
  // label), or on the widget itself when `what` is empty. A button's intent runs in the
  // extension; afterwards, if the extension asked for it, every timeline is reloaded. Throws
  // tamrel::Error (domain "TamrelUI") when nothing shows `what`.
  boost::asio::awaitable<TapOutcome> tap(PlacedWidget& placed, std::string_view what);
  // Every deep link the host app was asked to open, in order.
  const std::vector<std::string>& openedLinks() const { return openedLinks_; }

  // A widget's page item as the screen draws it: its size, corner radius, the container
  // background behind the content (home-screen families) and the system's content margins.
  ui::PageItem pageItem(const widgetkit::WidgetPresentation& presentation, Family family) const;
  ui::WriteOptions writeOptions() const;
  // Draws items with the host's browser, all on one page.
  std::vector<ui::Drawing> draw(const std::vector<ui::PageItem>& items);
  // Draws items on one page and writes each to its file as soon as it is cut. The items are let
  // go once the page is written, so that only the pictures being cut are held at once.
  void drawTo(std::vector<ui::PageItem>&& items, const std::vector<std::filesystem::path>& files);
  // Draws and writes one PNG, as it was cut from the page.
  ui::Drawing drawTo(const ui::PageItem& item, const std::filesystem::path& file);

 private:
  boost::asio::awaitable<void> load(PlacedWidget& placed);
  ui::ChromiumRenderer& renderer();

  widgetkit::WidgetBundle bundle_;
  HostOptions options_;
  std::shared_ptr<const ui::DateFormatter> formatter_;
  std::unique_ptr<ui::ChromiumRenderer> renderer_;
  std::deque<PlacedWidget> placed_;  // references stay valid as widgets are placed
  std::vector<std::string> openedLinks_;
  std::shared_ptr<bool> reloadRequested_ = std::make_shared<bool>(false);
  std::size_t observer_ = 0;
};

// The content margins the system leaves around a widget's content in a family.
double contentMargin(Family family);

}  // namespace tamrel::widgethost
