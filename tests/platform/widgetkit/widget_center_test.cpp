// The widget centre: every reload of all timelines is counted and reaches the observers that are
// registered at that moment, in the order they were added, also when one of them changes the
// list while it is being called.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/widgetkit/widgetkit.hpp"

namespace tamrel::widgetkit {
namespace {

TEST(WidgetCenterTest, ReloadsAreCountedAndReachTheObserversOfTheMoment) {
  WidgetCenter center;
  std::vector<std::string> calls;
  std::size_t second = 0;
  center.addObserver([&] { calls.push_back("first"); });
  second = center.addObserver([&] {
    calls.push_back("second");
    center.removeObserver(second);  // once only
    center.addObserver([&] { calls.push_back("late"); });
  });

  center.reloadAllTimelines();
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "second"}));
  center.reloadAllTimelines();
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "second", "first", "late"}));
  EXPECT_EQ(center.reloadCount(), 2u);

  center.reset();
  center.reloadAllTimelines();
  EXPECT_EQ(calls.size(), 4u);
  EXPECT_EQ(center.reloadCount(), 1u);
}

}  // namespace
}  // namespace tamrel::widgetkit
