/*
 * Keeps observers in a map keyed by an increasing token, so walking the map delivers in the order
 * they were added. post copies the matching observers before calling any of them.
 */
#include "platform/notifications/notification_center.hpp"

#include <utility>
#include <vector>

namespace tamrel {

NotificationCenter& NotificationCenter::defaultCenter() {
  static NotificationCenter center;
  return center;
}

NotificationCenter::Token NotificationCenter::addObserver(std::string name, Observer observer) {
  // Tokens start at 1 and are never reused, so removing an unknown or already removed token erases
  // nothing.
  Token token = next_++;
  observers_.emplace(token, Entry{std::move(name), std::move(observer)});
  return token;
}

void NotificationCenter::removeObserver(Token token) {
  observers_.erase(token);
}

void NotificationCenter::post(std::string_view name, boost::json::object userInfo) {
  Notification notification{std::string(name), std::move(userInfo)};
  // A snapshot, so observers that add or remove observers do not disturb this delivery.
  std::vector<Observer> targets;
  for (const auto& [token, entry] : observers_)
    if (entry.name == name) targets.push_back(entry.observer);
  for (const Observer& observer : targets) observer(notification);
}

}  // namespace tamrel
