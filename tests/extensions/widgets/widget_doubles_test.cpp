// The widget extension as its own process sees the extensions' loopback service: the flags the
// doubles hand out, the process's transports, and the widgets runtime in the doubles' chain.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/client/api.hpp"
#include "extensions/widgets/plan_timeline.hpp"
#include "extensions/widgets/widget_intents.hpp"
#include "hosts/common/extension_process.hpp"
#include "platform/async/task.hpp"
#include "platform/widgetkit/widgetkit.hpp"
#include "testing/direct_demo/temporary_directory.hpp"
#include "testing/extension_doubles/extension_doubles.hpp"

namespace tamrel {
namespace {

TEST(WidgetsAgainstTheExtensionDoubles, TimelinesAndChoicesReachTheWidgetsRuntimeInTheChain) {
  TemporaryDirectory directory;
  ExtensionDoubles doubles(directory.path / "doubles");
  std::vector<std::string> args = doubles.arguments();
  ExtensionProcess process(readExtensionOptions(args));
  API::resetCaches();
  widgetkit::WidgetCenter::shared().reset();

  auto entry = [] {
    return runUntilComplete(
               PlanProvider{}.timeline(PlanConfiguration{}, widgetkit::TimelineProviderContext{}))
        .entries.at(0);
  };
  const PlanEntry fresh = entry();
  ASSERT_TRUE(fresh.snapshot) << fresh.message;
  EXPECT_EQ(fresh.account, "extensions");
  EXPECT_EQ(fresh.snapshot->items.size(), 4u);
  std::vector<ChecklistEntity> choices = runUntilComplete(ChecklistQuery{}.suggestedEntities());
  ASSERT_EQ(choices.size(), 2u);
  EXPECT_EQ(choices[1].id, "extensions:l-trip");
  EXPECT_EQ(choices[1].title, "Untitled checklist");

  doubles.onLoop([&doubles] {
    doubles.widgets().knobs().status = 500;
    return 0;
  });
  const PlanEntry refused = entry();
  EXPECT_FALSE(refused.snapshot);
  EXPECT_EQ(refused.message, "Couldn't refresh. Tap to open Tamrel.");

  // An answer lost on the way counts as an unreachable network: the saved copy (of the query's
  // load, the last one that succeeded) stands in.
  doubles.onLoop([&doubles] {
    doubles.widgets().knobs().status.reset();
    doubles.widgets().knobs().lostAnswers = 1;
    return 0;
  });
  const PlanEntry offline = entry();
  ASSERT_TRUE(offline.snapshot);
  EXPECT_EQ(offline.snapshot->items, fresh.snapshot->items);
  EXPECT_EQ(offline.notice, "Saved agenda \xC2\xB7 offline");

  auto log = doubles.onLoop([&doubles] { return doubles.requests(); });
  int widgetRequests = 0;
  for (const auto& request : log) widgetRequests += request.path == "/api/mobile/v1/widgets";
  EXPECT_EQ(widgetRequests, 4);
  API::resetCaches();
}

}  // namespace
}  // namespace tamrel
