// The timeline providers over a scripted load: what each kind of load result becomes, when the
// next timeline is asked for, and that placeholders and gallery previews load nothing.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "extensions/widgets/plan_timeline.hpp"
#include "platform/async/task.hpp"
#include "platform/clock/clock.hpp"

namespace tamrel {
namespace {

namespace asio = boost::asio;
using widgetkit::TimelineProviderContext;
using widgetkit::TimelineReloadPolicy;

// Fixed start time for the manual clock. Result dates in the rows are written relative to it, so
// each entry date can be compared exactly.
constexpr double start = 1'800'000'000;
// How long each scripted load takes on the manual clock.
constexpr double loadTakes = 30;

// The fixture swaps the process clock for a manual one, so time moves only when a scripted load
// advances it.
class PlanTimelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    manual = std::make_shared<ManualClock>(start, 1'000);
    // clock::install hands back the clock it replaces. Keeping it lets TearDown restore it, so
    // later tests see the clock they had before.
    previous = clock::install(manual);
  }
  void TearDown() override { clock::install(previous); }

  // A provider whose load answers `result` after `loadTakes` seconds.
  PlanProvider providerAnswering(WidgetSnapshotResult result) {
    PlanProvider provider;
    // The lambda captures this, so the load counter and the clock are the fixture's own. It also
    // holds its own copy of result, so every call returns the same value.
    provider.load = [this, result]() -> asio::awaitable<WidgetSnapshotResult> {
      // The counter lets tests prove that placeholders and gallery previews never call load.
      ++loads;
      // Advancing inside the load shows that the reload time is counted from the load's end, not
      // from when the timeline was asked for.
      manual->advance(loadTakes);
      co_return result;
    };
    return provider;
  }

  // Every field differs from the defaults checked in the placeholder test (palette sage against
  // tamrel, showDetails false against true, a checklist against none). An entry that drops the
  // passed configuration for the defaults therefore fails.
  static PlanConfiguration configured() {
    PlanConfiguration configuration;
    configuration.palette = WidgetPalette::Case::sage;
    configuration.showDetails = false;
    configuration.checklist = ChecklistEntity{"acct-1:l1", "Groceries"};
    return configuration;
  }

  std::shared_ptr<ManualClock> manual;
  std::shared_ptr<Clock> previous;
  int loads = 0;
};

// Passing true marks the snapshot itself as offline, which is the service's own saved agenda, as
// opposed to a saved copy of a result.
WidgetSnapshot listSnapshot(std::optional<bool> offline = std::nullopt) {
  WidgetSnapshot snapshot;
  snapshot.items = {{"n1", "Groceries", 2, "Lemons", 4}};
  snapshot.snapshotOffline = offline;
  return snapshot;
}

TEST_F(PlanTimelineTest, EachLoadResultBecomesOneEntryReloadedFifteenMinutesAfterTheLoad) {
  const std::string notConnected = "Open Tamrel to connect";
  const std::string couldNot = "Couldn't refresh. Tap to open Tamrel.";
  struct Row {
    const char* name;
    WidgetSnapshotResult result;
    std::optional<std::string> notice;
  };
  // Result fields run snapshot, account, date, message, saved-copy flag. Only a set flag or a
  // snapshot marked offline gives a notice, and the two give different notices. Rows without a
  // snapshot keep whichever message the load chose and get no notice.
  const Row rows[] = {
      {"fresh", {listSnapshot(), "acct-1", start - 1, notConnected, false}, std::nullopt},
      {"saved copy, offline",
       {listSnapshot(), "acct-1", start - 7'200, notConnected, true},
       "Saved agenda \xC2\xB7 offline"},
      {"service's own saved agenda",
       {listSnapshot(true), "acct-1", start - 1, notConnected, false},
       "Saved agenda \xC2\xB7 Tamrel offline"},
      {"not connected", {std::nullopt, "", start, notConnected, false}, std::nullopt},
      {"could not refresh", {std::nullopt, "", start, couldNot, false}, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The fixture lives across all rows, so the count restarts here so that each row proves
    // exactly one load.
    loads = 0;
    PlanProvider provider = providerAnswering(row.result);
    // The clock carries over between rows: row k reads start + 30k here, because each earlier load
    // advanced it by 30.
    const double before = clock::now();
    widgetkit::Timeline<PlanEntry> timeline =
        runUntilComplete(provider.timeline(configured(), TimelineProviderContext{}));
    EXPECT_EQ(loads, 1);
    ASSERT_EQ(timeline.entries.size(), 1u);
    const PlanEntry& entry = timeline.entries[0];
    // A saved copy's entry carries the time it was saved, so it is due at once.
    EXPECT_EQ(entry.date, row.result.date);
    EXPECT_EQ(entry.snapshot, row.result.snapshot);
    EXPECT_EQ(entry.account, row.result.account);
    EXPECT_EQ(entry.message, row.result.message);
    // The entry keeps the configuration it was asked with, not the defaults.
    EXPECT_EQ(entry.configuration, configured());
    EXPECT_EQ(entry.notice, row.notice);
    // For the first row: before = start, the load ends at start + 30, and the reload is due at
    // start + 930, i.e. 900 seconds (fifteen minutes) after the load. This holds even for the
    // saved copy dated two hours back.
    EXPECT_EQ(timeline.policy, TimelineReloadPolicy::after(before + loadTakes + 900));
  }
}

TEST_F(PlanTimelineTest, PlaceholdersAndGalleryPreviewsShowTheSampleWithoutLoading) {
  // The load's message "x" never shows up. The connect message below is the provider's own, which
  // also proves the load was not used.
  PlanProvider provider = providerAnswering({std::nullopt, "", start, "x", false});
  const PlanEntry placeholder = provider.placeholder(TimelineProviderContext{});
  // No load has advanced the clock, so the placeholder is dated at the current time, start.
  EXPECT_EQ(placeholder.date, start);
  EXPECT_EQ(placeholder.snapshot, WidgetSnapshot::sample(start));
  EXPECT_EQ(placeholder.account, "");
  EXPECT_EQ(placeholder.message, "Open Tamrel to connect");
  EXPECT_EQ(placeholder.configuration, PlanConfiguration{});
  EXPECT_EQ(placeholder.configuration.palette.rawValue(), "tamrel");
  EXPECT_TRUE(placeholder.configuration.showDetails);
  EXPECT_FALSE(placeholder.configuration.checklist);
  EXPECT_FALSE(placeholder.notice);

  // A preview returns the sample but keeps the configuration it was given, unlike the placeholder,
  // which uses the defaults.
  TimelineProviderContext gallery;
  gallery.isPreview = true;
  const PlanEntry preview = runUntilComplete(provider.snapshot(configured(), gallery));
  EXPECT_EQ(preview.snapshot, WidgetSnapshot::sample(start));
  EXPECT_EQ(preview.message, "Open Tamrel to connect");
  EXPECT_EQ(preview.configuration, configured());
  EXPECT_EQ(loads, 0);
}

// Outside the gallery, snapshot goes through the real load. It keeps the saved copy's date and its
// offline notice.
TEST_F(PlanTimelineTest, AWidgetSnapshotOutsideTheGalleryLoadsLikeATimeline) {
  WidgetSnapshotResult saved{listSnapshot(), "acct-1", start - 600, "Open Tamrel to connect", true};
  PlanProvider provider = providerAnswering(saved);
  const PlanEntry entry =
      runUntilComplete(provider.snapshot(configured(), TimelineProviderContext{}));
  EXPECT_EQ(loads, 1);
  EXPECT_EQ(entry.snapshot, listSnapshot());
  EXPECT_EQ(entry.date, start - 600);
  EXPECT_EQ(entry.notice, "Saved agenda \xC2\xB7 offline");
  EXPECT_EQ(entry.configuration, configured());
}

// The capture widget has no load hook. Every entry has no snapshot, is dated at the untouched
// clock, and keeps the connect message.
TEST_F(PlanTimelineTest, TheCaptureWidgetNeverLoadsAndNeverReloadsOnItsOwn) {
  CaptureProvider provider;
  TimelineProviderContext gallery;
  gallery.isPreview = true;
  const PlanEntry entries[] = {
      provider.placeholder(TimelineProviderContext{}),
      runUntilComplete(provider.snapshot(configured(), gallery)),
      runUntilComplete(provider.snapshot(configured(), TimelineProviderContext{})),
  };
  for (const PlanEntry& entry : entries) {
    EXPECT_FALSE(entry.snapshot);
    EXPECT_EQ(entry.account, "");
    EXPECT_EQ(entry.message, "Open Tamrel to connect");
    EXPECT_EQ(entry.date, start);
    EXPECT_FALSE(entry.notice);
  }
  // Only the placeholder falls back to the default configuration; a snapshot keeps the one passed
  // in.
  EXPECT_EQ(entries[0].configuration, PlanConfiguration{});
  EXPECT_EQ(entries[1].configuration, configured());

  widgetkit::Timeline<PlanEntry> timeline =
      runUntilComplete(provider.timeline(configured(), TimelineProviderContext{}));
  ASSERT_EQ(timeline.entries.size(), 1u);
  EXPECT_FALSE(timeline.entries[0].snapshot);
  EXPECT_EQ(timeline.entries[0].configuration, configured());
  // Its timeline asks for no reload; it changes only when something outside asks for it.
  EXPECT_EQ(timeline.policy, TimelineReloadPolicy::never());
}

TEST(TamrelWidgetKindTest, RawValuesMatchExactly) {
  const std::pair<TamrelWidgetKind, const char*> kinds[] = {
      {TamrelWidgetKind::day, "day"},
      {TamrelWidgetKind::next, "next"},
      {TamrelWidgetKind::checklist, "checklist"},
      {TamrelWidgetKind::capture, "capture"}};
  for (const auto& [kind, raw] : kinds) {
    EXPECT_EQ(rawValue(kind), raw);
    EXPECT_EQ(widgetKind(raw), kind);
  }
  // Lookup is exact: a different case, an empty string, a plural, a leading space or a trailing
  // newline each give nullopt.
  for (const char* other : {"Day", "", "days", " next", "capture\n"})
    EXPECT_EQ(widgetKind(other), std::nullopt) << other;
}

}  // namespace
}  // namespace tamrel
