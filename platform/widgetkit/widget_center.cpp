/*
 * Holds the process-wide widget centre, whose mutex guards the reload count and the observer list.
 * A reload counts itself, copies the observers under the lock and calls them after releasing it,
 * so an observer removed meanwhile may still be called once.
 */
#include "platform/widgetkit/widgetkit.hpp"

#include <algorithm>
#include <utility>

namespace tamrel::widgetkit {

WidgetCenter& WidgetCenter::shared() {
  // Allocated once and never deleted, so it stays usable during static destruction.
  static WidgetCenter* center = new WidgetCenter();
  return *center;
}

void WidgetCenter::reloadAllTimelines() {
  std::vector<Observer> observers;
  {
    std::lock_guard lock(mutex_);
    ++reloads_;
    for (const auto& entry : observers_) observers.push_back(entry.second);
  }
  // Called outside the lock so that an observer may add or remove observers.
  for (const auto& observer : observers) observer();
}

std::uint64_t WidgetCenter::reloadCount() const {
  std::lock_guard lock(mutex_);
  return reloads_;
}

std::size_t WidgetCenter::addObserver(Observer observer) {
  std::lock_guard lock(mutex_);
  // reset leaves this counter alone, so a number is never handed out twice.
  std::size_t number = nextObserver_++;
  observers_.emplace_back(number, std::move(observer));
  return number;
}

void WidgetCenter::removeObserver(std::size_t number) {
  std::lock_guard lock(mutex_);
  // An unknown or already removed number removes nothing.
  std::erase_if(observers_, [number](const auto& entry) { return entry.first == number; });
}

void WidgetCenter::reset() {
  std::lock_guard lock(mutex_);
  reloads_ = 0;
  observers_.clear();
}

}  // namespace tamrel::widgetkit
