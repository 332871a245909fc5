#pragma once
// The widget host's side of timelines: what a timeline provider answers (entries and the policy
// that says when to ask again), the context a provider is called in, and the widget centre
// through which code asks the host to reload every timeline.
//
// A provider is any type with these members (Entry and Intent are its entry and configuration
// types):
//
//   Entry placeholder(const TimelineProviderContext& context) const;
//   boost::asio::awaitable<Entry> snapshot(Intent configuration, TimelineProviderContext context)
//   const; boost::asio::awaitable<Timeline<Entry>> timeline(Intent configuration,
//                                                    TimelineProviderContext context) const;
//
// Dates are wall-clock seconds since 1970.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/ui/metrics.hpp"

namespace tamrel::widgetkit {

// When the host asks a provider for a new timeline on its own.
struct TimelineReloadPolicy {
  enum class Kind { atEnd, after, never };

  Kind kind = Kind::atEnd;
  double date = 0;  // for `after`: the earliest moment of the reload

  // After the last entry's date has passed.
  static TimelineReloadPolicy atEnd() { return {Kind::atEnd, 0}; }
  // At `date` or soon after.
  static TimelineReloadPolicy after(double date) { return {Kind::after, date}; }
  // Only when something asks for it (a reload of timelines, a configuration change).
  static TimelineReloadPolicy never() { return {Kind::never, 0}; }

  bool operator==(const TimelineReloadPolicy&) const = default;
};

template <class Entry>
struct Timeline {
  std::vector<Entry> entries;
  TimelineReloadPolicy policy;
};

// What the host tells a provider about the call.
struct TimelineProviderContext {
  ui::metrics::Family family = ui::metrics::Family::systemSmall;
  // True when the entry is for the widget gallery: it should come at once and from sample data.
  bool isPreview = false;
};

// The process's widget centre. A reload of all timelines is counted and handed to every
// observer (the widget host reloads its widgets); calls may come from any thread.
class WidgetCenter {
 public:
  using Observer = std::function<void()>;

  static WidgetCenter& shared();

  // Asks the host to reload the timelines of every widget of the extension.
  void reloadAllTimelines();

  // How many reloads were asked for since the process started (or the last reset).
  std::uint64_t reloadCount() const;
  // Adds an observer called, in order of adding, on every reload; returns its number.
  std::size_t addObserver(Observer observer);
  void removeObserver(std::size_t number);
  // Sets the count back to 0 and drops every observer (tests).
  void reset();

 private:
  mutable std::mutex mutex_;
  std::uint64_t reloads_ = 0;
  std::size_t nextObserver_ = 0;
  std::vector<std::pair<std::size_t, Observer>> observers_;
};

}  // namespace tamrel::widgetkit
