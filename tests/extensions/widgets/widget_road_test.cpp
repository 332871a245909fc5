// The widget extension over the whole road: providers, the checklist query and the completion
// intent with their default operations, through API -> TamrelNetwork -> the encrypted transport
// -> its gate -> the direct transport -> the service double over TLS -> the widgets runtime.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/client/api.hpp"
#include "core/client/encrypted_keychain.hpp"
#include "core/client/encrypted_transport.hpp"
#include "core/client/encryption_error.hpp"
#include "core/client/tamrel_network.hpp"
#include "extensions/widgets/plan_timeline.hpp"
#include "extensions/widgets/widget_intents.hpp"
#include "platform/clock/clock.hpp"
#include "platform/net/fake_url_session.hpp"
#include "platform/widgetkit/widgetkit.hpp"
#include "testing/service_double/widgets_runtime.hpp"
#include "tests/core/client/road_fixture.hpp"

namespace tamrel::testing {
namespace {

namespace asio = boost::asio;
using widgetkit::WidgetCenter;

// The rest of the workspace runtime: the session the completion loads first.
asio::awaitable<RuntimeResponse> sessionRuntime(RuntimeRequest request) {
  if (request.path == "/api/mobile/v1/session")
    co_return RuntimeResponse{
        200,
        {{"Content-Type", "application/json"}},
        R"({"token":"ws-token","online":true,"maxUploadBytes":1048576,"name":"Studio"})",
        false};
  co_return RuntimeResponse{404, {}, R"({"error":"Not found"})", false};
}

class WidgetRoadCase : public APIRoadCase {
 protected:
  void SetUp() override {
    APIRoadCase::SetUp();
    // The account's routes: the widgets travel over the standard route, which the runtime
    // answers.
    storeRoutingState(device.record, privateConversationRoutes(device.record, {}),
                      boost::json::array());
    WidgetCenter::shared().reset();
    widgets = std::make_unique<WidgetsRuntime>(sessionRuntime);
    answerFromWidgets();
    service->serveStandardFromRuntime();
  }
  void TearDown() override {
    WidgetCenter::shared().reset();
    APIRoadCase::TearDown();
  }

  widgetkit::Timeline<PlanEntry> timeline() {
    return run(PlanProvider{}.timeline(PlanConfiguration{}, widgetkit::TimelineProviderContext{}));
  }

  std::optional<std::string> savedCopy() {
    auto bytes = EncryptedKeychain::load("widget-snapshot-v1");
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
  }

  // The widgets runtime answers, and what it is asked is recorded.
  void answerFromWidgets() {
    service->setRuntime([this](RuntimeRequest request) -> boost::asio::awaitable<RuntimeResponse> {
      asked.push_back(request);
      // Held in this frame: the runtime's coroutine refers to it until it ends.
      Runtime runtime = widgets->runtime();
      co_return co_await runtime(std::move(request));
    });
  }

  // The paths the runtime was asked for, in order.
  std::vector<std::string> runtimePaths() {
    std::vector<std::string> paths;
    for (const RuntimeRequest& request : asked) paths.push_back(request.path);
    return paths;
  }

  std::unique_ptr<WidgetsRuntime> widgets;
  std::vector<RuntimeRequest> asked;
};

// A timeline and a checklist query each make a fresh load down the whole road. Both are checked
// against the runtime's own snapshot and against the copy the first load saves.
TEST_F(WidgetRoadCase, ProvidersAndTheChecklistQueryReadTheDoublesSnapshot) {
  // `before` is taken before any request, so it is a lower bound for the entry's date and for the
  // reload date.
  const double before = clock::now();
  widgetkit::Timeline<PlanEntry> made = timeline();
  ASSERT_EQ(made.entries.size(), 1u);
  const PlanEntry& entry = made.entries[0];
  ASSERT_TRUE(entry.snapshot) << entry.message;
  EXPECT_EQ(entry.account, "acct-1");
  EXPECT_FALSE(entry.notice);
  EXPECT_GE(entry.date, before);
  // The fixture's reminders are due from the time of each request; the rest is fixed.
  const auto fixture = coding::decodeValue<WidgetSnapshot>(boost::json::value(widgets->snapshot()));
  EXPECT_EQ(entry.snapshot->items, fixture.items);
  EXPECT_EQ(entry.snapshot->lists, fixture.lists);
  // The open count equals the four items checked on the next line.
  EXPECT_EQ(entry.snapshot->openCount, 4);
  ASSERT_EQ(entry.snapshot->items.size(), 4u);
  EXPECT_EQ(entry.snapshot->items[0].id(), "n-groceries:2");
  EXPECT_EQ(entry.snapshot->reminders.size(), 3u);
  // The policy is an "after" reload, at least 900 seconds after the load started.
  EXPECT_EQ(made.policy.kind, widgetkit::TimelineReloadPolicy::Kind::after);
  EXPECT_GE(made.policy.date, before + 900);

  // The fresh snapshot was kept for this account and device.
  std::optional<std::string> saved = savedCopy();
  ASSERT_TRUE(saved);
  // The saved item decodes to its owner, device and snapshot. Owner and device must match the
  // record, or later offline loads will not use it.
  auto copy = coding::decode<WidgetSnapshotLoader::Saved>(*saved);
  EXPECT_EQ(copy.owner, "acct-1");
  EXPECT_EQ(copy.device, device.record.device);
  EXPECT_EQ(copy.snapshot, *entry.snapshot);

  // Suggested checklists come from a second widgets request. Each id is the account followed by a
  // colon and the list id.
  std::vector<ChecklistEntity> choices = run(ChecklistQuery{}.suggestedEntities());
  EXPECT_EQ(choices, (std::vector<ChecklistEntity>{{"acct-1:l-groceries", "Groceries"},
                                                   {"acct-1:l-trip", "Untitled checklist"}}));
  // Every load asks afresh: no answer comes from the engine's cache.
  EXPECT_EQ(widgets->snapshotRequests(), 2);
  // Both loads asked only for the widgets path. The session path is asked for only by the
  // completion.
  EXPECT_EQ(runtimePaths(),
            (std::vector<std::string>{"/api/mobile/v1/widgets", "/api/mobile/v1/widgets"}));
}

// One fresh load saves a copy. Offline-style failures then show that copy, a service error shows
// none, and no failed load writes anything.
TEST_F(WidgetRoadCase, AnUnreachableServiceShowsTheSavedCopyAndAServiceErrorDoesNot) {
  // This first load is what writes the saved copy the later loads fall back on.
  const PlanEntry fresh = timeline().entries.at(0);
  ASSERT_TRUE(fresh.snapshot) << fresh.message;
  const std::optional<std::string> saved = savedCopy();

  // The runtime does the work but its answer is lost on the way: the connection drops.
  widgets->knobs().lostAnswers = 1;
  const PlanEntry lost = timeline().entries.at(0);
  EXPECT_EQ(lost.snapshot, fresh.snapshot);
  // A cached result carries the plain offline notice rather than the service's own offline flag.
  EXPECT_EQ(lost.notice, "Saved agenda \xC2\xB7 offline");
  // The saved date, as stored (seconds since 2001 and back).
  EXPECT_NEAR(lost.date, fresh.date, 1e-6);
  EXPECT_EQ(lost.account, "acct-1");

  // A 503 is a service error, not an offline failure, so the saved copy is ignored and the query
  // returns no checklists.
  widgets->knobs().status = 503;
  const PlanEntry refused = timeline().entries.at(0);
  EXPECT_FALSE(refused.snapshot);
  EXPECT_EQ(refused.message, "Couldn't refresh. Tap to open Tamrel.");
  EXPECT_EQ(run(ChecklistQuery{}.suggestedEntities()), std::vector<ChecklistEntity>{});

  // With the service gone the saved copy stands in again, checklists included.
  service->server().stop();
  const PlanEntry gone = timeline().entries.at(0);
  EXPECT_EQ(gone.snapshot, fresh.snapshot);
  EXPECT_EQ(gone.notice, "Saved agenda \xC2\xB7 offline");
  EXPECT_EQ(run(ChecklistQuery{}.suggestedEntities()).size(), 2u);
  // None of the failed loads replaced the item saved by the first load.
  EXPECT_EQ(savedCopy(), saved);
}

// The first load saves a copy. A second load then sees the account change while its request is at
// the service.
TEST_F(WidgetRoadCase, AnAccountSwitchedWhileTheAnswerIsSlowDropsItAndSavesNothing) {
  ASSERT_TRUE(timeline().entries.at(0).snapshot);
  const std::optional<std::string> saved = savedCopy();

  // This record is identical to the device's apart from its account.
  EncryptedCredentials other = device.record;
  other.accountID = "acct-2";
  // The account changes while the snapshot's request is at the service.
  widgets->knobs().onNextRequest = [&] { storeConnection(other); };
  const PlanEntry entry = timeline().entries.at(0);
  EXPECT_FALSE(entry.snapshot);
  // A record that changed mid-fetch gives the not-connected result with no account, not the saved
  // copy.
  EXPECT_EQ(entry.message, "Open Tamrel to connect");
  EXPECT_EQ(entry.account, "");
  // The second request did reach the runtime; only its answer was thrown away.
  EXPECT_EQ(widgets->snapshotRequests(), 2);
  EXPECT_EQ(savedCopy(), saved);
}

// Each row performs one completion intent. Every outcome, success or failure, must bump the widget
// center's reload count by exactly one.
TEST_F(WidgetRoadCase, EveryCompletionReloadsAllTimelinesExactlyOnce) {
  using Reader = CompleteTamrelTask::Credentials;
  const std::string other = "acct-2";
  // Builds a credentials reader that returns the given answers in order and repeats the last one
  // forever. For example, {same, switched} gives same on the first read and switched on every read
  // after that.
  auto records = [](std::vector<std::optional<EncryptedCredentials>> answers) -> Reader {
    auto left = std::make_shared<std::vector<std::optional<EncryptedCredentials>>>(answers);
    return [left] {
      auto next = left->front();
      // The final element is never erased, so `front()` always has a value to return.
      if (left->size() > 1) left->erase(left->begin());
      return next;
    };
  };
  EncryptedCredentials same = device.record;
  EncryptedCredentials switched = device.record;
  switched.accountID = other;
  EncryptedCredentials invitation = device.record;
  // Only the invitation key differs here. The row below expects the completion to go through
  // anyway.
  invitation.psk = "cHNr";
  EncryptedCredentials empty = device.record;
  empty.accountID = "";

  const std::string reconnect = encryption("Open Tamrel to reconnect your account.");
  // A null reader makes the row call `perform()` with no argument, which reads the transport's
  // stored record.
  struct Row {
    const char* name;
    WidgetTask task;
    std::string account;
    Reader reader;  // none: the transport's stored record
    std::function<void(WidgetsRuntime&)> knobs;
    std::string failure;
    std::vector<std::string> paths;  // what reached the runtime
    bool applied;
  };
  // The task is at revision 7. The stale row sends revision 6 instead and gets a 409.
  const WidgetTask oatMilk{"n-groceries", "Groceries", 2, "Oat milk", 7};
  // A completion that is sent loads the session first, then posts to the complete path.
  const std::vector<std::string> both{"/api/mobile/v1/session", "/api/mobile/v1/widgets/complete"};
  const Row rows[] = {
      {"completes", oatMilk, "acct-1", nullptr, nullptr, "no error", both, true},
      {"another account's widget", oatMilk, other, nullptr, nullptr, reconnect, {}, false},
      {"no record", oatMilk, "acct-1", records({std::nullopt}), nullptr, reconnect, {}, false},
      {"empty account on both sides", oatMilk, "", records({empty}), nullptr, reconnect, {}, false},
      {"reading the record fails",
       oatMilk,
       "acct-1",
       []() -> std::optional<EncryptedCredentials> {
         // A reader that throws makes the intent report that error before anything reaches the
         // runtime.
         throw encryptionError("Unlock this device to access your encryption keys.");
       },
       nullptr,
       encryption("Unlock this device to access your encryption keys."),
       {},
       false},
      {"an invitation key is not examined", oatMilk, "acct-1", records({invitation}), nullptr,
       "no error", both, true},
      {"account switched after the session",
       oatMilk,
       "acct-1",
       records({same, switched}),
       nullptr,
       encryption("Your account changed. Refresh the widget."),
       {"/api/mobile/v1/session"},
       false},
      {"stale revision",
       {"n-groceries", "Groceries", 2, "Oat milk", 6},
       "acct-1",
       nullptr,
       nullptr,
       "Tamrel:409:This checklist changed. Refresh the widget.",
       both,
       false},
      {"service unavailable", oatMilk, "acct-1", nullptr,
       [](WidgetsRuntime& w) { w.knobs().status = 503; },
       "Tamrel:503:The workspace is unavailable.", both, false},
      {"answer lost after the work", oatMilk, "acct-1", nullptr,
       [](WidgetsRuntime& w) { w.knobs().lostAnswers = 1; },
       "NSURLErrorDomain:-1005:" +
           std::string(url_error::describe(url_error::networkConnectionLost)),
       both, true},
  };
  // Each row gets a new runtime, so recorded completions and knobs from earlier rows do not carry
  // over. `asked` is never cleared, so the row slices it from `askedBefore`.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    widgets = std::make_unique<WidgetsRuntime>(sessionRuntime);
    answerFromWidgets();
    // Knobs are set after the runtime is built and before the intent runs, so they affect this row
    // only.
    if (row.knobs) row.knobs(*widgets);
    const std::size_t askedBefore = asked.size();
    const std::uint64_t reloadsBefore = WidgetCenter::shared().reloadCount();

    const CompleteTamrelTask intent(row.task, row.account);
    std::string failure =
        row.reader ? failureOf(intent.perform(row.reader)) : failureOf(intent.perform());
    EXPECT_EQ(failure, row.failure);
    // One reload per completion, whatever the failure.
    EXPECT_EQ(WidgetCenter::shared().reloadCount(), reloadsBefore + 1);

    std::vector<std::string> paths;
    // Only the requests this row caused are compared.
    for (std::size_t i = askedBefore; i < asked.size(); ++i) paths.push_back(asked[i].path);
    EXPECT_EQ(paths, row.paths);
    // When the completion was posted, its body carries the task's note, line, revision and text.
    // The stale row therefore sends revision 6.
    if (paths.size() == 2) {
      EXPECT_EQ(json::parse(asked.back().body),
                json::parse(R"({"note":"n-groceries","line":2,"revision":)" +
                            std::to_string(row.task.revision) + R"(,"text":"Oat milk"})"));
      EXPECT_EQ(asked.back().method, "POST");
    }
    bool applied = false;
    // The change counts as applied if any completion the runtime recorded returned 200. The
    // lost-answer row is applied even though the intent reports a network failure.
    for (const auto& c : widgets->completions()) applied = applied || c.status == 200;
    EXPECT_EQ(applied, row.applied);
  }
}

}  // namespace
}  // namespace tamrel::testing
