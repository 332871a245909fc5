// The widget host with the real bundle and providers whose loads the test answers: the gallery,
// placing and reloading timelines by their policies and on the extension's request, and taps.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "extensions/widgets/widget_bundle.hpp"
#include "extensions/widgets/widget_intents.hpp"
#include "hosts/widgets/widget_host.hpp"
#include "platform/async/task.hpp"
#include "platform/clock/clock.hpp"
#include "platform/errors/error.hpp"
#include "platform/ui/query.hpp"

namespace tamrel {
namespace {

using widgethost::WidgetHost;
using widgetkit::Family;

// Shared between the fixture and the provider: how many loads ran, and the result each one
// returns.
struct Loads {
  int count = 0;
  WidgetSnapshotResult next;
};

// Counts the call, then returns `next` as it stands when the host awaits it, so a test can change
// the answer between loads.
boost::asio::awaitable<WidgetSnapshotResult> answer(std::shared_ptr<Loads> loads) {
  ++loads->count;
  co_return loads->next;
}

// A successful result with the sample snapshot, dated and attributed to "acct".
WidgetSnapshotResult fresh(double date) {
  WidgetSnapshotResult r;
  r.snapshot = WidgetSnapshot::sample(date);
  r.account = "acct";
  r.date = date;
  r.message = "Open Tamrel to connect";
  return r;
}

class WidgetHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // WidgetCenter is process-wide, so it is reset here to keep reload counts from one test out of
    // the next.
    widgetkit::WidgetCenter::shared().reset();
    start = clock::now();
    // The host's clock reads this shared value, so a test moves time by assigning `*moment`.
    moment = std::make_shared<double>(start);
    loads->next = fresh(start);
    PlanProvider plan;
    plan.load = [loads = loads] { return answer(loads); };
    bundle = TamrelWidgets::body(plan);
    // The extension's completion, as far as the host can see it: it runs, asks for every
    // timeline to be reloaded, and may fail.
    bundle.intents = {{"CompleteTamrelTask",
                       [calls = calls, failure = failure](
                           const ui::IntentCall& call) -> boost::asio::awaitable<void> {
                         // Each call is recorded, and every timeline is reloaded before any throw,
                         // so a failed completion still asks for reloads.
                         calls->push_back(call);
                         widgetkit::WidgetCenter::shared().reloadAllTimelines();
                         if (!failure->empty()) throw Error("Tamrel", 503, *failure);
                         co_return;
                       }}};
    widgethost::HostOptions options;
    options.now = [moment = moment] { return *moment; };
    host = std::make_unique<WidgetHost>(bundle, options);
  }

  double start = 0;
  // The clock value the host's `now` reads on each call.
  std::shared_ptr<double> moment;
  std::shared_ptr<Loads> loads = std::make_shared<Loads>();
  std::shared_ptr<std::vector<ui::IntentCall>> calls =
      std::make_shared<std::vector<ui::IntentCall>>();
  // Empty means the completion succeeds; any other text is thrown as the error message.
  std::shared_ptr<std::string> failure = std::make_shared<std::string>();
  widgetkit::WidgetBundle bundle;
  std::unique_ptr<WidgetHost> host;
};

TEST_F(WidgetHostTest, TheGalleryShowsEveryWidgetInEachFamilyWithoutLoading) {
  std::vector<widgethost::GalleryItem> items = runUntilComplete(host->gallery());
  std::vector<std::string> listed;
  for (const auto& item : items)
    listed.push_back(item.widget->info().kind + " " + widgethost::familyName(item.family));
  EXPECT_EQ(listed,
            (std::vector<std::string>{
                "TamrelPlan systemSmall", "TamrelPlan systemMedium", "TamrelPlan systemLarge",
                "TamrelNext systemSmall", "TamrelNext systemMedium", "TamrelNext accessoryCircular",
                "TamrelNext accessoryRectangular", "TamrelChecklist systemSmall",
                "TamrelChecklist systemMedium", "TamrelChecklist systemLarge",
                "TamrelCapture systemSmall", "TamrelCapture systemMedium",
                "TamrelCapture accessoryCircular"}));
  // The gallery draws samples only, so the provider is never called.
  EXPECT_EQ(loads->count, 0);
  // Previews draw the sample snapshot.
  ui::Tree day(items.front().entry.present(Family::systemSmall).content);
  EXPECT_TRUE(day.hasText("A little time outside"));
}

TEST_F(WidgetHostTest, TimelinesAreReloadedWhenTheirPolicySaysAndWhenTheExtensionAsks) {
  runUntilComplete(host->placeAll());
  ASSERT_EQ(host->placed().size(), 13u);
  EXPECT_EQ(loads->count, 10) << "one load per snapshot widget; the capture widget loads nothing";
  // The snapshot widgets ask again 900 seconds after their load; capture never does.
  ASSERT_TRUE(host->nextReload());
  // Five seconds of tolerance cover time spent during placement.
  EXPECT_NEAR(*host->nextReload(), start + 900, 5);
  EXPECT_FALSE(host->find("TamrelCapture", Family::systemSmall)->nextReload());

  *moment = *host->nextReload() - 1;
  // One second before the due time nothing is reloaded; one second after, all ten snapshot widgets
  // are reloaded.
  EXPECT_EQ(runUntilComplete(host->reloadDue()), 0u);
  *moment = *host->nextReload() + 1;
  EXPECT_EQ(runUntilComplete(host->reloadDue()), 10u);
  EXPECT_EQ(loads->count, 20);
  // The host counts the capture widget's single load from placement, a load that never reaches the
  // provider.
  EXPECT_EQ(host->find("TamrelCapture", Family::systemMedium)->loads, 1u);

  // A completion asks for every timeline, the capture widget's too; a failed one as well.
  for (std::string failed : {"", "The workspace could not load your widgets."}) {
    *failure = failed;
    widgethost::PlacedWidget* checklist = host->find("TamrelChecklist", Family::systemMedium);
    std::size_t captureLoads = host->find("TamrelCapture", Family::systemSmall)->loads;
    widgethost::TapOutcome outcome =
        runUntilComplete(host->tap(*checklist, "Complete Pack the camera"));
    ASSERT_TRUE(outcome.intent);
    EXPECT_EQ(outcome.intent->parameters.at("text"), "Pack the camera");
    EXPECT_EQ(outcome.intent->parameters.at("account"), "acct");
    EXPECT_EQ(outcome.failure, failed.empty() ? std::nullopt : std::optional<std::string>(failed));
    // The completion's reload-all reaches the capture widget too, adding exactly one load on each
    // pass.
    EXPECT_EQ(host->find("TamrelCapture", Family::systemSmall)->loads, captureLoads + 1);
    // The request made inside the tap has already been handled when the tap returns.
    EXPECT_FALSE(host->reloadRequested());
  }
  EXPECT_EQ(calls->size(), 2u);
  // One completion per pass gives two intent calls and two reload-all requests.
  EXPECT_EQ(widgetkit::WidgetCenter::shared().reloadCount(), 2u);
}

TEST_F(WidgetHostTest, TapsOpenDeepLinksAndTheNewestDueEntryIsShown) {
  runUntilComplete(host->placeAll());
  widgethost::PlacedWidget* capture = host->find("TamrelCapture", Family::systemMedium);
  widgethost::PlacedWidget* day = host->find("TamrelPlan", Family::systemLarge);
  EXPECT_EQ(runUntilComplete(host->tap(*capture, "Write a thought")).deepLink,
            "tamrel://workspace?action=new");
  EXPECT_EQ(runUntilComplete(host->tap(*day, "")).deepLink, "tamrel://workspace?action=notebook");
  EXPECT_EQ(runUntilComplete(host->tap(*day, "Write a new thought")).deepLink,
            "tamrel://workspace?action=new");
  EXPECT_EQ(host->openedLinks(), (std::vector<std::string>{"tamrel://workspace?action=new",
                                                           "tamrel://workspace?action=notebook",
                                                           "tamrel://workspace?action=new"}));
  // A label that matches nothing in the widget throws, and none of the link taps called an intent.
  EXPECT_THROW(runUntilComplete(host->tap(*day, "Nothing like this")), Error);
  EXPECT_TRUE(calls->empty());

  // Of several entries the host shows the newest one whose date has come.
  widgethost::PlacedWidget placed;
  // Dates are out of order on purpose: at `start` the due ones are start-20 and start-5, and the
  // newest of those is start-5.
  for (double date : {start + 10, start - 20, start - 5, start + 1})
    placed.timeline.entries.push_back({date, {}});
  EXPECT_EQ(placed.current(start)->date, start - 5);
  // When nothing is due, the first entry in the list is returned, not the earliest date.
  EXPECT_EQ(placed.current(start - 100)->date, start + 10) << "none due yet: the first";
  placed.timeline.entries.clear();
  // A timeline with no entries has nothing current.
  EXPECT_EQ(placed.current(start), nullptr);
}

}  // namespace
}  // namespace tamrel
