/*
 * Maps widget kinds to their raw text and back, and implements the two timeline providers that
 * feed the widgets. PlanProvider loads a snapshot through its injected `load` or through the
 * default loader. It packs the snapshot and the configuration into one entry, which is reloaded
 * after a fixed interval. Its snapshot() returns the placeholder in the gallery and the timeline's
 * only entry elsewhere. CaptureProvider does no loading: every entry it makes is dated now, has no
 * snapshot and carries the not-connected message.
 */
#include "extensions/widgets/plan_timeline.hpp"

#include <utility>

#include "platform/clock/clock.hpp"

namespace tamrel {

namespace asio = boost::asio;

namespace {

// Both lookups walk this table in order, and each kind and each name appears once, so rawValue and
// widgetKind invert each other.
constexpr std::pair<TamrelWidgetKind, std::string_view> kindNames[] = {
    {TamrelWidgetKind::day, "day"},
    {TamrelWidgetKind::next, "next"},
    {TamrelWidgetKind::checklist, "checklist"},
    {TamrelWidgetKind::capture, "capture"},
};

// The entry of the capture widget: dated now, with no snapshot, an empty account, the
// not-connected message, the given configuration and no notice.
PlanEntry emptyEntry(PlanConfiguration configuration) {
  return {clock::now(),
          std::nullopt,
          "",
          std::string(widget_text::notConnected),
          std::move(configuration),
          std::nullopt};
}

}  // namespace

std::string_view rawValue(TamrelWidgetKind kind) {
  for (const auto& [k, name] : kindNames)
    if (k == kind) return name;
  // Only a value outside the four listed kinds reaches this line; it reads as "day".
  return "day";
}

std::optional<TamrelWidgetKind> widgetKind(std::string_view raw) {
  for (const auto& [k, name] : kindNames)
    if (name == raw) return k;
  // The match is exact and case-sensitive, so "Day" or " day" yields none.
  return std::nullopt;
}

// ---- PlanProvider ----

PlanEntry PlanProvider::placeholder(const widgetkit::TimelineProviderContext&) const {
  const double now = clock::now();
  return {now,
          WidgetSnapshot::sample(now),
          "",
          std::string(widget_text::notConnected),
          PlanConfiguration{},
          std::nullopt};
}

asio::awaitable<PlanEntry> PlanProvider::snapshot(
    PlanConfiguration configuration, widgetkit::TimelineProviderContext context) const {
  if (context.isPreview) {
    PlanEntry entry = placeholder(context);
    entry.configuration = std::move(configuration);
    co_return entry;
  }
  // The timeline built below always holds exactly one entry, so front() has an element to move
  // out.
  widgetkit::Timeline<PlanEntry> made = co_await timeline(std::move(configuration), context);
  co_return std::move(made.entries.front());
}

asio::awaitable<widgetkit::Timeline<PlanEntry>> PlanProvider::timeline(
    PlanConfiguration configuration, widgetkit::TimelineProviderContext) const {
  // The default loader is used only when `load` is empty.
  asio::awaitable<WidgetSnapshotResult> loading = load ? load() : WidgetSnapshotLoader::load();
  WidgetSnapshotResult result = co_await std::move(loading);
  // The notice is taken before the result's fields are moved into the entry, so it still sees the
  // whole result.
  std::optional<std::string> notice = result.notice();
  // A saved copy keeps the date it was saved at, so its entry is due at once.
  PlanEntry entry{result.date,
                  std::move(result.snapshot),
                  std::move(result.account),
                  std::move(result.message),
                  std::move(configuration),
                  std::move(notice)};
  // The reload time is counted from the moment the load finished. For example, a load ending at
  // 1000 asks for the next timeline at 1900.
  co_return widgetkit::Timeline<PlanEntry>{
      {std::move(entry)}, widgetkit::TimelineReloadPolicy::after(clock::now() + reloadInterval)};
}

// ---- CaptureProvider ----

PlanEntry CaptureProvider::placeholder(const widgetkit::TimelineProviderContext&) const {
  return emptyEntry(PlanConfiguration{});
}

asio::awaitable<PlanEntry> CaptureProvider::snapshot(PlanConfiguration configuration,
                                                     widgetkit::TimelineProviderContext) const {
  co_return emptyEntry(std::move(configuration));
}

asio::awaitable<widgetkit::Timeline<PlanEntry>> CaptureProvider::timeline(
    PlanConfiguration configuration, widgetkit::TimelineProviderContext) const {
  co_return widgetkit::Timeline<PlanEntry>{{emptyEntry(std::move(configuration))},
                                           widgetkit::TimelineReloadPolicy::never()};
}

}  // namespace tamrel
