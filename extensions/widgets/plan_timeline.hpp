#pragma once
// The timeline providers of the four widgets. They share one entry record, PlanEntry: the three
// widgets fed by PlanProvider load the widget snapshot; the quick-capture widget's
// CaptureProvider never touches the network.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "extensions/widgets/widget_intents.hpp"
#include "extensions/widgets/widget_snapshot.hpp"
#include "platform/widgetkit/widgetkit.hpp"

namespace tamrel {

// Which widget a view draws.
enum class TamrelWidgetKind { day, next, checklist, capture };

std::string_view rawValue(TamrelWidgetKind kind);
// The kind whose raw text is exactly `raw`.
std::optional<TamrelWidgetKind> widgetKind(std::string_view raw);

// The timeline entry of every widget.
struct PlanEntry {
  double date = 0;  // when the host shows the entry; also the date the header prints
  std::optional<WidgetSnapshot> snapshot;
  std::string account;  // the snapshot's account; empty without one
  std::string message;  // shown when there is no snapshot
  PlanConfiguration configuration;
  std::optional<std::string> notice;  // e.g. "Saved agenda · offline"
};

class PlanProvider {
 public:
  using Entry = PlanEntry;
  using Intent = PlanConfiguration;

  // Seconds after a timeline is made until the host asks for the next one.
  static constexpr double reloadInterval = 900;

  // How the snapshot is loaded; empty: WidgetSnapshotLoader::load() with every default.
  std::function<boost::asio::awaitable<WidgetSnapshotResult>()> load;

  // The sample snapshot with the default configuration; no I/O.
  PlanEntry placeholder(const widgetkit::TimelineProviderContext& context) const;
  // In the gallery: the placeholder with `configuration`; otherwise the timeline's entry.
  boost::asio::awaitable<PlanEntry> snapshot(PlanConfiguration configuration,
                                             widgetkit::TimelineProviderContext context) const;
  // One entry from a fresh load, reloaded 900 seconds after the load finished.
  boost::asio::awaitable<widgetkit::Timeline<PlanEntry>> timeline(
      PlanConfiguration configuration, widgetkit::TimelineProviderContext context) const;
};

class CaptureProvider {
 public:
  using Entry = PlanEntry;
  using Intent = PlanConfiguration;

  PlanEntry placeholder(const widgetkit::TimelineProviderContext& context) const;
  boost::asio::awaitable<PlanEntry> snapshot(PlanConfiguration configuration,
                                             widgetkit::TimelineProviderContext context) const;
  // One entry, never reloaded on its own.
  boost::asio::awaitable<widgetkit::Timeline<PlanEntry>> timeline(
      PlanConfiguration configuration, widgetkit::TimelineProviderContext context) const;
};

}  // namespace tamrel
