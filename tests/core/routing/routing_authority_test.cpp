// The routing authority: validation of applied authorities and merged tables, binding the
// connection record to the account, and the refresh against the service double over TLS.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/client/encryption_error.hpp"
#include "core/routing/standard_route_rules.hpp"
#include "platform/notifications/notification_center.hpp"
#include "tests/core/routing/routing_fixture.hpp"
#include "tests/core/routing/transport_probe.hpp"

namespace tamrel::testing {
namespace {

using Probe = DirectWorkspaceTransportProbe;
namespace bj = boost::json;

// Fixed 32-character ids made only of hex digits, like the keys manyShared produces: two shared
// projects and one project that the cases place under one or the other.
const std::string sharedA(32, 'a');
const std::string sharedB(32, 'b');
const std::string routedProject(32, 'c');
// The string failureOfCall yields for a routing Error: domain, code 1 and message joined by
// colons. Both the merge refusals and a refresh over a bad stored table expect it.
const std::string routingError = "TamrelRouting:1:Invalid routing authority.";

// A valid table of `owner` and `device` with the given maps.
bj::object table(const std::string& owner, const std::string& device, bj::object contexts = {},
                 bj::object shared = {}, bj::object projects = {}, bj::object parents = {}) {
  // A baseline that passes validation: version 1 with every map present. The refusal cases below
  // change one field of it, such as version 2 or an erased "contexts", and expect it to be
  // rejected.
  return bj::object{{"version", 1},
                    {"owner", owner},
                    {"device", device},
                    {"contexts", contexts},
                    {"shared", shared},
                    {"projects", projects},
                    {"projectParents", parents}};
}

// A map of `n` distinct valid ids of the given form, all "e2ee".
bj::object manyShared(std::size_t n) {
  // Keys are i printed as 32 lower-case hex digits with leading zeros, so i = 255 gives 30 zeros
  // and then "ff". Every i gives a distinct key. The buffer holds 33 chars so the 32 digits and
  // snprintf's terminator fit. reserve spares the map repeated growth at 100,001 entries.
  bj::object map;
  map.reserve(n);
  char digits[33];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(digits, sizeof digits, "%032zx", i);
    map[digits] = "e2ee";
  }
  return map;
}

// Turns a call's outcome into one comparable string: "domain:code:message" for an Error,
// "cancelled" for a CancellationError, and "no error" if it returns. Any other exception escapes
// and fails the test.
std::string failureOfCall(const std::function<void()>& call) {
  try {
    call();
  } catch (const Error& e) {
    return e.domain() + ":" + std::to_string(e.code()) + ":" + e.message();
  } catch (const CancellationError&) {
    return "cancelled";
  }
  return "no error";
}

// ---- merge -------------------------------------------------------------------------------

TEST(RouteTableMerge, Cases) {
  // The same owner and device go to both tables and to the merge. Any table naming another owner
  // is refused, as a case below shows.
  const std::string owner = "acct-1", device = std::string(32, '1');
  // Each case holds the stored table (old), the service's table (fresh) and a check run on the
  // merged result.
  struct Case {
    const char* name;
    bj::object old, fresh;
    std::function<void(const bj::object& merged)> check;
  };
  // Adds tamrelAllowed to a fresh table. The refused cases show the merge rejects a fresh table
  // where this key is absent or is a number.
  auto withAllowed = [](bj::object t, bj::value allowed) {
    t["tamrelAllowed"] = allowed;
    return t;
  };
  std::vector<Case> cases = {
      {"stored e2ee stays, fresh-only standard is added, fresh e2ee is not copied",
       table(owner, device, {{"ABCDEF", "e2ee"}}),
       withAllowed(table(owner, device,
                         {{"ABCDEF", "standard"}, {"GHJKLM", "standard"}, {"NPQRST", "e2ee"}}),
                   true),
       [](const bj::object& m) {
         // The stored e2ee mode for ABCDEF wins over the fresh "standard". GHJKLM, known only to
         // the fresh table as standard, is added. NPQRST, fresh-only but e2ee, is left out.
         // tamrelAllowed is taken from the fresh table.
         EXPECT_EQ(m.at("contexts"), (bj::object{{"ABCDEF", "e2ee"}, {"GHJKLM", "standard"}}));
         EXPECT_EQ(m.at("tamrelAllowed"), true);
       }},
      {"a project moved to another parent becomes e2ee and keeps its parent",
       table(owner, device, {}, {{sharedA, "standard"}, {sharedB, "standard"}},
             {{routedProject, "standard"}}, {{routedProject, sharedA}}),
       withAllowed(table(owner, device, {}, {{sharedB, "standard"}}, {{routedProject, "standard"}},
                         {{routedProject, sharedB}}),
                   false),
       [](const bj::object& m) {
         // The stored parent sharedA is kept although the fresh table names sharedB and no longer
         // lists sharedA. The moved project's mode is narrowed to e2ee.
         EXPECT_EQ(m.at("projects").at(routedProject), "e2ee");
         EXPECT_EQ(std::string(m.at("projectParents").at(routedProject).as_string()), sharedA);
         EXPECT_EQ(m.at("tamrelAllowed"), false);
       }},
      {"a project under an e2ee shared project ends e2ee whatever the fresh table says",
       table(owner, device, {}, {{sharedA, "e2ee"}}, {{routedProject, "standard"}},
             {{routedProject, sharedA}}),
       withAllowed(table(owner, device, {}, {{sharedA, "standard"}}, {{routedProject, "standard"}},
                         {{routedProject, sharedA}}),
                   true),
       [](const bj::object& m) {
         // An e2ee shared project stays e2ee against a fresh "standard", and it pulls its child
         // project to e2ee too.
         EXPECT_EQ(m.at("shared").at(sharedA), "e2ee");
         EXPECT_EQ(m.at("projects").at(routedProject), "e2ee");
       }},
      {"a new parent is taken for a standard project under a standard shared project",
       table(owner, device, {}, {{sharedA, "standard"}}),
       withAllowed(table(owner, device, {}, {{sharedA, "standard"}}, {{routedProject, "standard"}},
                         {{routedProject, sharedA}}),
                   true),
       [](const bj::object& m) {
         // The project is absent from the stored table, so its fresh mode and parent are taken as
         // given, since the parent is standard.
         EXPECT_EQ(m.at("projects").at(routedProject), "standard");
         EXPECT_EQ(std::string(m.at("projectParents").at(routedProject).as_string()), sharedA);
       }},
      {"other stored keys stay, other fresh keys are not taken",
       [&] {
         // Keys outside the route maps follow the stored table: proofAuthority keeps "stored", and
         // a fresh-only key such as catalogues is not copied.
         bj::object t = table(owner, device);
         t["proofAuthority"] = "stored";
         return t;
       }(),
       [&] {
         bj::object t = withAllowed(table(owner, device), true);
         t["proofAuthority"] = "fresh";
         t["catalogues"] = 1;
         return t;
       }(),
       [](const bj::object& m) {
         EXPECT_EQ(m.at("proofAuthority"), "stored");
         EXPECT_FALSE(m.contains("catalogues"));
       }},
  };
  // SCOPED_TRACE tags any failure with the case name. mergedRouteTables is called on the class
  // without an instance.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(DirectWorkspaceTransport::mergedRouteTables(c.old, c.fresh, owner, device));
  }

  // Tables the merge refuses, all with the routing domain.
  struct Refused {
    const char* name;
    bj::object old, fresh;
  };
  // Each refusal differs from an accepted merge in one point. Some faults sit in the stored table
  // (a lower-case code, 100,001 shared entries), so the stored side is validated as well as the
  // fresh side.
  std::vector<Refused> refused = {
      {"tamrelAllowed a number", table(owner, device), withAllowed(table(owner, device), 1)},
      {"tamrelAllowed absent", table(owner, device), table(owner, device)},
      {"stored lower-case code", table(owner, device, {{"abcdef", "e2ee"}}),
       withAllowed(table(owner, device), true)},
      {"fresh mode x", table(owner, device),
       withAllowed(table(owner, device, {{"ABCDEF", "x"}}), true)},
      {"fresh of another owner", table(owner, device), withAllowed(table("other", device), true)},
      {"parent that is no shared project", table(owner, device),
       withAllowed(table(owner, device, {}, {}, {{routedProject, "standard"}}, {{routedProject, sharedA}}),
                   true)},
      {"stored shared with 100,001 entries", table(owner, device, {}, manyShared(100'001)),
       withAllowed(table(owner, device), true)},
  };
  // Every refusal must surface as the routing Error itself, not as another domain, a cancellation
  // or a return.
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(failureOfCall([&] {
                DirectWorkspaceTransport::mergedRouteTables(r.old, r.fresh, owner, device);
              }),
              routingError);
  }
  // Marks the boundary: a table with exactly 100,000 shared entries validates, while 100,001 is
  // refused above. The limit therefore includes 100,000.
  EXPECT_EQ(failureOfCall([&] {
              DirectWorkspaceTransport::validatedRouteTable(
                  table(owner, device, {}, manyShared(100'000)), owner, device);
            }),
            "no error");
}

// ---- applied authorities -------------------------------------------------------------------

class AuthorityCase : public DirectCase {
 protected:
  // enroll fills device.record.accountID. account() dereferences it, so it may only be used after
  // this SetUp has run.
  void SetUp() override {
    DirectCase::SetUp();
    enroll();
  }
  const std::string& account() const { return *device.record.accountID; }

  // Wraps a route table in an authority document. A null uid means the enrolled account; passing a
  // uid lets a test name another account.
  std::string body(bj::object routes, bj::value uid = nullptr) {
    bj::object authority{
        {"account", bj::object{{"uid", uid.is_null() ? bj::value(account()) : uid}}},
        {"standardRoutes", std::move(routes)}};
    return json::write(authority);
  }
  // Feeds the text's bytes to applyAuthority with the given credentials. The one-argument overload
  // uses the enrolled record.
  std::string apply(const std::string& text, const EncryptedCredentials& keys) {
    return failureOfCall([&] { transport->applyAuthority(bytesOf(text), keys); });
  }
  std::string apply(const std::string& text) { return apply(text, device.record); }
};

TEST_F(AuthorityCase, ValidationOfAppliedAuthorities) {
  const std::string& owner = account();
  const std::string& dev = device.record.device;
  // Table-level faults and project-map faults fail with different messages, so two expected
  // strings are prepared.
  const std::string invalid = encryption("Invalid routing authority.");
  const std::string invalidProjects = encryption("Invalid project routing authority.");
  bj::object withStringProjects = table(owner, dev);
  withStringProjects["projects"] = "none";  // another type reads as the empty map
  struct Case {
    const char* name;
    bj::object routes;
    std::string expected;
  };
  // The cases share one routing state and run in order. Each accepted case overwrites the stored
  // routes, so the check after the loop sees the last accepted one.
  std::vector<Case> cases = {
      {"valid", table(owner, dev, {{"ABCDEF", "standard"}}), "no error"},
      {"lower-case code", table(owner, dev, {{"abcdef", "standard"}}), invalid},
      {"mode x", table(owner, dev, {{"ABCDEF", "x"}}), invalid},
      {"owner of another account", table("other", dev), invalid},
      {"another device", table(owner, std::string(32, 'f')), invalid},
      {"version 2",
       [&] {
         bj::object t = table(owner, dev);
         t["version"] = 2;
         return t;
       }(),
       invalid},
      {"no contexts",
       [&] {
         bj::object t = table(owner, dev);
         t.erase("contexts");
         return t;
       }(),
       invalid},
      {"shared with 100,000 entries", table(owner, dev, {}, manyShared(100'000)), "no error"},
      {"shared with 100,001 entries", table(owner, dev, {}, manyShared(100'001)), invalidProjects},
      {"bad project id", table(owner, dev, {}, {}, {{"native-xyz", "standard"}}), invalidProjects},
      {"parent not a shared project",
       table(owner, dev, {}, {}, {{routedProject, "standard"}}, {{routedProject, sharedA}}), invalidProjects},
      {"projects of another type", withStringProjects, "no error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case goes through the same body wrapper with the enrolled uid, so only the routes
    // differ between cases.
    EXPECT_EQ(apply(body(c.routes)), c.expected);
  }
  // The last valid one was stored, its odd "projects" as an empty map.
  EXPECT_EQ(state().at("routes").at("projects"), bj::object());

  // An array parses but is no authority object, so it gets the workspace-response error. Malformed
  // JSON fails in the TamrelJSON domain. Its message is not pinned, so only the prefix is checked,
  // and the actual string is streamed on failure.
  EXPECT_EQ(apply("[1]"), encryption("Invalid workspace response."));
  EXPECT_TRUE(apply("{").starts_with("TamrelJSON:")) << apply("{");
}

// Three shapes: no account, a numeric uid, and an account that is a plain string. Each is accepted
// as a no-op rather than an error.
TEST_F(AuthorityCase, AnAuthorityWithoutAStringUidChangesNothing) {
  for (std::string text :
       {std::string(R"({"standardRoutes": {}})"), std::string(R"({"account": {"uid": 1234567}})"),
        std::string(R"({"account": "acct-1"})")}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(apply(text), "no error");
  }
  // Neither the account nor any routes were written by those three documents.
  EXPECT_FALSE(state().contains("account"));
  EXPECT_FALSE(state().contains("routes"));
}

TEST_F(AuthorityCase, BindsARecordWithoutAccountAndStoresUnderTheAccount) {
  // A copy of the record with no account and no enrolled flag, stored as the connection, stands
  // for a record not yet bound to an account.
  EncryptedCredentials pending = device.record;
  pending.accountID.reset();
  pending.enrolled.reset();
  storeConnection(pending);
  // Applying with the unbound record succeeds and binds it: the stored connection afterwards
  // carries the account and enrolled = true.
  EXPECT_EQ(apply(body(table(account(), device.record.device, {{"ABCDEF", "standard"}})), pending),
            "no error");

  EncryptedCredentials stored = loadConnection();
  EXPECT_EQ(stored.accountID, account());
  EXPECT_EQ(stored.enrolled, true);
  // The routes were saved in the state reached through the bound record. The state reached through
  // the unbound copy has none.
  EXPECT_EQ(loadRoutingState(stored).at("routes").at("contexts"),
            (bj::object{{"ABCDEF", "standard"}}));
  EXPECT_FALSE(loadRoutingState(pending).contains("routes"));

  // Once bound, another account is refused.
  EXPECT_EQ(apply(body(table("acct-2", device.record.device), "acct-2"), stored),
            encryption("The account changed. Sign in again."));
}

TEST_F(AuthorityCase, AnAccountChangeDropsTheOldAccountsState) {
  // Seeds the state as if it belonged to another account, with routes, creations and a
  // standardSigner.
  RoutingState routing = state();
  routing["account"] = bj::object{{"uid", "someone-else"}};
  routing["routes"] = table("someone-else", device.record.device, {{"ABCDEF", "standard"}});
  routing["creations"] = bj::object{};
  routing["standardSigner"] = bj::object{};
  saveRoutingState(routing, device.record);

  // This authority has an account but no standardRoutes. The whole account object, including its
  // extra name field, becomes the stored account. The other account's routes, creations and
  // standardSigner are dropped, while the token survives.
  bj::object authority{{"account", bj::object{{"uid", account()}, {"name", "A"}}}};
  EXPECT_EQ(apply(json::write(authority)), "no error");
  RoutingState after = state();
  EXPECT_EQ(after.at("account"), authority.at("account"));
  for (const char* dropped : {"routes", "creations", "standardSigner"})
    EXPECT_FALSE(after.contains(dropped)) << dropped;
  EXPECT_TRUE(after.contains("token"));
}

TEST_F(AuthorityCase, ReplaysOwnCreationsAndRechecksDiscoveries) {
  // Each creation key is derived from its requestId. Conversations use conversationCode on the
  // uid, forks use a "fork:uid:source:" prefix, and shared projects use the first 32 hex chars of
  // sha256("uid:r2"). A key that does not match its derivation, like ZZZZZZ, is not replayed.
  const std::string& uid = account();
  std::string conversation = conversationCode(uid, "r1");
  std::string fork = conversationCode("fork:" + uid + ":" + "SRCSRC" + ":", "r3");
  std::string shared = sha256Hex(uid + ":r2").substr(0, 32);
  std::string inProject = conversationCode(uid, "r4");
  std::string refused = conversationCode(uid, "r5");
  // discovered gets a proof from the service's routing authority. unproven carries a made-up
  // payload and signature and must not be accepted.
  std::string discovered(32, 'd'), unproven(32, 'e');
  RoutingState routing = state();
  routing["account"] = bj::object{{"uid", uid}};
  // Creations of three kinds: a design conversation, a fork of SRCSRC, a conversation inside a
  // shared project, and the shared project itself.
  routing["creations"] = bj::object{
      {conversation, bj::object{{"kind", "contexts"}, {"requestId", "r1"}, {"design", "true"}}},
      {fork, bj::object{{"kind", "contexts"}, {"requestId", "r3"}, {"source", "SRCSRC"}}},
      // Replayed after the shared project it names, whatever the order here.
      {inProject, bj::object{{"kind", "contexts"}, {"requestId", "r4"}, {"project", shared}}},
      {shared, bj::object{{"kind", "shared"}, {"requestId", "r2"}}},
      // Marked e2ee by the authority: stays so.
      {refused, bj::object{{"kind", "contexts"}, {"requestId", "r5"}}},
      // A key its requestId does not derive.
      {"ZZZZZZ", bj::object{{"kind", "contexts"}, {"requestId", "r1"}}},
  };
  // Claimed discoveries of shared projects, each mapped to the proof object to be checked.
  routing["standardDiscoveries"] =
      bj::object{{discovered, service->routingAuthority().projectRouteProof(discovered)},
                 {unproven, bj::object{{"payload", "x"}, {"signature", "y"}}}};
  saveRoutingState(routing, device.record);

  // The authority marks refused as e2ee and carries the service's proofAuthority. With it, the
  // proof for discovered passes and the one for unproven does not.
  bj::object routes = table(uid, device.record.device, {{refused, "e2ee"}});
  routes["proofAuthority"] = service->routingAuthority().proofAuthority();
  EXPECT_EQ(apply(body(routes)), "no error");
  bj::object stored = state().at("routes").as_object();
  // Replayed creations join as standard, but refused keeps the authority's e2ee. ZZZZZZ and SRCSRC
  // appear nowhere.
  EXPECT_EQ(stored.at("contexts"), (bj::object{{refused, "e2ee"},
                                               {conversation, "standard"},
                                               {fork, "standard"},
                                               {inProject, "standard"}}));
  EXPECT_EQ(stored.at("shared"), (bj::object{{shared, "standard"}, {discovered, "standard"}}));
  // The design conversation contributes one project entry, keyed by designIdentity of the uid and
  // that conversation.
  EXPECT_EQ(stored.at("projects"), (bj::object{{designIdentity(uid, conversation), "standard"}}));
}

// ---- refresh -------------------------------------------------------------------------------

class RefreshCase : public AuthorityCase {
 protected:
  // The service's table lists ABCDEF as standard with tamrelAllowed true, while the stored table
  // holds GHJKLM as e2ee. The observer records the path of each privateCatalogueStatus
  // notification, so tests can count commits.
  void SetUp() override {
    AuthorityCase::SetUp();
    key = routingStateKey(device.record);
    bj::object fresh = table(account(), device.record.device, {{"ABCDEF", "standard"}});
    fresh["tamrelAllowed"] = true;
    service->routingAuthority().accountRoutes = fresh;
    storeRoutes(table(account(), device.record.device, {{"GHJKLM", "e2ee"}}));
    observer = NotificationCenter::defaultCenter().addObserver(
        "tamrel.privateCatalogueStatus", [this](const Notification& n) {
          notices.push_back(std::string(n.userInfo.at("path").as_string()));
        });
  }
  // The observer is removed first. The loop then gets 20 ms to run whatever is still queued before
  // the base fixture tears down.
  void TearDown() override {
    NotificationCenter::defaultCenter().removeObserver(observer);
    runLoopFor(std::chrono::milliseconds(20));
    AuthorityCase::TearDown();
  }

  // Replaces only the routes entry, keeping the rest of the routing state as it is.
  void storeRoutes(bj::value routes) {
    RoutingState routing = state();
    routing["routes"] = std::move(routes);
    saveRoutingState(routing, device.record);
  }
  // Counts account-auth requests whose body mentions "state". That is how the tests tell whether a
  // refresh really reached the service or was served by the throttle or a shared request.
  std::size_t stateRequests() {
    std::size_t n = 0;
    for (const auto& r : service->server().requests())
      if (r.path == "/api/mobile/v1/account-auth" && r.body.find("\"state\"") != std::string::npos)
        ++n;
    return n;
  }
  // Runs one refresh for the enrolled record. force = true skips the 30-second throttle, as the
  // throttle test shows.
  std::string refresh(bool force = false) {
    return failureOf(transport->refreshRoutingAuthority(device.record, force));
  }
  bj::object routes() { return state().at("routes").as_object(); }

  std::string key;
  std::vector<std::string> notices;
  NotificationCenter::Token observer = 0;
};

TEST_F(RefreshCase, MergesTheServicesTableAndAppliesTheSavedAuthority) {
  // The published authority names only NPQRST. The refresh applies it and also merges the
  // service's table.
  bj::object authorityRoutes = table(account(), device.record.device, {{"NPQRST", "standard"}});
  service->routingAuthority().authorityDocument =
      bj::object{{"account", bj::object{{"uid", account()}}}, {"standardRoutes", authorityRoutes}};
  service->publishAuthority(device.registration());

  EXPECT_EQ(refresh(), "no error");
  // The applied authority replaced the table, and the service's table was merged again into it.
  EXPECT_EQ(routes().at("contexts"), (bj::object{{"NPQRST", "standard"}, {"ABCDEF", "standard"}}));
  EXPECT_EQ(routes().at("tamrelAllowed"), true);
  // Each commit told the three lists, in order.
  EXPECT_EQ(notices, (std::vector<std::string>{"contexts", "projects", "shared-projects",
                                               "contexts", "projects", "shared-projects"}));
  // Both commits came from a single state request.
  EXPECT_EQ(stateRequests(), 1u);
}

TEST_F(RefreshCase, LivePrivacyFetchesTheAuthorityOverTheRpcAndOnlyA200IsApplied) {
  // With live privacy for this key, the authority is fetched over the RPC and counted in
  // authorityRequests. A 203 reply is counted but not applied. The second call is forced so the
  // throttle does not stop it.
  Probe::livePrivacy(*transport).insert(key);
  service->routingAuthority().authorityDocument = bj::object{
      {"account", bj::object{{"uid", account()}}},
      {"standardRoutes", table(account(), device.record.device, {{"NPQRST", "standard"}})}};
  service->routingAuthority().authorityStatus = 203;
  EXPECT_EQ(refresh(), "no error");
  EXPECT_EQ(service->routingAuthority().authorityRequests, 1);
  EXPECT_FALSE(routes().at("contexts").as_object().contains("NPQRST"));

  service->routingAuthority().authorityStatus = 200;
  EXPECT_EQ(refresh(true), "no error");
  EXPECT_EQ(service->routingAuthority().authorityRequests, 2);
  EXPECT_TRUE(routes().at("contexts").as_object().contains("NPQRST"));
}

// GHJKLM keeps its stored e2ee, and ABCDEF is added from the service's table.
TEST_F(RefreshCase, FetchFailuresAndForbiddenAccountsKeepTheFirstCommit) {
  // No saved authority yet: the merge stands and the refresh succeeds.
  EXPECT_EQ(refresh(), "no error");
  EXPECT_EQ(routes().at("contexts"), (bj::object{{"GHJKLM", "e2ee"}, {"ABCDEF", "standard"}}));

  // tamrelAllowed false: the authority is not fetched at all.
  Probe::livePrivacy(*transport).insert(key);
  service->routingAuthority().authorityDocument = bj::object{};
  service->routingAuthority().accountRoutes->insert_or_assign("tamrelAllowed", false);
  EXPECT_EQ(refresh(true), "no error");
  EXPECT_EQ(service->routingAuthority().authorityRequests, 0);
  EXPECT_EQ(routes().at("tamrelAllowed"), false);
}

TEST_F(RefreshCase, OneRefreshPerKeyAndTheThirtySecondThrottle) {
  // Two callers share one request and its error.
  service->routingAuthority().stateEdit = [](bj::object& reply) { reply["device"] = "other"; };
  auto both = [&]() -> boost::asio::awaitable<std::string> {
    auto x = spawn(transport->refreshRoutingAuthority(device.record, false));
    auto y = spawn(transport->refreshRoutingAuthority(device.record, true));
    std::string ex, ey;
    try {
      co_await x.value();
    } catch (const Error& e) {
      ex = e.message();
    }
    try {
      co_await y.value();
    } catch (const Error& e) {
      ey = e.message();
    }
    co_return ex + "|" + ey;
  };
  std::size_t before = stateRequests();
  EXPECT_EQ(run(both()),
            "Account changed during routing refresh.|Account changed during routing refresh.");
  EXPECT_EQ(stateRequests(), before + 1);

  // A failed refresh did not move the throttle: the next call goes out at once and succeeds.
  service->routingAuthority().stateEdit = nullptr;
  // The failed refresh did not record a time for the key, so an unforced call right afterwards
  // still goes to the service.
  EXPECT_EQ(refresh(), "no error");
  EXPECT_EQ(stateRequests(), before + 2);
  // Within 30 seconds an unforced call returns at once; a forced one goes out.
  EXPECT_EQ(refresh(), "no error");
  EXPECT_EQ(stateRequests(), before + 2);
  EXPECT_EQ(refresh(true), "no error");
  EXPECT_EQ(stateRequests(), before + 3);
  // 31 seconds later an unforced call goes out again.
  Probe::refreshAt(*transport)[key] -= 31;
  EXPECT_EQ(refresh(), "no error");
  EXPECT_EQ(stateRequests(), before + 4);
}

TEST_F(RefreshCase, StateRepliesThatDoNotMatchTheConnection) {
  // Each edit makes the state reply disagree with the connection: a wrong or missing account, a
  // wrong device, or no routes. All fail with the same message, leave the stored table untouched,
  // and send no notification.
  const std::string changed = encryption("Account changed during routing refresh.");
  struct Case {
    const char* name;
    std::function<void(bj::object&)> edit;
  };
  std::vector<Case> cases = {
      {"another account",
       [](bj::object& r) {
         r["account"] = bj::object{{"uid", "acct-2"}};
       }},
      {"no uid", [](bj::object& r) { r["account"] = bj::object{}; }},
      {"account not an object", [](bj::object& r) { r["account"] = "acct-1"; }},
      {"another device", [](bj::object& r) { r["device"] = std::string(32, 'f'); }},
      {"no standardRoutes", [](bj::object& r) { r.erase("standardRoutes"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service->routingAuthority().stateEdit = c.edit;
    EXPECT_EQ(refresh(true), changed);
  }
  EXPECT_EQ(routes().at("contexts"), (bj::object{{"GHJKLM", "e2ee"}}));
  EXPECT_TRUE(notices.empty());
}

TEST_F(RefreshCase, StoredTablesTheCommitCannotUse) {
  // No stored table at all.
  RoutingState routing = state();
  routing.erase("routes");
  saveRoutingState(routing, device.record);
  EXPECT_EQ(refresh(true), encryption("Routing authority is unavailable."));
  // A stored authority table that fails its checks.
  storeRoutes(table(account(), device.record.device, {{"abcdef", "e2ee"}}));
  EXPECT_EQ(refresh(true), routingError);
  EXPECT_TRUE(notices.empty());
}

TEST_F(RefreshCase, APartialTableNoLongerKeepsTheAuthorityAway) {
  // Only "contexts", as a privacy change records it before any authority table was stored.
  storeRoutes(bj::object{{"contexts", bj::object{{"ABCDEF", "e2ee"}, {"GHJKLM", "standard"}}}});
  service->routingAuthority().authorityDocument = bj::object{
      {"account", bj::object{{"uid", account()}}},
      {"standardRoutes", table(account(), device.record.device, {{"NPQRST", "standard"}})}};
  service->publishAuthority(device.registration());

  EXPECT_EQ(refresh(), "no error");
  // The workspace's own authority was fetched and applied, and the service's table merged in.
  EXPECT_EQ(routes().at("contexts"), (bj::object{{"NPQRST", "standard"}, {"ABCDEF", "standard"}}));
}

TEST_F(RefreshCase, APartialTableIsRebuiltWithoutWideningTheRecordedMode) {
  // With no authority to apply, the partial table is rebuilt as a full table of version 1 for the
  // account. ABCDEF keeps e2ee, and GHJKLM's partial "standard" is dropped because the service's
  // table lacks it.
  storeRoutes(bj::object{{"contexts", bj::object{{"ABCDEF", "e2ee"}, {"GHJKLM", "standard"}}}});
  EXPECT_EQ(refresh(), "no error");
  bj::object merged = routes();
  EXPECT_EQ(merged.at("version"), 1);
  EXPECT_EQ(std::string(merged.at("owner").as_string()), account());
  // "e2ee" stays against the service's "standard"; the partial "standard" entry is not trusted.
  EXPECT_EQ(merged.at("contexts"), (bj::object{{"ABCDEF", "e2ee"}}));
  // And the next refresh passes validation.
  EXPECT_EQ(refresh(true), "no error");
}

TEST_F(RefreshCase, APrivacyChangeDuringTheRefresh) {
  // Completed while the state request was on its way: the first commit refuses.
  service->setAccountAction("state", [this](const bj::object&) {
    ++Probe::privacyEpoch(*transport, key);
    ServerResponse response;
    response.headers.set("Content-Type", "application/json");
    response.body = json::write(*service->routingAuthority().stateReply(device.registration()));
    return response;
  });
  EXPECT_EQ(refresh(), encryption("Privacy routing changed during refresh."));
  EXPECT_EQ(routes().at("contexts"), (bj::object{{"GHJKLM", "e2ee"}}));
  EXPECT_FALSE(Probe::refreshAt(*transport).contains(key));

  // Completed after the first commit, before the authority was applied: a silent stop.
  service->setAccountAction("state", [this](const bj::object&) {
    ServerResponse response;
    response.headers.set("Content-Type", "application/json");
    response.body = json::write(*service->routingAuthority().stateReply(device.registration()));
    return response;
  });
  Probe::livePrivacy(*transport).insert(key);
  service->routingAuthority().authorityDocument = bj::object{
      {"account", bj::object{{"uid", account()}}},
      {"standardRoutes", table(account(), device.record.device, {{"NPQRST", "standard"}})}};
  NotificationCenter::Token bump = NotificationCenter::defaultCenter().addObserver(
      "tamrel.privateCatalogueStatus",
      [this](const Notification&) { ++Probe::privacyEpoch(*transport, key); });
  // The refresh returns without error. The authority was fetched once but not applied (no NPQRST),
  // and the merged table from the first commit (ABCDEF) stays.
  EXPECT_EQ(refresh(), "no error");
  NotificationCenter::defaultCenter().removeObserver(bump);
  EXPECT_EQ(service->routingAuthority().authorityRequests, 1);
  EXPECT_FALSE(routes().at("contexts").as_object().contains("NPQRST"));
  EXPECT_TRUE(routes().at("contexts").as_object().contains("ABCDEF"));
}

class NumericRefreshCase : public NumericAccountCase {};

TEST_F(NumericRefreshCase, ANumericUidMatchesTheSameDigits) {
  // tamrelAllowed false keeps the authority out of the way. The reply's uid is turned into the
  // integer 1234567, and the refresh must accept it as the stored account.
  bj::object fresh = table(numericAccount, device.record.device, {{"ABCDEF", "standard"}});
  fresh["tamrelAllowed"] = false;
  service->routingAuthority().accountRoutes = fresh;
  service->routingAuthority().stateEdit = [](bj::object& reply) {
    reply["account"] = bj::object{{"uid", std::int64_t{1234567}}};
  };
  RoutingState routing = state();
  routing["routes"] = table(numericAccount, device.record.device);
  saveRoutingState(routing, device.record);

  EXPECT_EQ(failureOf(transport->refreshRoutingAuthority(device.record, false)), "no error");
  EXPECT_EQ(state().at("routes").at("contexts"), (bj::object{{"ABCDEF", "standard"}}));
  // A uid of 1234567.0 is the same number, printed the same way.
  service->routingAuthority().stateEdit = [](bj::object& reply) {
    reply["account"] = bj::object{{"uid", 1234567.0}};
  };
  EXPECT_EQ(failureOf(transport->refreshRoutingAuthority(device.record, true)), "no error");
}

TEST_F(RefreshCase, ScheduledRefreshRunsInTheBackground) {
  // Scheduling returns before any request goes out. The loop then runs until refreshAt holds the
  // key, which happens only once a refresh completes, and the test checks one request and the
  // merged table.
  transport->scheduleRoutingRefresh(device.record, false);
  EXPECT_EQ(stateRequests(), 0u);
  runLoopUntil([&] { return Probe::refreshAt(*transport).contains(key); });
  EXPECT_EQ(stateRequests(), 1u);
  EXPECT_EQ(routes().at("contexts"), (bj::object{{"GHJKLM", "e2ee"}, {"ABCDEF", "standard"}}));
}

}  // namespace
}  // namespace tamrel::testing
