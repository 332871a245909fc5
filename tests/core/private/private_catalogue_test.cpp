// The private catalogue: which list items count as private, the refresh from saved views or the
// private RPC, the background refresh with its 15-second throttle, and its status notices.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/async/manual_time.hpp"
#include "platform/notifications/notification_center.hpp"
#include "tests/core/private/private_fixture.hpp"
#include "tests/core/routing/transport_probe.hpp"

namespace tamrel::testing {
namespace {

using Probe = DirectWorkspaceTransportProbe;
namespace bj = boost::json;

// Fixed-length ids: variants such as "e" + sharedS.substr(1) give a second id of the same length
// that differs only in its first character, and the invitation test below keeps only the lowercase
// 64-character form.
const std::string sharedS(32, 'a');
const std::string projectP(32, 'b');
const std::string invitation(64, 'c');

// Builds a listing entry from extra, then sets id and privacy.mode last, so any id or privacy in
// extra is replaced; item("ABCDEF", "e2ee", {{"title", "kept"}}) gives title, id ABCDEF and
// privacy {mode: e2ee}.
bj::object item(std::string id, std::string mode, bj::object extra = {}) {
  extra["id"] = std::move(id);
  extra["privacy"] = bj::object{{"mode", std::move(mode)}};
  return extra;
}

TEST(CatalogueItemMode, Table) {
  // The table as catalogueItemMode reads it: contexts for the contexts scope, shared for
  // shared-projects, projects for plain projects, and projectParents naming the shared project
  // each project sits under.
  bj::object routes{
      {"contexts", bj::object{{"ABCDEF", "e2ee"}}},
      {"shared", bj::object{{sharedS, "standard"}, {"e" + sharedS.substr(1), "e2ee"}}},
      {"projects", bj::object{{projectP, "standard"}, {"p1", "e2ee"}, {"p2", "standard"}}},
      {"projectParents", bj::object{{projectP, sharedS}, {"p2", "e" + sharedS.substr(1)}}}};
  struct Case {
    const char* name;
    std::string scope;
    bj::object item;
    std::optional<std::string> expected;
  };
  // Traced: p2 is standard in projects, yet with a collaborationId equal to its recorded parent it
  // takes that parent's e2ee. A collaborationId that differs from the recorded parent gives no
  // mode, and so does a recorded parent when the item carries no collaborationId. An item whose id
  // equals its collaborationId reads the shared map.
  std::vector<Case> cases = {
      {"conversation", "contexts", {{"id", "ABCDEF"}}, "e2ee"},
      {"unknown conversation", "contexts", {{"id", "GHJKLM"}}, std::nullopt},
      {"id not a string", "contexts", {{"id", 7}}, std::nullopt},
      {"shared project", "shared-projects", {{"id", sharedS}}, "standard"},
      {"plain project", "projects", {{"id", "p1"}}, "e2ee"},
      {"project with a parent but no collaborationId",
       "projects",
       {{"id", projectP}},
       std::nullopt},
      {"project that is itself shared",
       "projects",
       {{"id", sharedS}, {"collaborationId", sharedS}},
       "standard"},
      {"project under a standard shared project",
       "projects",
       {{"id", projectP}, {"collaborationId", sharedS}},
       "standard"},
      {"project under an e2ee shared project",
       "projects",
       {{"id", "p2"}, {"collaborationId", "e" + sharedS.substr(1)}},
       "e2ee"},
      {"collaboration that is not its recorded parent",
       "projects",
       {{"id", "p2"}, {"collaborationId", sharedS}},
       std::nullopt},
  };
  for (const Case& c : cases) {
    // SCOPED_TRACE puts the case name into any failure message, since every case shares this one
    // expectation.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DirectWorkspaceTransport::catalogueItemMode(c.item, c.scope, routes), c.expected);
  }
  // Missing maps: a recorded parent still reads "e2ee".
  bj::object onlyParents{{"projectParents", bj::object{{projectP, sharedS}}}};
  // This is the standard-under-sharedS item from the table, which read standard there; with no
  // shared map to consult, the recorded parent alone gives e2ee.
  EXPECT_EQ(DirectWorkspaceTransport::catalogueItemMode(
                {{"id", projectP}, {"collaborationId", sharedS}}, "projects", onlyParents),
            "e2ee");
  // A contexts entry that is a string instead of an object gives no mode rather than failing.
  EXPECT_EQ(DirectWorkspaceTransport::catalogueItemMode({{"id", "ABCDEF"}}, "contexts",
                                                        bj::object{{"contexts", "x"}}),
            std::nullopt);
}

// An item is kept only when both its own privacy.mode and the table say e2ee, in listing order and
// with its other fields: NPQRST passes both, GHJKLM fails the table, the first ABCDEF fails its
// own mode, the bare ABCDEF has no privacy, and the titled ABCDEF is kept whole.
TEST(PrivateCatalogueItems, KeepsItemsPrivateByBothTheirPrivacyAndTheTable) {
  bj::object routes{
      {"contexts", bj::object{{"ABCDEF", "e2ee"}, {"GHJKLM", "standard"}, {"NPQRST", "e2ee"}}}};
  bj::array items{item("NPQRST", "e2ee"), item("GHJKLM", "e2ee"), item("ABCDEF", "standard"),
                  bj::object{{"id", "ABCDEF"}}, item("ABCDEF", "e2ee", {{"title", "kept"}})};
  EXPECT_EQ(DirectWorkspaceTransport::privateCatalogueItems(items, "contexts", routes),
            (bj::array{item("NPQRST", "e2ee"), item("ABCDEF", "e2ee", {{"title", "kept"}})}));
}

// One posted status.
struct Notice {
  // Copied from the notification's userInfo by the observer in CatalogueCase; path is the
  // catalogue scope the status is about.
  std::string path;
  bool pending, changed, unavailable;
  // In the expectations below revision starts at 0, becomes 1 after the first successful refresh,
  // stays 1 through a failure and then reaches 2, apart from the view revisions 1, 2 and 3 passed
  // to put.
  std::int64_t revision;
  // Defaulted comparison lets whole notice vectors be compared with EXPECT_EQ; the operator<<
  // below prints them in failure output.
  bool operator==(const Notice&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Notice& n) {
  return out << n.path << " pending=" << n.pending << " changed=" << n.changed
             << " unavailable=" << n.unavailable << " revision=" << n.revision;
}

class CatalogueCase : public PrivateCase {
 protected:
  // Seeds the saved routing state with a version-1 table for the enrolled device and account, so a
  // refresh has a table to check listings against: ABCDEF is e2ee, GHJKLM standard, and sharedS
  // e2ee.
  void SetUp() override {
    PrivateCase::SetUp();
    // Base of every per-catalogue key the probes use, formed as key + ":" + scope.
    key = routingStateKey(device.record);
    const std::string& account = *device.record.accountID;
    bj::object routes{{"version", 1},
                      {"owner", account},
                      {"device", device.record.device},
                      {"contexts", bj::object{{"ABCDEF", "e2ee"}, {"GHJKLM", "standard"}}},
                      {"shared", bj::object{{sharedS, "e2ee"}}},
                      {"projects", bj::object{}},
                      {"projectParents", bj::object{}}};
    RoutingState routing = state();
    routing["routes"] = routes;
    saveRoutingState(routing, device.record);
    // The account keeps the workspace off the standard route: the routing refresh makes one
    // request and fetches no authority.
    routes["tamrelAllowed"] = false;
    service->routingAuthority().accountRoutes = routes;
    // Records every status notice in order, checking on each that it names this device and
    // account.
    observer = NotificationCenter::defaultCenter().addObserver(
        "tamrel.privateCatalogueStatus", [this](const Notification& n) {
          const bj::object& info = n.userInfo;
          EXPECT_EQ(std::string(info.at("device").as_string()), device.record.device);
          EXPECT_EQ(std::string(info.at("owner").as_string()), *device.record.accountID);
          notices.push_back({std::string(info.at("path").as_string()), info.at("pending").as_bool(),
                             info.at("changed").as_bool(), info.at("unavailable").as_bool(),
                             info.at("revision").as_int64()});
        });
  }
  void TearDown() override {
    NotificationCenter::defaultCenter().removeObserver(observer);
    PrivateCase::TearDown();
  }

  std::string listing(bj::array items) { return json::write(items); }
  // Reads the catalogue saved under "catalogue:<scope>" in the routing state; when none was saved
  // it returns a default-constructed value, which is null, so tests can check is_null.
  bj::value stored(const std::string& scope) {
    RoutingState routing = state();
    auto found = routing.find("catalogue:" + scope);
    return found == routing.end() ? bj::value() : found->value();
  }
  // Runs the foreground refresh to completion and returns its failure text, which the tests
  // compare against "no error" on success.
  std::string refresh(std::string scope) {
    return failureOf(transport->refreshPrivateCatalogue(std::move(scope), device.record));
  }
  // Background refreshes run on the event loop; this spins it until the probe no longer reports
  // one running for this scope's key.
  void waitForBackground(const std::string& scope) {
    EventLoop::runWhile([&] { return Probe::catalogueRunning(*transport, key + ":" + scope); });
  }

  std::string key;
  std::vector<Notice> notices;
  // Zero until SetUp registers the observer; TearDown removes it so notices posted after the test
  // do not reach this fixture.
  NotificationCenter::Token observer = 0;
};

TEST_F(CatalogueCase, StoresThePrivateItemsOfTheSavedListing) {
  put("contexts", listing({item("ABCDEF", "e2ee"), item("GHJKLM", "e2ee")}));
  // Both items say e2ee, but the table marks GHJKLM standard, so only ABCDEF is stored.
  EXPECT_EQ(refresh("contexts"), "no error");
  EXPECT_EQ(stored("contexts"), (bj::array{item("ABCDEF", "e2ee")}));

  // Shared projects: the projects array, and the private invitations with well-formed ids.
  bj::object incomingLess{
      {"projects", bj::array{item(sharedS, "e2ee")}},
      {"outgoing",
       bj::array{bj::object{{"id", invitation}, {"privacyMode", "e2ee"}},
                 bj::object{{"id", std::string(64, 'C')}, {"privacyMode", "e2ee"}},
                 bj::object{{"id", std::string(64, 'd')}, {"privacyMode", "standard"}}}}};
  // The listing has no incoming array, yet the stored invitations still get an empty one; of the
  // outgoing invitations, the upper-case 64-character id and the standard one are dropped.
  put("shared-projects", json::write(incomingLess));
  EXPECT_EQ(refresh("shared-projects"), "no error");
  EXPECT_EQ(stored("shared-projects"), (bj::array{item(sharedS, "e2ee")}));
  EXPECT_EQ(state().at("privateInvitations"),
            (bj::object{
                {"incoming", bj::array{}},
                {"outgoing", bj::array{bj::object{{"id", invitation}, {"privacyMode", "e2ee"}}}}}));
}

// Each case saves a view with the given body and status, then the refresh must fail with the
// expected text and leave no catalogue: contexts must be an array of objects, projects an object
// holding a projects array, and a 503 maps to the temporary-unavailable text.
TEST_F(CatalogueCase, ListingsOfTheWrongShapeOrStatusStoreNothing) {
  struct Case {
    const char* name;
    std::string scope, body;
    unsigned status;
    std::string expected;
  };
  std::vector<Case> cases = {
      {"contexts as an object", "contexts", R"({"projects": []})", 200,
       encryption("Invalid private workspace response.")},
      {"an item that is not an object", "contexts", R"([1])", 200,
       encryption("Invalid private workspace response.")},
      {"projects without an array", "projects", R"({"projects": {}})", 200,
       encryption("Invalid private workspace response.")},
      {"projects as an array", "projects", R"([])", 200,
       encryption("Invalid private workspace response.")},
      {"service unavailable", "projects", R"([])", 503,
       encryption("The service is temporarily unavailable. Please try again shortly.")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoredView view;
    view.path = c.scope;
    view.body = c.body;
    view.status = c.status;
    view.revision = 1;
    put(view);
    EXPECT_EQ(refresh(c.scope), c.expected);
    EXPECT_TRUE(stored(c.scope).is_null());
  }
  // A listing not yet synced fails as the saved view does.
  EXPECT_EQ(refresh("shared-projects"), notYetSynced);
}

// The catalogue saved before the refresh stands for the old one; if the privacy epoch moves during
// the refresh, the new listing must not replace it.
TEST_F(CatalogueCase, AMovedEpochKeepsTheOldCatalogue) {
  put("contexts", listing({item("ABCDEF", "e2ee")}));
  RoutingState routing = state();
  routing["catalogue:contexts"] = bj::array{item("ABCDEF", "e2ee", {{"title", "old"}})};
  saveRoutingState(routing, device.record);

  // A privacy change completes while the routing refresh runs.
  NotificationCenter::Token bump = NotificationCenter::defaultCenter().addObserver(
      "tamrel.privateCatalogueStatus",
      [this](const Notification&) { ++Probe::privacyEpoch(*transport, key); });
  // The observer bumps the epoch on each status notice posted during the refresh, so the epoch has
  // moved by the time the result would be saved, and the refresh fails instead.
  EXPECT_EQ(refresh("contexts"), encryption("Privacy routing changed during catalogue refresh."));
  // Removed before the next check so no later notice moves the epoch again.
  NotificationCenter::defaultCenter().removeObserver(bump);
  EXPECT_EQ(stored("contexts"), (bj::array{item("ABCDEF", "e2ee", {{"title", "old"}})}));
}

TEST_F(CatalogueCase, LivePrivacyReadsTheListingOverTheRpcWithoutARoutingRefresh) {
  // Marking the routing key as live privacy sends the refresh to the private RPC instead of the
  // saved view; nothing was put for contexts in this test.
  Probe::livePrivacy(*transport).insert(key);
  std::vector<std::string> asked;
  service->setRuntime([&](RuntimeRequest request) -> boost::asio::awaitable<RuntimeResponse> {
    asked.push_back(request.method + " " + request.path);
    co_return RuntimeResponse{200, {}, json::write(bj::array{item("ABCDEF", "e2ee")})};
  });
  // Requests to account-auth stand for a routing refresh, so their count must not change.
  std::size_t before = requestsTo("/api/mobile/v1/account-auth");
  EXPECT_EQ(refresh("contexts"), "no error");
  EXPECT_EQ(asked, (std::vector<std::string>{"GET /api/mobile/v1/contexts"}));
  EXPECT_EQ(requestsTo("/api/mobile/v1/account-auth"), before);
  EXPECT_EQ(stored("contexts"), (bj::array{item("ABCDEF", "e2ee")}));
}

TEST_F(CatalogueCase, AnAccountSwitchedMidRefreshStoresMarksAndPostsNothing) {
  put("contexts", listing({item("ABCDEF", "e2ee")}));
  // Another process signs in to another account while the refresh waits for the service.
  TestDevice other = TestDevice::make("acct-2");
  // The service's state action stores another account's connection while it answers, so when the
  // background refresh resumes the stored connection no longer matches the device it started with.
  service->setAccountAction("state", [&](const bj::object&) {
    storeConnection(other.record);
    ServerResponse response;
    response.headers.set("Content-Type", "application/json");
    // The reply itself is the enrolled device's own state, so only the stored connection differs.
    response.body = json::write(*service->routingAuthority().stateReply(device.registration()));
    return response;
  });

  transport->startCatalogueRefresh("contexts", device.record);
  waitForBackground("contexts");
  std::string catalogueKey = key + ":contexts";
  // None of the three outcome marks is set, since neither a success nor a failure was recorded.
  EXPECT_FALSE(Probe::catalogueComplete(*transport).contains(catalogueKey));
  EXPECT_FALSE(Probe::catalogueUnavailable(*transport).contains(catalogueKey));
  EXPECT_FALSE(Probe::catalogueRevision(*transport).contains(catalogueKey));
  // Only the start was posted: neither the routing refresh nor the outcome.
  EXPECT_EQ(notices, (std::vector<Notice>{{"contexts", true, false, false, 0}}));
  EXPECT_TRUE(stored("contexts").is_null());
}

// The background refresh on a manual clock.
class BackgroundCatalogueCase : public CatalogueCase {
 protected:
  // The manual clock is installed before the base SetUp and restored after the base TearDown, so
  // everything the fixture builds reads the same controllable time and later tests get the
  // previous clock back.
  void SetUp() override {
    previousClock = clock::install(manual);
    CatalogueCase::SetUp();
  }
  void TearDown() override {
    CatalogueCase::TearDown();
    clock::install(previousClock);
  }
  std::shared_ptr<ManualClock> manual = std::make_shared<ManualClock>();
  std::shared_ptr<Clock> previousClock;
};

TEST_F(BackgroundCatalogueCase, ThrottleTimelineAndNotices) {
  put("contexts", listing({item("ABCDEF", "e2ee")}));
  std::string catalogueKey = key + ":contexts";

  // A privacy change left the list for a live refresh: only the merged catalogue's own refresh
  // takes that mark away, never a background one.
  Probe::catalogueNeedsLive(*transport).insert(catalogueKey);

  // t = 0: one refresh, even when started twice in the same turn.
  transport->startCatalogueRefresh("contexts", device.record);
  // The second start finds a refresh already running for the same key and adds nothing: only one
  // started notice appears.
  transport->startCatalogueRefresh("contexts", device.record);
  waitForBackground("contexts");
  // The routing refresh saved a table, so it posts a changed notice for all three scopes; revision
  // turns 1 only on the contexts success.
  std::vector<Notice> first = {
      {"contexts", true, false, false, 0},         // started
      {"contexts", false, true, false, 0},         // the routing refresh saved a new table
      {"projects", false, true, false, 0},         //
      {"shared-projects", false, true, false, 0},  //
      {"contexts", false, true, false, 1},         // succeeded
  };
  EXPECT_EQ(notices, first);
  EXPECT_TRUE(Probe::catalogueComplete(*transport).contains(catalogueKey));
  // The needs-live mark survives this background refresh even though the refresh is marked
  // complete.
  EXPECT_TRUE(Probe::catalogueNeedsLive(*transport).contains(catalogueKey));
  EXPECT_EQ(stored("contexts"), (bj::array{item("ABCDEF", "e2ee")}));

  // t = 10: within 15 seconds of the start, nothing.
  manual->advance(10);
  // Ten seconds after the last start, the call returns at once: nothing runs and no notice is
  // posted.
  transport->startCatalogueRefresh("contexts", device.record);
  EXPECT_FALSE(Probe::catalogueRunning(*transport, catalogueKey));
  EXPECT_EQ(notices.size(), first.size());

  // t = 16: a new refresh, which fails (the listing is gone); the routing refresh is still
  // throttled, so it posts nothing of its own.
  manual->advance(6);
  // An object where contexts expects an array, saved as revision 2, so this refresh fails.
  put("contexts", "{}", 2);
  transport->startCatalogueRefresh("contexts", device.record);
  // Starting clears the complete mark at once, before the refresh has run.
  EXPECT_FALSE(Probe::catalogueComplete(*transport).contains(catalogueKey));
  waitForBackground("contexts");
  std::vector<Notice> second(notices.begin() + first.size(), notices.end());
  // Both notices carry revision 1, the last success; the failure sets unavailable, not changed.
  EXPECT_EQ(second, (std::vector<Notice>{{"contexts", true, false, false, 1},
                                         {"contexts", false, false, true, 1}}));
  EXPECT_TRUE(Probe::catalogueUnavailable(*transport).contains(catalogueKey));
  // The failed refresh kept the stored catalogue.
  EXPECT_EQ(stored("contexts"), (bj::array{item("ABCDEF", "e2ee")}));

  // Removing the attempt lifts the throttle at once.
  Probe::catalogueAttempt(*transport).erase(catalogueKey);
  // An empty listing is valid: success stores an empty array and clears the unavailable mark.
  put("contexts", listing({}), 3);
  transport->startCatalogueRefresh("contexts", device.record);
  waitForBackground("contexts");
  EXPECT_EQ(notices.back(), (Notice{"contexts", false, true, false, 2}));
  EXPECT_FALSE(Probe::catalogueUnavailable(*transport).contains(catalogueKey));
  EXPECT_EQ(stored("contexts"), bj::array());
}

}  // namespace
}  // namespace tamrel::testing
