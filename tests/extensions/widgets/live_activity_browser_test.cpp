// Both Live Activities drawn by the browser as the activity host draws them: every status shows
// whole in the island's expanded trailing region, and the stale automation's explanation wraps
// as one sentence in the expanded bottom region.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extensions/widgets/lab_automation_activity.hpp"
#include "extensions/widgets/task_live_activity.hpp"
#include "platform/ui/chromium_renderer.hpp"
#include "platform/ui/query.hpp"

namespace tamrel {
// A namespace of this file's own, so that its using-directive reaches no other file compiled in
// the same batch.
namespace live_activity_browser_test {
namespace {

using namespace ui;
using metrics::ActivityRegion;

constexpr double now = 1'700'000'000;

ChromiumRenderer& browser() {
  static ChromiumRenderer renderer;
  return renderer;
}

std::size_t regionIndex(ActivityRegion region) {
  std::size_t i = 0;
  while (activitykit::allRegions[i] != region) ++i;
  return i;
}

// Every status text of both activities, stale and fresh, in the expanded trailing region: its
// box lies inside the region and is as wide as the same text drawn where nothing limits it, so
// nothing of it is cut.
TEST(LiveActivityDrawing, EveryStatusShowsWholeInTheExpandedTrailingRegion) {
  std::vector<activitykit::ActivityPresentation> shown;
  for (const char* status : {"done", "failed", "cancelled", "paused", "pause_requested",
                             "waiting_desktop", "continued", "queued", "running", "other"})
    for (bool stale : {false, true}) {
      TaskActivityContext task;
      task.attributes.context = "K7Q2ZD";
      task.state = {status, 1, 3, now - 300, std::nullopt, std::nullopt};
      task.isStale = stale;
      shown.push_back(TamrelTaskLiveActivity::presentation(task));
    }
  for (const char* phase :
       {"starting", "ready", "running", "stopping", "stopped", "disconnected", "unknown"})
    for (bool stale : {false, true})
      shown.push_back(LabPhoneAutomationWidget::presentation(
          {{"lab-3f2a", 0}, {phase, 1, 3, now - 300, 0}, stale}));

  std::vector<PageItem> items;
  std::vector<std::string> statuses;
  std::size_t trailing = regionIndex(ActivityRegion::expandedTrailing);
  for (const activitykit::ActivityPresentation& p : shown) {
    items.push_back(activitykit::pageItems(p, ColorScheme::dark).at(trailing));
    statuses.push_back(Tree(p.island.expandedTrailing).texts().at(0));
  }
  // The same texts where nothing limits their width.
  std::size_t unlimited = items.size();
  for (const activitykit::ActivityPresentation& p : shown)
    items.push_back({p.island.expandedTrailing.colorScheme(ColorScheme::dark), {800, 0}});
  WriteOptions options;
  options.now = now;
  std::vector<Drawing> drawings = browser().render(items, options);
  ASSERT_EQ(drawings.size(), items.size());
  bool sawUnavailable = false;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    SCOPED_TRACE(statuses[i]);
    sawUnavailable = sawUnavailable || statuses[i] == "Status unavailable";
    Tree region(items[i].view), alone(items[unlimited + i].view);
    Box box = drawings[i].box(region.text(statuses[i])->index).value();
    Box natural = drawings[unlimited + i].box(alone.text(statuses[i])->index).value();
    EXPECT_NEAR(box.width, natural.width, 0.5) << "the text is cut";
    EXPECT_GE(box.x, 0);
    EXPECT_LE(box.x + box.width, items[i].size.width);
    EXPECT_LE(box.y + box.height, items[i].size.height);
  }
  EXPECT_TRUE(sawUnavailable);
}

// Stale, the automation says when it last verified the connection in one sentence, which wraps
// as one in the expanded bottom region: the time follows "Last verified " on its line and the
// rest carries on after it.
TEST(LiveActivityDrawing, TheLastVerifiedSentenceWrapsAsOne) {
  activitykit::ActivityPresentation p = LabPhoneAutomationWidget::presentation(
      {{"lab-3f2a", 0}, {"running", 3, 8, now - 2 * 3600 - 25 * 60, 0}, true});
  std::vector<PageItem> items{
      activitykit::pageItems(p, ColorScheme::dark).at(regionIndex(ActivityRegion::expandedBottom)),
      activitykit::pageItems(p, ColorScheme::dark).at(regionIndex(ActivityRegion::lockScreen))};
  // The same region as narrow as a small phone's island could make it.
  items.push_back(items[0]);
  items[2].size.width = 200;
  WriteOptions options;
  options.now = now;
  std::vector<Drawing> drawings = browser().render(items, options);
  for (std::size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(i);
    Tree tree(items[i].view);
    std::size_t first = tree.text("Last verified ")->index;
    Box whole = drawings[i].box(first - 1).value();
    Box lead = drawings[i].box(first).value(), time = drawings[i].box(first + 1).value(),
        rest = drawings[i].box(first + 2).value();
    EXPECT_NEAR(time.y, lead.y, 0.5);
    EXPECT_NEAR(time.x, lead.x + lead.width, 0.5);
    EXPECT_NEAR(rest.y, lead.y, 0.5);
    EXPECT_LE(whole.x + whole.width, items[i].size.width);
    if (rest.height > lead.height * 1.5) {
      EXPECT_NEAR(rest.x, whole.x, 0.5) << "a wrapped line starts where the sentence starts";
    } else {
      EXPECT_NEAR(rest.x, time.x + time.width, 0.5);
    }
  }
  // At 200 points the sentence needs more than one line.
  Tree narrow(items[2].view);
  std::size_t first = narrow.text("Last verified ")->index;
  EXPECT_GT(drawings[2].box(first + 2)->height, drawings[2].box(first)->height * 1.5);
}

}  // namespace
}  // namespace live_activity_browser_test
}  // namespace tamrel
