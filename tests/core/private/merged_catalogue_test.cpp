// The merged list answers: which standard and private items are kept, the catalogue headers,
// activations the standard listing reports, placeholders, invitations and route proofs.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/model/conversation_records.hpp"
#include "platform/async/sleep.hpp"
#include "tests/core/private/private_fixture.hpp"
#include "tests/core/routing/routing_fixture.hpp"
#include "tests/core/routing/transport_probe.hpp"

namespace tamrel::testing {
namespace {

using Probe = DirectWorkspaceTransportProbe;
using Reply = DirectWorkspaceTransport::Reply;
namespace bj = boost::json;

// Four 32-character identifiers, each a single repeated letter. In every routing table below,
// sharedS is listed as a standard shared project and sharedE as a private ("e2ee") shared project,
// while projectP and projectQ serve as projects placed under them.
const std::string sharedS(32, 'a');
const std::string sharedE(32, 'e');
const std::string projectP(32, 'b');
const std::string projectQ(32, 'c');

// Builds a listing item with an id and a privacy object holding only a mode. Any "id" or "privacy"
// already in extra is overwritten, and other keys such as "collaborationId" or "title" pass
// through.
bj::object item(std::string id, std::string mode, bj::object extra = {}) {
  extra["id"] = std::move(id);
  extra["privacy"] = bj::object{{"mode", std::move(mode)}};
  return extra;
}

// A conversation as the list shows it.
bj::object conversation(std::string id, bj::object privacy) {
  // Carries the fields that let the entry decode as a Conversation. The placeholders test depends
  // on this when it decodes the stored CCCCCC entry together with its placeholders and expects
  // four results.
  return bj::object{{"id", std::move(id)},
                    {"title", "Chat"},
                    {"updated", 1.0},
                    {"archived", false},
                    {"privacy", std::move(privacy)}};
}

// An item is kept only when its own privacy mode is "standard" and the table entry for the same id
// is "standard" too. A project also needs the shared project named by its collaborationId to be
// standard.
TEST(StandardCatalogueItems, KeepsItemsStandardByBothTheirPrivacyAndTheTable) {
  // "contexts" holds conversations and "shared" holds shared projects. "projects" holds projects,
  // and "projectParents" maps each project to its shared project. projectQ is standard on its own
  // but sits under the private sharedE.
  bj::object routes{{"contexts", bj::object{{"AAAAAA", "standard"}, {"BBBBBB", "e2ee"}}},
                    {"shared", bj::object{{sharedS, "standard"}, {sharedE, "e2ee"}}},
                    {"projects", bj::object{{projectP, "standard"}, {projectQ, "standard"}}},
                    {"projectParents", bj::object{{projectP, sharedS}, {projectQ, sharedE}}}};
  struct Case {
    const char* name;
    std::string scope;
    bj::object item;
    bool kept;
  };
  // Every failing case differs from a kept one in one respect: a table entry, a missing or
  // malformed privacy, or the parent's mode.
  std::vector<Case> cases = {
      {"standard conversation", "contexts", item("AAAAAA", "standard"), true},
      {"listed standard, private in the table", "contexts", item("BBBBBB", "standard"), false},
      {"not in the table", "contexts", item("CCCCCC", "standard"), false},
      {"without privacy", "contexts", bj::object{{"id", "AAAAAA"}}, false},
      {"private by its own privacy", "contexts", item("AAAAAA", "e2ee"), false},
      {"privacy not an object", "contexts", bj::object{{"id", "AAAAAA"}, {"privacy", "standard"}},
       false},
      {"project in a standard shared project", "projects",
       item(projectP, "standard", {{"collaborationId", sharedS}}), true},
      {"project in a private shared project", "projects",
       item(projectQ, "standard", {{"collaborationId", sharedE}}), false},
      {"standard shared project", "shared-projects", item(sharedS, "standard"), true},
      {"private shared project", "shared-projects", item(sharedE, "standard"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The number 7 rides along in every input array, so each expectation also shows that a
    // non-object entry is dropped rather than failing the call.
    bj::array kept =
        DirectWorkspaceTransport::standardCatalogueItems(bj::array{c.item, 7}, c.scope, routes);
    // The kept item comes back unchanged and alone, so nothing is added to it or reordered.
    EXPECT_EQ(kept, c.kept ? bj::array{c.item} : bj::array{});
  }
}

// The table lists the private ids in reverse order, so these expectations show they come back
// sorted. "d" plus the rest of projectP is a standard project with no parent, so it appears in no
// list.
TEST(PrivateCatalogueIDs, SortedOncePerList) {
  bj::object routes{
      {"contexts", bj::object{{"ZZZZZZ", "e2ee"}, {"AAAAAA", "e2ee"}, {"MMMMMM", "standard"}}},
      {"shared", bj::object{{sharedE, "e2ee"}, {sharedS, "standard"}}},
      {"projects",
       bj::object{
           {projectQ, "standard"}, {projectP, "e2ee"}, {"d" + projectP.substr(1), "standard"}}},
      {"projectParents", bj::object{{projectQ, sharedE}, {projectP, sharedE}}}};
  using IDs = std::vector<std::string>;
  // MMMMMM is standard and left out, and the two e2ee ids are sorted as AAAAAA before ZZZZZZ.
  EXPECT_EQ(DirectWorkspaceTransport::privateCatalogueIDs("contexts", routes),
            (IDs{"AAAAAA", "ZZZZZZ"}));
  EXPECT_EQ(DirectWorkspaceTransport::privateCatalogueIDs("shared-projects", routes),
            (IDs{sharedE}));
  // A private project, a standard project inside a private shared project, the private shared
  // project itself; the private project inside it counted once.
  EXPECT_EQ(DirectWorkspaceTransport::privateCatalogueIDs("projects", routes),
            (IDs{projectP, projectQ, sharedE}));
  // With an empty table there are no private ids at all, rather than a failure.
  EXPECT_EQ(DirectWorkspaceTransport::privateCatalogueIDs("projects", bj::object{}), IDs{});
}

// Every test starts from the same saved routing table: conversation AAAAAA is standard, BBBBBB and
// CCCCCC are private, and the shared projects are sharedS (standard) and sharedE (private). The
// runtime answers listing requests from the listings map, so each test controls the private half
// through listings, listingStatus and hold.
class MergedCase : public PrivateCase {
 protected:
  void SetUp() override {
    PrivateCase::SetUp();
    // The key names this device's routing state. The catalogue probes combine it with ":" and a
    // list name, such as key + ":contexts".
    key = routingStateKey(device.record);
    RoutingState routing = state();
    // The value 1 for "catalogues" admits the standard conversation list. StandardAnswersThatFail
    // shows that 2 makes every merge fail without sending anything.
    routing["routes"] = bj::object{
        {"version", 1},
        {"owner", *device.record.accountID},
        {"device", device.record.device},
        {"catalogues", 1},
        {"projectCatalogues", 1},
        {"contexts", bj::object{{"AAAAAA", "standard"}, {"BBBBBB", "e2ee"}, {"CCCCCC", "e2ee"}}},
        {"shared", bj::object{{sharedS, "standard"}, {sharedE, "e2ee"}}},
        {"projects", bj::object{}},
        {"projectParents", bj::object{}}};
    saveRoutingState(routing, device.record);
    // Privacy routing is live: the private half comes from the runtime, no authority refresh.
    Probe::livePrivacy(*transport).insert(key);
    // This is the runtime double. It strips the transport prefix to get the list name, answers 404
    // to anything that is not a GET for a known listing, and counts each served listing. While
    // hold is set it waits in 10 ms steps, which keeps a background refresh "still on its way".
    service->setRuntime([this](RuntimeRequest request) -> boost::asio::awaitable<RuntimeResponse> {
      std::string route = request.path.substr(DirectWorkspaceTransport::prefix.size());
      auto listing = listings.find(route);
      if (request.method != "GET" || listing == listings.end())
        co_return RuntimeResponse{404, {}, R"({"error":"Not found"})"};
      ++listingRequests;
      while (hold) co_await tamrel::sleep(0.01);
      co_return RuntimeResponse{
          listingStatus, {{"Content-Type", "application/json"}}, listing->second};
    });
  }
  // Both holds must be released before settle, or settle would wait out its 30 seconds on a
  // refresh or activation that can never finish.
  void TearDown() override {
    hold = false;
    holdCompletion = false;
    settle();
    PrivateCase::TearDown();
  }

  // Waits until no catalogue refresh is running for any of the three lists and no activation task
  // remains. This lets the next assertion see the state those tasks leave behind.
  void settle() {
    runLoopUntil(
        [&] {
          for (const char* list : {"contexts", "projects", "shared-projects"})
            if (Probe::catalogueRunning(*transport, key + ":" + list)) return false;
          return Probe::activationTasks(*transport) == 0;
        },
        std::chrono::seconds(30));
  }

  // Reads the current table back from the saved state each time, so it picks up any changes the
  // merge wrote, such as recorded route proofs. A missing or non-object "routes" entry gives an
  // empty table.
  bj::object routes() {
    RoutingState routing = state();
    auto found = routing.find("routes");
    return found != routing.end() && found->value().is_object() ? found->value().get_object()
                                                                : bj::object();
  }
  void setRoutes(const bj::object& table) {
    RoutingState routing = state();
    routing["routes"] = table;
    saveRoutingState(routing, device.record);
  }
  // Writes one top-level entry of the routing state. "catalogue:<list>" is the stored private
  // half, and "emptyActivations", "privateInvitations" and the discovery records are the other
  // entries used here.
  void store(std::string_view name, bj::value value) {
    RoutingState routing = state();
    routing[name] = std::move(value);
    saveRoutingState(routing, device.record);
  }

  // Always passes the freshly saved table, so a test that changes the table with setRoutes affects
  // the next merge.
  Reply merged(std::string route) {
    return run(transport->mergedCatalogue(std::move(route), device.record, routes()));
  }
  std::string mergedFailure(std::string route) {
    return failureOf(transport->mergedCatalogue(std::move(route), device.record, routes()));
  }
  static bj::value body(const Reply& reply) { return json::parse(textOf(reply.first)); }

  // The five catalogue headers, in a fixed order: complete, IDs, pending, revision, unavailable.
  static std::vector<std::string> catalogueHeaders(const Reply& reply) {
    std::vector<std::string> values;
    for (const char* name :
         {"X-Tamrel-Private-Catalogue", "X-Tamrel-Private-Catalogue-IDs",
          "X-Tamrel-Private-Catalogue-Pending", "X-Tamrel-Private-Catalogue-Revision",
          "X-Tamrel-Private-Catalogue-Unavailable"})
      values.push_back(reply.second.value(name).value_or("<absent>"));
    return values;
  }

  bj::object activations() { return transport->emptyActivations(device.record); }

  // Shared between SetUp, the runtime lambda and the tests. The lambda reads listings,
  // listingStatus and hold on every request.
  std::string key;
  std::map<std::string, std::string> listings;  // the runtime's full listings by list
  int listingStatus = 200;
  int listingRequests = 0;
  bool hold = false;
  bool holdCompletion = false;  // holds the runtime's privacy changes
};

using Headers = std::vector<std::string>;

// The standard listing offers four entries, but only the first is standard both in its own privacy
// and in the table. BBBBBB is private in the table, DDDDDD is not listed in it, and the last entry
// lacks privacy.
TEST_F(MergedCase, ConversationsJoinBothHalvesAndReportTheRefresh) {
  service->standardRoutes().conversations =
      bj::array{item("AAAAAA", "standard", {{"title", "kept"}}), item("BBBBBB", "standard"),
                item("DDDDDD", "standard"), bj::object{{"id", "AAAAAA"}}};
  // The stored private half holds CCCCCC and AAAAAA. AAAAAA is standard in the table, so only
  // CCCCCC shows up in the merged list.
  store("catalogue:contexts", bj::array{item("CCCCCC", "e2ee"), item("AAAAAA", "e2ee")});
  listings["contexts"] = json::write(bj::array{item("BBBBBB", "e2ee"), item("CCCCCC", "e2ee")});

  // The first answer starts the background refresh, which is still on its way.
  hold = true;
  Reply first = merged("contexts");
  EXPECT_EQ(first.second.statusCode, 200);
  EXPECT_EQ(first.second.value("Content-Type"), "application/json");
  // Standard items come first, followed by the stored private ones.
  EXPECT_EQ(body(first),
            (bj::array{item("AAAAAA", "standard", {{"title", "kept"}}), item("CCCCCC", "e2ee")}));
  // The ids header comes from the table's private entries, not from the stored half. Pending is
  // "true" while the held refresh runs, and the revision is still 0.
  EXPECT_EQ(catalogueHeaders(first), (Headers{"partial", "BBBBBB,CCCCCC", "true", "0", "false"}));

  // Once it has ended, the next answer (no new refresh within 15 seconds) carries its result.
  hold = false;
  settle();
  Reply second = merged("contexts");
  // BBBBBB now appears because the refresh stored the runtime listing of BBBBBB and CCCCCC. The
  // revision rises to 1 and the list reads complete.
  EXPECT_EQ(body(second), (bj::array{item("AAAAAA", "standard", {{"title", "kept"}}),
                                     item("BBBBBB", "e2ee"), item("CCCCCC", "e2ee")}));
  EXPECT_EQ(catalogueHeaders(second),
            (Headers{"complete", "BBBBBB,CCCCCC", "false", "1", "false"}));
  // The refresh started by the first call is the only runtime request, so the second merge reused
  // its result.
  EXPECT_EQ(listingRequests, 1);
}

// With "tamrelAllowed" false, the stored private half is ignored. The ids header is empty and no
// refresh is attempted.
TEST_F(MergedCase, AnAccountOffTheStandardRouteReadsCompleteWithNoPrivateHalf) {
  bj::object table = routes();
  table["tamrelAllowed"] = false;
  setRoutes(table);
  service->standardRoutes().conversations = bj::array{item("AAAAAA", "standard")};
  store("catalogue:contexts", bj::array{item("CCCCCC", "e2ee")});

  Reply reply = merged("contexts");
  EXPECT_EQ(body(reply), (bj::array{item("AAAAAA", "standard")}));
  EXPECT_EQ(catalogueHeaders(reply), (Headers{"complete", "", "false", "0", "false"}));
  EXPECT_FALSE(Probe::catalogueAttempt(*transport).contains(key + ":contexts"));
  EXPECT_EQ(listingRequests, 0);
}

TEST_F(MergedCase, AnActivationTheListingReportsIsRecordedOnce) {
  const std::string code = "NEW123";
  // The listing reports the conversation with this pending privacy. The merge is expected to
  // record an empty activation for it and start a completion task.
  service->conversationPrivacy().add(code, ServicePrivacy{"e2ee", 3, false, true});
  bj::object pending = service->conversationPrivacy().privacyObject(code);
  service->standardRoutes().conversations = bj::array{conversation(code, pending)};
  // The runtime completes the activation only when the test lets it.
  holdCompletion = true;
  // Each privacy answer waits here while holdCompletion is set, which keeps the completion task
  // alive across the second merge.
  service->conversationPrivacy().beforePrivacyAnswer =
      [this](const std::string&) -> boost::asio::awaitable<void> {
    while (holdCompletion) co_await tamrel::sleep(0.01);
  };

  Reply first = merged("contexts");
  bj::object entry = activations().at(code).as_object();
  // The entry records revision 2 and the listed privacy as its policy, and has no "complete" key
  // until the task finishes.
  EXPECT_EQ(entry.at("revision"), 2);
  EXPECT_EQ(entry.at("policy"), pending);
  EXPECT_FALSE(entry.contains("complete"));
  // The listed item is not standard, so a placeholder stands in for it, and decodes.
  bj::object placeholder{
      {"id", code},        {"title", "New conversation"}, {"updated", entry.at("created")},
      {"mode", "chat"},    {"archived", false},           {"origin", "user"},
      {"privacy", pending}};
  EXPECT_EQ(body(first), (bj::array{placeholder}));
  EXPECT_EQ(coding::decode<std::vector<Conversation>>(textOf(first.first)).size(), 1u);
  // The activation's code is appended after the table's private ids, so it is reported as private
  // too.
  EXPECT_EQ(catalogueHeaders(first).at(1), "BBBBBB,CCCCCC," + code);

  // The same listing while the completion runs records nothing new and starts no second task.
  merged("contexts");
  EXPECT_EQ(activations().at(code), entry);
  // Listing the same code again leaves the entry as it was and adds no second task.
  EXPECT_EQ(Probe::activationTasks(*transport), 1u);

  holdCompletion = false;
  settle();
  EXPECT_EQ(activations().at(code).at("complete"), true);
  // Complete now, and still listed the same: no placeholder, no new entry, no new change.
  Reply third = merged("contexts");
  // A complete activation gets no placeholder, and the listed item is still not standard, so the
  // list is empty.
  EXPECT_EQ(body(third), bj::array());
  EXPECT_EQ(activations().at(code).at("complete"), true);
  // Only the one privacy change made by the single completion task was recorded.
  EXPECT_EQ(service->conversationPrivacy().privacyChanges.size(), 1u);
}

TEST_F(MergedCase, PlaceholdersForIncompleteActivationsNotListed) {
  // CCCCCC is both in the stored private half and in the activations. It must appear once, as
  // itself.
  store("catalogue:contexts", bj::array{conversation("CCCCCC", {{"mode", "e2ee"}})});
  // PPPPP1 is well formed, PPPPP2 has a non-numeric "created", PPPPP3 has a policy without a mode,
  // and PPPPP4 is complete. CCCCCC is already listed.
  store(
      "emptyActivations",
      bj::object{{"PPPPP1", bj::object{{"revision", 1},
                                       {"created", 5.5},
                                       {"policy", bj::object{{"mode", "e2ee"}, {"revision", 2}}}}},
                 {"PPPPP2", bj::object{{"revision", 1}, {"created", "yesterday"}}},
                 {"PPPPP3", bj::object{{"revision", 1}, {"policy", bj::object{{"revision", 2}}}}},
                 {"PPPPP4", bj::object{{"revision", 1}, {"complete", true}}},
                 {"CCCCCC", bj::object{{"revision", 1}}}});
  Reply reply = merged("contexts");
  std::map<std::string, bj::object> placeholders;
  bj::value list = body(reply);
  for (const auto& value : list.as_array()) {
    const bj::object& object = value.as_object();
    // The stored CCCCCC entry is set aside, so the map holds only placeholders. A placeholder for
    // CCCCCC would overwrite it, and PPPPP4 must not appear.
    if (object.at("id") != "CCCCCC")
      placeholders[std::string(object.at("id").as_string())] = object;
  }
  auto expected = [](std::string id, bj::value updated, bj::object privacy) {
    return bj::object{{"id", id},          {"title", "New conversation"}, {"updated", updated},
                      {"mode", "chat"},    {"archived", false},           {"origin", "user"},
                      {"privacy", privacy}};
  };
  // A placeholder must decode as a conversation: a privacy without a mode, or a "created" that
  // is not a number, would make the whole list fail.
  EXPECT_EQ(placeholders,
            (std::map<std::string, bj::object>{
                {"PPPPP1", expected("PPPPP1", 5.5, {{"mode", "e2ee"}, {"revision", 2}})},
                {"PPPPP2", expected("PPPPP2", 0, {{"mode", "e2ee"}})},
                {"PPPPP3", expected("PPPPP3", 0, {{"mode", "e2ee"}})}}));
  // Four means the one stored conversation plus three placeholders. It confirms that neither
  // CCCCCC nor PPPPP4 added a placeholder.
  EXPECT_EQ(coding::decode<std::vector<Conversation>>(textOf(reply.first)).size(), 4u);
}

TEST_F(MergedCase, SharedProjectInvitationsKeepTheCurrentPrivateOnes) {
  // Four 64-character invitation ids. x is a private incoming invitation that has already expired,
  // y is a current private incoming one, z is a private outgoing one, and w appears only in the
  // standard listing, as e2ee.
  const std::string x(64, '1'), y(64, '2'), z(64, '3'), w(64, '4');
  double now = clock::now();
  auto invitation = [](const std::string& id, std::string mode, bj::object extra = {}) {
    extra["id"] = id;
    extra["privacyMode"] = std::move(mode);
    return extra;
  };
  store("privateInvitations",
        bj::object{{"incoming", bj::array{invitation(x, "e2ee", {{"expires", now - 10}}),
                                          invitation(y, "e2ee", {{"expires", now + 1000}})}},
                   {"outgoing", bj::array{invitation(z, "e2ee")}}});
  store("catalogue:shared-projects", bj::array{item(sharedE, "e2ee")});
  service->standardRoutes().projects = bj::array{item(sharedS, "standard")};
  // Standard extras: profile is passed through, friends mixes an object with a number, and
  // incoming and outgoing lists are merged. "other" is an unknown key.
  service->standardRoutes().projectListingExtras = bj::object{
      {"profile", bj::object{{"name", "Me"}}},
      {"friends", bj::array{bj::object{{"id", "f"}}, 3}},
      {"incoming",
       bj::array{invitation(x, "standard"), invitation(y, "standard"), invitation(w, "e2ee")}},
      {"outgoing", bj::array{invitation(z, "standard")}},
      {"other", true}};

  Reply reply = merged("shared-projects");
  // The expected reply shows the following. Projects are standard then private. Friends ends up as
  // an empty array. Expired x keeps its standard form while y is replaced by the private one. w is
  // dropped, z stays standard, and "other" is gone.
  EXPECT_EQ(body(reply),
            (bj::object{{"projects", bj::array{item(sharedS, "standard"), item(sharedE, "e2ee")}},
                        {"profile", bj::object{{"name", "Me"}}},
                        {"friends", bj::array()},
                        {"incoming", bj::array{invitation(x, "standard"),
                                               invitation(y, "e2ee", {{"expires", now + 1000}})}},
                        {"outgoing", bj::array{invitation(z, "standard")}}}));
  EXPECT_EQ(catalogueHeaders(reply).at(1), sharedE);

  // Projects pass on nothing but their list.
  Reply projects = merged("projects");
  // The same standard projects answer merged as "projects" keeps none of the extras and none of
  // the shared project items.
  EXPECT_EQ(body(projects), (bj::object{{"projects", bj::array()}}));
}

TEST_F(MergedCase, RouteProofsRecordStandardSharedProjectsUpToAThousand) {
  RoutingAuthorityDouble& authority = service->routingAuthority();
  bj::object table = routes();
  table["proofAuthority"] = authority.proofAuthority();
  setRoutes(table);
  // An empty signer record is stored so that signer registration does not interfere with the
  // proofs being recorded.
  store("standardSigner", bj::object{});  // keeps the signer registration out of the way

  // Pads a number with 'f' on the left to a 32-character id, for example 5 becomes 31 'f'
  // characters followed by "5".
  auto shared = [](std::size_t i) {
    std::string id = std::to_string(i);
    return std::string(32 - id.size(), 'f') + id;
  };
  struct Case {
    const char* name;
    std::size_t valid;
    bool recorded;
  };
  // Counting the two skipped proofs, the batches hold 998 + 2 = 1000 and 999 + 2 = 1001 proofs.
  // The larger one records nothing at all rather than a truncated part.
  std::vector<Case> cases = {{"a thousand proofs", 998, true}, {"a thousand and one", 999, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case adds hundreds of shared entries and discoveries, so both are reset before
    // each case.
    setRoutes(table);
    store("standardDiscoveries", bj::object{});
    bj::array proofs;
    for (std::size_t i = 0; i < c.valid; ++i)
      proofs.push_back(authority.projectRouteProof(shared(i)));
    // Skipped: one for a shared project the table holds private, one that does not verify.
    proofs.push_back(authority.projectRouteProof(sharedE));
    bj::object forged = authority.projectRouteProof(sharedS);
    // The signature is taken from a different project's proof, so this proof for sharedS fails
    // verification.
    forged["signature"] = authority.projectRouteProof(shared(0)).at("signature");
    proofs.push_back(forged);
    service->standardRoutes().routeProofs = proofs;

    merged("projects");
    bj::object now = routes();
    const bj::object& map = now.at("shared").as_object();
    RoutingState after = state();
    const bj::object& discoveries = after.at("standardDiscoveries").as_object();
    // A proof never turns the private sharedE standard, and sharedS keeps its existing standard
    // entry.
    EXPECT_EQ(map.at(sharedE), "e2ee");
    EXPECT_EQ(map.at(sharedS), "standard");
    if (c.recorded) {
      EXPECT_EQ(map.size(), 2 + c.valid);
      EXPECT_EQ(map.at(shared(0)), "standard");
      EXPECT_EQ(discoveries.size(), c.valid);
      // Each discovery stores the proof itself under the shared project's id.
      EXPECT_EQ(discoveries.at(shared(5)), proofs[5]);
    } else {
      EXPECT_EQ(map.size(), 2u);
      EXPECT_TRUE(discoveries.empty());
    }
  }
}

// The listed conversation has a pending activation, so without the epoch change an activation
// would be recorded.
TEST_F(MergedCase, APrivacyChangeDuringTheFetchEndsCancelled) {
  const std::string code = "NEW123";
  service->standardRoutes().conversations = bj::array{
      conversation(code, {{"mode", "e2ee"}, {"revision", 3}, {"activationPending", true}})};
  service->standardRoutes().answer = [&](const ServerRequest&) -> std::optional<ServerResponse> {
    // Raising the privacy epoch while the standard fetch is in flight makes the merge give up as
    // "cancelled" rather than act on stale privacy.
    ++Probe::privacyEpoch(*transport, key);  // a privacy change completes meanwhile
    return std::nullopt;
  };
  EXPECT_EQ(mergedFailure("contexts"), "cancelled");
  EXPECT_TRUE(activations().empty());
  EXPECT_EQ(Probe::activationTasks(*transport), 0u);
}

TEST_F(MergedCase, AfterAPrivacyChangeTheRefreshIsAwaited) {
  const std::string catalogueKey = key + ":contexts";
  service->standardRoutes().conversations = bj::array{};
  listings["contexts"] = json::write(bj::array{item("BBBBBB", "e2ee")});

  // A failing refresh marks the list unavailable and answers from what is stored.
  Probe::catalogueNeedsLive(*transport).insert(catalogueKey);
  listingStatus = 500;
  Reply failed = merged("contexts");
  EXPECT_EQ(body(failed), bj::array());
  // The 500 answer leaves nothing stored, so the private half is empty. The list reads partial and
  // unavailable, and the mark stays set for the next call.
  EXPECT_EQ(catalogueHeaders(failed), (Headers{"partial", "BBBBBB,CCCCCC", "false", "0", "true"}));
  EXPECT_TRUE(Probe::catalogueNeedsLive(*transport).contains(catalogueKey));

  listingStatus = 200;
  Reply fresh = merged("contexts");
  EXPECT_EQ(body(fresh), (bj::array{item("BBBBBB", "e2ee")}));
  // A successful awaited fetch reads complete and clears the mark. Unlike the background refresh
  // in the first test, it leaves the revision at 0.
  EXPECT_EQ(catalogueHeaders(fresh), (Headers{"complete", "BBBBBB,CCCCCC", "false", "0", "false"}));
  EXPECT_FALSE(Probe::catalogueNeedsLive(*transport).contains(catalogueKey));
  // Neither went through the background refresh.
  EXPECT_FALSE(Probe::catalogueAttempt(*transport).contains(catalogueKey));
  // Each of the two calls fetched once.
  EXPECT_EQ(listingRequests, 2);
}

TEST_F(MergedCase, StandardAnswersThatFail) {
  struct Case {
    const char* name;
    std::string route;
    unsigned status;
    std::string body;
    std::string expected;
  };
  // 503 and 403 map to fixed messages, the second including the status. The rest are bodies whose
  // shape is wrong for the route: contexts needs an array of objects, projects needs an object,
  // and shared projects need an array under "projects".
  std::vector<Case> cases = {
      {"unavailable", "contexts", 503, "[]",
       encryption("The service is temporarily unavailable. Please try again shortly.")},
      {"refused", "projects", 403, "{}",
       encryption("The workspace request could not complete (403).")},
      {"conversations as an object", "contexts", 200, R"({"projects":[]})",
       encryption("Invalid workspace catalogue response.")},
      {"a conversation that is not an object", "contexts", 200, "[1]",
       encryption("Invalid workspace catalogue response.")},
      {"projects as an array", "projects", 200, "[]",
       encryption("Invalid workspace catalogue response.")},
      {"projects not an array", "shared-projects", 200, R"({"projects":{}})",
       encryption("Invalid workspace catalogue response.")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Capturing c by reference works because the answer is used only during this iteration's
    // merge.
    service->standardRoutes().answer = [&](const ServerRequest&) -> std::optional<ServerResponse> {
      ServerResponse response;
      response.status = c.status;
      response.body = c.body;
      return response;
    };
    EXPECT_EQ(mergedFailure(c.route), c.expected);
  }
  // A table that does not admit the standard list sends nothing.
  service->standardRoutes().answer = nullptr;
  bj::object table = routes();
  // Any value other than 1 here stops the standard list from being sent. The exchange count checks
  // that nothing went out.
  table["catalogues"] = 2;
  setRoutes(table);
  std::size_t before = service->standardRoutes().exchanges.size();
  EXPECT_EQ(mergedFailure("contexts"), encryption("This request needs encrypted transport."));
  EXPECT_EQ(service->standardRoutes().exchanges.size(), before);
}

TEST_F(MergedCase, EverySuccessfulStandardAnswerIsMerged) {
  store("catalogue:contexts", bj::array{item("CCCCCC", "e2ee")});
  // Statuses other than 200 are passed through on the merged reply, and their bodies are merged
  // like any other.
  for (unsigned status : {201u, 203u}) {
    SCOPED_TRACE(status);
    service->standardRoutes().answer = [status](const ServerRequest&) {
      ServerResponse response;
      response.status = status;
      response.headers.set("Content-Type", "application/json");
      response.body = json::write(bj::array{item("AAAAAA", "standard")});
      return std::optional<ServerResponse>(std::move(response));
    };
    Reply reply = merged("contexts");
    EXPECT_EQ(reply.second.statusCode, static_cast<int>(status));
    EXPECT_EQ(body(reply), (bj::array{item("AAAAAA", "standard"), item("CCCCCC", "e2ee")}));
    // The ids header still reflects the table (BBBBBB, CCCCCC), not only the stored CCCCCC entry.
    EXPECT_EQ(reply.second.value("X-Tamrel-Private-Catalogue-IDs"), "BBBBBB,CCCCCC");
  }
}

TEST_F(MergedCase, ManyPrivateIdentifiersFitInTheHeader) {
  bj::object table = routes();
  bj::object contexts;
  std::vector<std::string> codes;
  // The codes X00000 to X19999 each have six characters and are generated in sorted order. Joined
  // with commas, they give a header of 20000 × 7 − 1 = 139,999 characters.
  for (int i = 0; i < 20'000; ++i) {
    std::string digits = std::to_string(i);
    codes.push_back("X" + std::string(5 - digits.size(), '0') + digits);
    contexts[codes.back()] = "e2ee";
  }
  // Replacing "contexts" as a whole drops AAAAAA, BBBBBB and CCCCCC, so only the generated codes
  // are private.
  table["contexts"] = contexts;
  setRoutes(table);
  service->standardRoutes().conversations = bj::array{};
  std::string expected;
  for (const std::string& code : codes) expected += (expected.empty() ? "" : ",") + code;
  EXPECT_EQ(catalogueHeaders(merged("contexts")).at(1), expected);
}

}  // namespace
}  // namespace tamrel::testing
