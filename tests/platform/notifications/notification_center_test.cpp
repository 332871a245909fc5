/*
 * Tests NotificationCenter delivery: observers of a name run in the order they were added, only
 * for that name, and stop once removed by their token. The second test shows that an observer may
 * remove itself inside its own callback, and a later post no longer calls it.
 */
#include "platform/notifications/notification_center.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tamrel {
namespace {

TEST(NotificationCenter, DeliversByNameInOrderAndStopsAfterRemoval) {
  NotificationCenter center;
  std::vector<std::string> seen;
  auto first = center.addObserver("a", [&](const Notification& n) {
    seen.push_back("first:" + std::string(n.userInfo.at("v").as_string()));
  });
  center.addObserver("a", [&](const Notification& n) {
    seen.push_back("second:" + std::string(n.userInfo.at("v").as_string()));
  });
  center.addObserver("b", [&](const Notification&) { seen.push_back("b"); });

  center.post("a", {{"v", "1"}});
  center.removeObserver(first);
  center.post("a", {{"v", "2"}});
  EXPECT_EQ(seen, (std::vector<std::string>{"first:1", "second:1", "second:2"}));
}

TEST(NotificationCenter, ObserverRemovingItselfDuringPostIsSafe) {
  NotificationCenter center;
  int calls = 0;
  // Declared first so the lambda, capturing by reference, sees the token that addObserver returns.
  NotificationCenter::Token token = 0;
  token = center.addObserver("a", [&](const Notification&) {
    ++calls;
    center.removeObserver(token);
  });
  center.post("a");
  center.post("a");
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace tamrel
