// The request router and its reply follow-up, entered the way the encrypted transport enters it
// (DirectWorkspaceTransport::data), against the service double over TLS: which road each request
// takes, what travels on it, and what privacy changes leave behind.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/client/direct_workspace_transport.hpp"
#include "core/routing/routing_state_store.hpp"
#include "platform/async/sleep.hpp"
#include "platform/async/task.hpp"
#include "platform/clock/clock.hpp"
#include "platform/encoding/percent_encoding.hpp"
#include "platform/json/json.hpp"
#include "platform/net/fake_url_session.hpp"
#include "testing/service_double/private_view_store.hpp"
#include "tests/core/client/direct_fixture.hpp"
#include "tests/core/routing/routing_fixture.hpp"
#include "tests/core/routing/transport_probe.hpp"

namespace tamrel::testing {
namespace {

namespace bj = boost::json;
using Reply = DirectWorkspaceTransport::Reply;
using Probe = DirectWorkspaceTransportProbe;

const std::string standardCode = "ABC123";
const std::string privateCode = "PRV456";
// A 32-character shared-project id built from 'd', used in the binding and saved-view paths below.
const std::string sharedProject(32, 'd');
// The gate's message, which tests compare after wrapping it with encryption().
const std::string unavailable = "This feature is unavailable for this account.";

// Installs a clock for one scope; clock::install hands back the clock it replaced, and the
// destructor puts that one back so a frozen clock cannot reach later tests.
struct ScopedClock {
  explicit ScopedClock(std::shared_ptr<Clock> clock) : previous(clock::install(std::move(clock))) {}
  ~ScopedClock() { clock::install(previous); }
  std::shared_ptr<Clock> previous;
};

// Sets up an enrolled device with the base route table stored, and a runtime double for the
// private RPC that records each request before it answers.
class RouterCase : public DirectCase {
 protected:
  void SetUp() override {
    DirectCase::SetUp();
    device.record.enrolled = true;
    storeConnection(device.record);
    enroll();
    // The routing-state key that the probe tables are indexed by; per-conversation entries add ":"
    // and the conversation code.
    key = routingStateKey(device.record);
    storeRoutes(baseRoutes());
    // Records the request first, so runtimeSeen shows held requests too.
    service->setRuntime([this](RuntimeRequest request) -> boost::asio::awaitable<RuntimeResponse> {
      runtimeSeen.push_back(request);
      while (held.contains(request.path)) co_await tamrel::sleep(0.005);
      if (auto found = runtimeAnswers.find(request.path); found != runtimeAnswers.end())
        co_return found->second;
      // With no canned answer the runtime echoes the path, so a test can tell which route reached
      // it.
      co_return RuntimeResponse{200, {}, json::write(bj::object{{"runtime", request.path}})};
    });
  }
  // Background work (refreshes, activations) runs on the transport: it ends before the
  // transport goes.
  void TearDown() override {
    // Held runtime requests are released first, or the idle wait below could never be met.
    held.clear();
    // Waits until no refresh, activation or catalogue fetch (contexts, projects, shared projects)
    // is still running for this key.
    runLoopUntil([&] {
      bool busy = Probe::refreshRunning(*transport, key) || Probe::activationTasks(*transport) > 0;
      for (const char* list : {":contexts", ":projects", ":shared-projects"})
        busy = busy || Probe::catalogueRunning(*transport, key + list);
      return !busy;
    });
    // After that the loop runs 30 ms more before the base teardown.
    runLoopFor(std::chrono::milliseconds(30));
    DirectCase::TearDown();
  }

  // privateCode is e2ee and standardCode is standard, and the other tables start empty.
  bj::object baseRoutes() {
    return bj::object{{"version", 1},
                      {"owner", *device.record.accountID},
                      {"device", device.record.device},
                      {"contexts", {{standardCode, "standard"}, {privateCode, "e2ee"}}},
                      {"shared", bj::object()},
                      {"projects", bj::object()},
                      {"projectParents", bj::object()}};
  }
  // Read-modify-write, so the other members of the routing state, such as the token, stay in
  // place.
  void storeRoutes(bj::object routes) {
    RoutingState routing = state();
    routing["routes"] = std::move(routes);
    saveRoutingState(routing, device.record);
  }
  bj::object routes() { return state().at("routes").as_object(); }

  static URLRequest request(std::string method, std::string target, std::string body = "",
                            HTTPHeaders headers = {}) {
    // The target is appended to the workspace origin, so a target needs the api() prefix to pass
    // the router's prefix check.
    URLRequest made(*URL::parse(std::string(built_in::workspaceOrigin) + target));
    made.httpMethod = std::move(method);
    if (!body.empty()) made.httpBody = bytesOf(body);
    made.allHTTPHeaderFields = std::move(headers);
    return made;
  }
  static std::string api(std::string_view route) { return "/api/mobile/v1/" + std::string(route); }

  // Runs the request to completion and returns its body and response.
  Reply send(std::string method, std::string route, std::string body = "",
             HTTPHeaders headers = {}) {
    return run(
        transport->data(request(std::move(method), api(route), std::move(body), std::move(headers)),
                        device.record));
  }
  // Returns the request's failure text, which is "no error" on success.
  std::string failure(std::string method, std::string route, std::string body = "") {
    return failureOf(
        transport->data(request(std::move(method), api(route), std::move(body)), device.record));
  }
  // Spawns the request without waiting for it, so a test can leave it in flight and finish it
  // later with runUntilComplete.
  Task<Reply> start(std::string method, std::string route, std::string body = "") {
    URLRequest made = request(std::move(method), api(route), std::move(body));
    return spawn([this, made]() { return transport->data(made, device.record); });
  }

  // Account-auth "state" requests: each is one routing refresh that reached the service.
  std::size_t refreshes() {
    std::size_t n = 0;
    for (const auto& r : service->server().requests())
      if (r.path == "/api/mobile/v1/account-auth" && r.body.find("\"state\"") != std::string::npos)
        ++n;
    return n;
  }
  StandardRoutesDouble& standard() { return service->standardRoutes(); }
  // The standard requests' targets, decoded.
  std::vector<std::string> standardPaths() {
    std::vector<std::string> paths;
    for (const auto& exchange : standard().exchanges)
      paths.push_back(percentDecode(exchange.request.target).value_or("<undecodable>"));
    return paths;
  }
  std::vector<std::string> runtimePaths() {
    std::vector<std::string> paths;
    for (const auto& seen : runtimeSeen) paths.push_back(seen.method + " " + seen.path);
    return paths;
  }
  // A member of a saved view's JSON answer (which the private workspace annotates).
  static bj::value savedField(const Reply& reply, std::string_view name) {
    bj::value answer = json::parse(textOf(reply.first));
    const bj::object* object = answer.if_object();
    // A reply that is not an object, or lacks the member, gives "<absent>", which no expected
    // value equals.
    return object && object->contains(name) ? object->at(name) : bj::value("<absent>");
  }
  // Counts the reads parked on one conversation's privacy change; a missing entry counts as 0.
  std::size_t waiters(const std::string& conversation) {
    auto& table = Probe::privacyWaiters(*transport);
    auto found = table.find(key + ":" + conversation);
    return found == table.end() ? 0 : found->second.size();
  }

  std::string key;
  // Each request that reached the private RPC, in arrival order.
  std::vector<RuntimeRequest> runtimeSeen;
  // Canned private-RPC replies keyed by full API path; paths without an entry get the echo reply.
  std::map<std::string, RuntimeResponse> runtimeAnswers;
  // Requests for these paths wait in the runtime until taken out.
  std::set<std::string> held;
};

// ---- entry -------------------------------------------------------------------------------

TEST_F(RouterCase, PathsOutsideThePrefixAreBadURLs) {
  // Each target misses the "/api/mobile/v1/" prefix; the bare prefix, which lacks the trailing
  // slash, fails as well.
  for (std::string target :
       {"/api/mobile/v1", "/api/mobile/v2/widgets", "/api/other/v1/widgets", "/widgets"}) {
    EXPECT_EQ(failureOf(transport->data(request("GET", target), device.record)), badURL) << target;
  }
  // A default URLRequest carries no URL and fails the same way.
  EXPECT_EQ(failureOf(transport->data(URLRequest(), device.record)), badURL);
  // A bad URL reaches neither road.
  EXPECT_TRUE(runtimeSeen.empty());
  EXPECT_TRUE(standard().exchanges.empty());
}

// Of the eight headers set, only five reach the runtime, and their names arrive in canonical case
// (RANGE becomes Range).
TEST_F(RouterCase, OnlyFiveHeadersTravelUnderTheirOwnNames) {
  HTTPHeaders headers;
  headers.set("content-type", "text/plain");
  headers.set("x-filename", "a.txt");
  headers.set("RANGE", "bytes=0-1");
  headers.set("Accept", "*/*");
  headers.set("x-design-revision", "7");
  headers.set("Authorization", "Bearer app");
  headers.set("Cookie", "a=b");
  headers.set("X-Dashboard-Token", "dash");
  send("POST", "work/notes", "{}", headers);
  ASSERT_EQ(runtimeSeen.size(), 1u);
  // Authorization, Cookie and X-Dashboard-Token are absent from the map the runtime saw.
  EXPECT_EQ(runtimeSeen[0].headers,
            (std::map<std::string, std::string>{{"Content-Type", "text/plain"},
                                                {"X-Filename", "a.txt"},
                                                {"Range", "bytes=0-1"},
                                                {"Accept", "*/*"},
                                                {"X-Design-Revision", "7"}}));
}

// A route keeps its decoded text and its query as written, whichever road it takes; the rules
// that look at the path alone see it without the query.
TEST_F(RouterCase, DecodedRoutesReachTheServiceIntactByEveryRoad) {
  // Private RPC.
  send("GET", "work/a%20b%25/caf%C3%A9?x=1&q=a%20b");
  // The path arrives decoded ("a%20b%25" becomes "a b%", "caf%C3%A9" becomes "café"), while the
  // query keeps "a%20b" exactly as sent.
  EXPECT_EQ(runtimePaths(), std::vector<std::string>{"GET " + api("work/a b%/café?x=1&q=a%20b")});

  // Standard route: the path goes out encoded and arrives as it was.
  for (std::string file : {"my%20report%20100%25.pdf", "r%C3%A9sum%C3%A9.pdf"}) {
    // The file names are sent percent-encoded, and the double decodes them back to the same text.
    auto [body, response] = send("GET", "contexts/" + standardCode + "/files/" + file);
    EXPECT_EQ(response.statusCode, 200) << file;
  }
  EXPECT_EQ(standardPaths(),
            (std::vector<std::string>{api("contexts/" + standardCode + "/files/my report 100%.pdf"),
                                      api("contexts/" + standardCode + "/files/résumé.pdf")}));

  // Saved view: the query value is read and addressed as its text.
  StoredView view;
  // The view is stored with "+" and the request uses "%20"; the saved answer comes back, so both
  // query spellings resolve to the same text.
  view.path = "shared-projects/" + sharedProject + "/file?path=caf%C3%A9+100%25.txt";
  view.body = R"({"saved":true})";
  service->privateViews().put(device.registration(), view);
  auto [saved, response] =
      send("GET", "shared-projects/" + sharedProject + "/file?path=caf%C3%A9%20100%25.txt");
  EXPECT_EQ(response.statusCode, 200);
  EXPECT_EQ(json::parse(textOf(saved)).at("saved"), true);

  // Nothing that could split a request goes anywhere.
  std::size_t before = service->server().requests().size();
  // An encoded CR LF decodes to a line break in the path: badURL, and the request count shows
  // nothing was sent.
  EXPECT_EQ(failure("GET", "work/a%0D%0AHost:%20x"), badURL);
  EXPECT_EQ(service->server().requests().size(), before);

  // The path part decides rule 9; the whole route decides the catalogue and privacy rules.
  EXPECT_EQ(failure("POST", "contexts/" + privateCode + "/codex?x=1"),
            encryption("Codex participants require a confirmed unencrypted conversation."));
  // Cleared so the next check sees only the codex request.
  runtimeSeen.clear();
  // A code absent from the route table is not refused by the codex rule and goes to the runtime.
  send("POST", "contexts/abc123/codex");
  EXPECT_EQ(runtimePaths(), std::vector<std::string>{"POST " + api("contexts/abc123/codex")});
}

// ---- account routes ----------------------------------------------------------------------

class AccountRouteCase : public RouterCase {
 protected:
  // Adds a session-check endpoint that answers with sessionStatus and the session JSON, and an
  // account-auth "state" action that records each request body.
  void SetUp() override {
    RouterCase::SetUp();
    service->server().route("GET", "/v1/auth/session",
                            [this](ServerRequest) -> boost::asio::awaitable<ServerResponse> {
                              co_return ServerResponse::text(sessionStatus, json::write(session));
                            });
    service->setAccountAction("state", [this](const bj::object& request) {
      accountActions.push_back(request);
      return ServerResponse::text(accountStatus, accountBody);
    });
    // Matches this account, this device, the service origin and rpc true; "extra" shows that
    // unknown members do not matter.
    session = bj::object{{"owner", *device.record.accountID},
                         {"device", device.record.device},
                         {"origin", std::string(built_in::serviceOrigin)},
                         {"rpc", true},
                         {"extra", "ignored"}};
  }
  // The stored session token expires at `expires`; the state knows the account.
  void storeSession(double expires) {
    // Sets both fields that the local answer needs: the token's expiry and the account object it
    // returns.
    RoutingState routing = state();
    routing["expires"] = expires;
    routing["account"] = bj::object{{"uid", "u-1"}};
    saveRoutingState(routing, device.record);
  }
  std::size_t sessionChecks() { return requestsTo("/v1/auth/session"); }

  bj::object session;
  unsigned sessionStatus = 200;
  std::vector<bj::object> accountActions;
  unsigned accountStatus = 200;
  std::string accountBody = "{}";
};

TEST_F(AccountRouteCase, AccountStateIsAnsweredHereOnlyWhileTheTokenIsUnexpired) {
  double now = clock::now();
  // A frozen clock makes "now" and "now + 1" exact edges for the expiry comparison.
  ScopedClock frozen(std::make_shared<FrozenWallClock>(now));
  // A record that is not marked enrolled: nothing renews the token first.
  EncryptedCredentials enrolled = device.record;
  // With enrolled cleared, no token renewal runs ahead of the route.
  device.record.enrolled = std::nullopt;
  storeConnection(device.record);

  // Expiring exactly now: account-auth.
  storeSession(now);
  // An expiry equal to now counts as expired: account-auth is called and no session check is made.
  send("GET", "auth/state");
  EXPECT_EQ(accountActions.size(), 1u);
  EXPECT_EQ(sessionChecks(), 0u);

  // One second later: the account session, answered here with only account and device.
  storeSession(now + 1);
  // Answered locally after one session check, with no headers and a body of only account and
  // device.
  auto [body, response] = send("GET", "auth/state");
  EXPECT_EQ(accountActions.size(), 1u);
  EXPECT_EQ(sessionChecks(), 1u);
  EXPECT_EQ(response.statusCode, 200);
  EXPECT_TRUE(response.allHeaderFields.empty());
  EXPECT_EQ(json::parse(textOf(body)), (bj::object{{"account", bj::object{{"uid", "u-1"}}},
                                                   {"device", device.record.device}}));
  // ...and a routing refresh starts in the background (its "state" request).
  runLoopUntil([&] { return accountActions.size() == 2; });
  EXPECT_EQ(accountActions.size(), 2u);

  // An enrolled record renews a token that lasts less than a day first, and is then answered
  // here.
  device.record = enrolled;
  storeConnection(device.record);
  storeSession(now + 3600);
  int renewals = service->renewals();
  EXPECT_EQ(send("GET", "auth/state").second.statusCode, 200);
  EXPECT_EQ(service->renewals(), renewals + 1);
  // The local answer still performs its own session check, so the count reaches 2.
  EXPECT_EQ(sessionChecks(), 2u);
}

TEST_F(AccountRouteCase, TheAccountSessionMustBeThisAccountsAndThisDevicesOverTheRPC) {
  storeSession(clock::now() + 3600);
  const std::string changed = encryption("Account session changed.");
  struct Case {
    const char* name;
    std::function<void(bj::object&)> edit;
    std::string outcome;
  };
  // Only the unedited session passes; any change to owner, device, origin or rpc, including its
  // JSON type, fails with "Account session changed."
  const std::vector<Case> cases = {
      {"as sent", [](bj::object&) {}, "no error"},
      {"no owner for a record with an account", [](bj::object& s) { s.erase("owner"); }, changed},
      {"numeric owner", [](bj::object& s) { s["owner"] = 1; }, changed},
      {"another device", [](bj::object& s) { s["device"] = std::string(32, 'f'); }, changed},
      {"origin with a slash",
       [](bj::object& s) { s["origin"] = std::string(built_in::serviceOrigin) + "/"; }, changed},
      {"rpc as text", [](bj::object& s) { s["rpc"] = "true"; }, changed},
      {"rpc false", [](bj::object& s) { s["rpc"] = false; }, changed},
      {"not an object",
       [](bj::object& s) {
         // The whole session is replaced by an object with none of the expected members.
         s = bj::object{{"array", true}};
       },
       changed},
  };
  const bj::object original = session;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from the unedited session.
    session = original;
    c.edit(session);
    EXPECT_EQ(failure("GET", "auth/state"), c.outcome);
  }
  session = original;
  // A 503 from the session check becomes the "temporarily unavailable" failure, not the
  // session-changed one.
  sessionStatus = 503;
  EXPECT_EQ(failure("GET", "auth/state"),
            encryption("The service is temporarily unavailable. Please try again shortly."));
}

TEST_F(AccountRouteCase, OtherAccountRoutesGoToAccountAuthAndOnlySuccessCarriesAnAuthority) {
  storeSession(clock::now() + 3600);
  // A POST of "auth/state" is not the local answer; a 4xx reply comes back untouched.
  accountStatus = 409;
  // A non-JSON body with a 409 status is passed back as it is.
  accountBody = "not json";
  auto [body, response] = send("POST", "auth/state", R"({"a":1})");
  EXPECT_EQ(response.statusCode, 409);
  EXPECT_EQ(textOf(body), "not json");
  ASSERT_EQ(accountActions.size(), 1u);
  // The action carries the request's method and its body parsed as JSON under "value".
  EXPECT_EQ(accountActions[0].at("method"), "POST");
  EXPECT_EQ(accountActions[0].at("value"), (bj::object{{"a", 1}}));

  // A 2xx reply is applied as a routing authority first: one that is not an object fails.
  accountStatus = 200;
  // A 2xx reply must be an object to serve as a routing authority; an array fails the request.
  accountBody = "[1]";
  EXPECT_NE(failure("POST", "auth/state"), "no error");
  // No session check ran, because a POST is never answered locally.
  EXPECT_EQ(sessionChecks(), 0u);
}

// ---- signed-in requests ------------------------------------------------------------------

TEST_F(RouterCase, SignedInRequestsNeedAnEnrolledAccount) {
  // A copy with enrolled cleared is stored, so the connection the router loads is unenrolled.
  EncryptedCredentials unenrolled = device.record;
  unenrolled.enrolled = std::nullopt;
  storeConnection(unenrolled);
  EXPECT_EQ(failureOf(transport->data(request("GET", api("widgets")), unenrolled)),
            encryption("Finish signing in first."));
  EXPECT_TRUE(standard().exchanges.empty());
}

TEST_F(RouterCase, MetadataSubscriptions) {
  const std::string invalid = encryption("Invalid metadata subscription.");
  struct Case {
    std::string method, query, body, outcome;
  };
  const std::string since250(250, 'a');
  // The rows mirror the item rules, and add that since may appear only once, that a body makes the
  // request invalid, and that POST is invalid.
  const std::vector<Case> cases = {
      {"GET", "", "", "no error"},
      {"GET", "?since=", "", "no error"},
      {"GET", "?wait=25&since=" + since250, "", "no error"},
      {"GET", "?since=a%3Ab", "", "no error"},
      {"GET", "?since=a&since=b", "", invalid},
      {"GET", "?wait=26", "", invalid},
      {"GET", "?wait=-1", "", invalid},
      {"GET", "?wait=", "", invalid},
      {"GET", "?wait=1.5", "", invalid},
      {"GET", "?since=" + since250 + "a", "", invalid},
      {"GET", "?other=1", "", invalid},
      {"GET", "", "{}", invalid},
      {"POST", "", "", invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.query);
    EXPECT_EQ(failure(c.method, "metadata/changes" + c.query, c.body), c.outcome);
  }
  // It goes to the service as written, and its answer comes back whatever its status.
  standard().answer = [](const ServerRequest& r) -> std::optional<ServerResponse> {
    if (!r.path.ends_with("metadata/changes")) return std::nullopt;
    return ServerResponse::text(404, "gone");
  };
  auto [body, response] = send("GET", "metadata/changes?since=x");
  EXPECT_EQ(response.statusCode, 404);
  EXPECT_EQ(textOf(body), "gone");
  // The target goes out with its query exactly as written, and the runtime sees nothing.
  EXPECT_EQ(standard().exchanges.back().request.target, api("metadata/changes?since=x"));
  EXPECT_TRUE(runtimeSeen.empty());

  // Without a session token there is nothing to subscribe with.
  RoutingState routing = state();
  // With the token removed, the same request counts as an invalid subscription.
  routing.erase("token");
  saveRoutingState(routing, device.record);
  EXPECT_EQ(failureOf(transport->data(request("GET", api("metadata/changes")), device.record)),
            invalid);
}

TEST_F(RouterCase, WithoutARouteTableTheSavedAuthorityIsAppliedFirst) {
  RoutingState routing = state();
  // No route table is left, so the router must find one before it can choose a road.
  routing.erase("routes");
  saveRoutingState(routing, device.record);
  // Not synced yet: the request ends with the private view's error.
  EXPECT_EQ(failure("GET", "widgets"),
            "TamrelPrivateView:404:This item has not finished syncing to encrypted storage yet.");

  // An authority document with standardRoutes is published; the next request applies it and so
  // takes the standard road.
  service->routingAuthority().authorityDocument = bj::object{
      {"account", bj::object{{"uid", *device.record.accountID}}}, {"standardRoutes", baseRoutes()}};
  service->publishAuthority(device.registration());
  send("GET", "widgets");
  // The applied table is saved, with standardCode back as standard.
  EXPECT_EQ(routes().at("contexts").at(standardCode), "standard");
  EXPECT_EQ(standardPaths(), std::vector<std::string>{api("widgets")});
}

// ---- dispatch ----------------------------------------------------------------------------

TEST_F(RouterCase, TheFeatureGateStopsOnlyWhatNoEarlierRuleTook) {
  // tamrelAllowed false closes the gate; catalogues 1 and the empty EMP111 set up the rules that
  // run before it.
  bj::object gated = baseRoutes();
  gated["tamrelAllowed"] = false;
  gated["catalogues"] = 1;
  gated["contexts"].as_object()["EMP111"] = "standard";
  storeRoutes(gated);
  service->conversationPrivacy().add("EMP111", ServicePrivacy{"standard", 2});
  // Empty-conversation encryption, the merged list and the standard route still answer...
  EXPECT_EQ(
      json::parse(
          textOf(send("PATCH", "contexts/EMP111/privacy", R"({"mode":"e2ee","revision":2})").first))
          .at("activationPending"),
      true);
  // (A list fetched while the activation completes is dropped as stale: let it complete.)
  runLoopUntil([&] { return Probe::activationTasks(*transport) == 0; });
  EXPECT_EQ(failure("GET", "contexts"), "no error");
  EXPECT_EQ(failure("GET", "widgets"), "no error");
  // ...and so does an activation's stored policy.
  RoutingState routing = state();
  // A complete activation that stores a policy; its privacy GET is answered from that policy, with
  // no headers.
  routing["emptyActivations"] =
      bj::object{{"EMP789", bj::object{{"revision", 2},
                                       {"policy", bj::object{{"mode", "e2ee"}, {"revision", 3}}},
                                       {"created", 1.0},
                                       {"complete", true}}}};
  saveRoutingState(routing, device.record);
  auto [policy, response] = send("GET", "contexts/EMP789/privacy");
  EXPECT_EQ(json::parse(textOf(policy)), (bj::object{{"mode", "e2ee"}, {"revision", 3}}));
  EXPECT_TRUE(response.allHeaderFields.empty());

  // Everything after the standard route stops.
  for (auto [method, route, body] : std::vector<std::array<std::string, 3>>{
           {"GET", "work/notes", ""},
           {"GET", "contexts/" + privateCode + "/messages", ""},
           {"POST", "shared-projects", R"({"action":"bind","source":"x"})"},
           {"POST", "contexts/" + privateCode + "/codex", ""},
           {"DELETE", "contexts/" + privateCode, ""}}) {
    EXPECT_EQ(failure(method, route, body), encryption(unavailable)) << method << " " << route;
    // A gated request never reaches the runtime under its own path.
    for (const RuntimeRequest& seen : runtimeSeen) EXPECT_NE(seen.path, api(route));
  }
}

TEST_F(RouterCase, SavedViewsBindingsAndLiveConversations) {
  StoredView messages;
  messages.path = "contexts/" + privateCode + "/media";
  messages.body = R"({"saved":"media"})";
  service->privateViews().put(device.registration(), messages);
  // The saved view answers the media read, and no runtime request is made.
  EXPECT_EQ(savedField(send("GET", "contexts/" + privateCode + "/media"), "saved"), "media");
  EXPECT_TRUE(runtimeSeen.empty());

  // A shared-project binding is read from its saved view, with any other action it is sent.
  StoredView binding;
  binding.path = "binding/" + sharedProject;
  binding.body = R"({"bound":true})";
  service->privateViews().put(device.registration(), binding);
  // The bind action is answered from the view stored under "binding/" plus the project id, again
  // without the runtime.
  EXPECT_EQ(savedField(send("POST", "shared-projects",
                            R"({"action":"bind","source":")" + sharedProject + R"("})"),
                       "bound"),
            true);
  EXPECT_TRUE(runtimeSeen.empty());

  // Once the conversation is live its reads go over the private RPC.
  Probe::liveScopes(*transport).insert(key + ":" + privateCode);
  send("GET", "contexts/" + privateCode + "/media");
  EXPECT_EQ(runtimePaths(),
            std::vector<std::string>{"GET " + api("contexts/" + privateCode + "/media")});
}

TEST_F(RouterCase, AnEmptyConversationIsEncryptedWithoutSendingThePatch) {
  bj::object routes = baseRoutes();
  // Both conversations are added as standard; the privacy double declines to encrypt FUL222 while
  // empty, which the 409 below shows.
  routes["contexts"].as_object()["EMP111"] = "standard";
  routes["contexts"].as_object()["FUL222"] = "standard";
  storeRoutes(routes);
  ConversationPrivacyDouble& privacy = service->conversationPrivacy();
  privacy.add("EMP111", ServicePrivacy{"standard", 2});
  privacy.add("FUL222", ServicePrivacy{"standard", 2, true});
  const std::string change = R"({"mode":"e2ee","revision":2})";

  // Empty: the service's activation is the answer, and only the activation's own completion
  // (which confirms no downgrade) reaches the runtime.
  auto [activated, response] = send("PATCH", "contexts/EMP111/privacy", change);
  EXPECT_EQ(response.statusCode, 200);
  const bj::value policy = json::parse(textOf(activated));
  EXPECT_EQ(policy, (bj::object{{"mode", "e2ee"}, {"revision", 3}, {"activationPending", true}}));
  // One encrypt-empty request was made.
  ASSERT_EQ(privacy.encryptEmptyRequests.size(), 1u);
  // Any privacy change the completion sent carries confirmDowngrade, so the client's own PATCH
  // body never went out.
  for (const std::string& sent : privacy.privacyChanges)
    EXPECT_TRUE(json::parse(sent).as_object().contains("confirmDowngrade")) << sent;
  // Its privacy is then read from the recorded policy, whatever the completion did meanwhile.
  bj::value stored = state().at("emptyActivations").at("EMP111").at("policy");
  EXPECT_EQ(json::parse(textOf(send("GET", "contexts/EMP111/privacy").first)), stored);

  // With messages the service declines, and the PATCH itself goes to the runtime.
  runLoopUntil([&] { return Probe::activationTasks(*transport) == 0; });
  std::size_t before = privacy.privacyChanges.size();
  // The declined encrypt-empty is followed by the PATCH itself, whose body arrives unchanged.
  EXPECT_EQ(send("PATCH", "contexts/FUL222/privacy", change).second.statusCode, 409);
  EXPECT_EQ(privacy.encryptEmptyRequests.size(), 2u);
  ASSERT_EQ(privacy.privacyChanges.size(), before + 1);
  EXPECT_EQ(json::parse(privacy.privacyChanges.back()), json::parse(change));
}

TEST_F(RouterCase, TheAccountsCapabilityIsAskedOnceAndKeptOnlyWhenItIsABoolean) {
  bj::object routes = baseRoutes();
  // Both catalogue markers are set, so a projects list passes while tamrelAllowed is still
  // unknown.
  routes["catalogues"] = 1;
  routes["projectCatalogues"] = 1;
  std::string preferences;
  unsigned status = 200;
  standard().answer = [&](const ServerRequest& r) -> std::optional<ServerResponse> {
    if (r.path != api("models/preferences")) return std::nullopt;
    return ServerResponse::text(status, preferences);
  };
  // Counts exchanges for the preferences path, which is the capability probe.
  auto asks = [&] {
    std::size_t n = 0;
    for (const auto& exchange : standard().exchanges)
      n += exchange.request.path == api("models/preferences");
    return n;
  };
  struct Case {
    std::string answer;
    unsigned status;
    std::string outcome;
    std::optional<bool> kept;
  };
  const std::vector<Case> cases = {
      {R"({"tamrelAllowed":true})", 200, "no error", true},
      {R"({"tamrelAllowed":false,"other":1})", 200, "no error", false},
      {R"({"tamrelAllowed":"yes"})", 200, "no error", std::nullopt},
      {R"({})", 200, "no error", std::nullopt},
      {"[]", 200, encryption("Invalid workspace response."), std::nullopt},
      {"{}", 503, encryption("The service is temporarily unavailable. Please try again shortly."),
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer + " " + std::to_string(c.status));
    // Each row restores a table without tamrelAllowed, so each one asks once.
    storeRoutes(routes);
    preferences = c.answer;
    status = c.status;
    std::size_t before = asks();
    EXPECT_EQ(failure("GET", "projects"), c.outcome);
    EXPECT_EQ(asks(), before + 1);
    bj::object stored = this->routes();
    // Only a boolean is stored; a string, a missing member, an array or a 503 leaves the member
    // out.
    if (c.kept)
      EXPECT_EQ(stored.at("tamrelAllowed"), *c.kept);
    else
      EXPECT_FALSE(stored.contains("tamrelAllowed"));
  }
  // Once kept, it is not asked again; a list with a query is no list.
  std::size_t before = asks();
  storeRoutes(routes);
  preferences = R"({"tamrelAllowed":true})";
  status = 200;
  send("GET", "shared-projects");
  send("GET", "contexts");
  EXPECT_EQ(asks(), before + 1);
  // "contexts?x=1" is no list request: it fails and does not ask.
  EXPECT_NE(failure("GET", "contexts?x=1"), "no error");
  EXPECT_EQ(asks(), before + 1);
}

// Which private-RPC requests change catalogues: those force a routing refresh after a 2xx reply.
TEST_F(RouterCase, CatalogueChangingRequestsForceARefreshAfterSuccess) {
  const std::string c = "contexts/" + privateCode;
  struct Case {
    std::string method, route, body;
    int status;
    bool refresh;
  };
  const std::vector<Case> cases = {
      {"DELETE", c + "/messages/m1", "", 204, true},
      {"DELETE", c + "/messages/m1", "", 409, false},
      {"POST", c + "/clear", "", 200, true},
      {"PATCH", c + "/settings", "{}", 200, true},
      {"POST", c + "/delete", "", 200, true},
      {"POST", c + "/context", "", 200, true},
      {"POST", "shared-projects", R"({"action":"other"})", 200, true},
      {"POST", c + "/clear?x=1", "", 200, false},
      {"PATCH", c + "/privacy?x=1", R"({"mode":"standard","revision":1})", 200, false},
      {"POST", c + "/message", "{}", 200, false},
      {"GET", "work/privacy", "", 200, false},
  };
  for (const Case& x : cases) {
    SCOPED_TRACE(x.method + " " + x.route + " " + std::to_string(x.status));
    // The runtime gives each route this status, which the caller must see unchanged.
    runtimeAnswers[api(x.route)] = RuntimeResponse{x.status, {}, "{}"};
    std::size_t before = refreshes();
    auto [body, response] = send(x.method, x.route, x.body);
    EXPECT_EQ(response.statusCode, x.status);
    // Only 2xx replies on routes without a query force a refresh; the 409, the query-suffixed
    // routes, the plain message POST and work/privacy do not.
    EXPECT_EQ(refreshes() - before, x.refresh ? 1u : 0u);
  }
  // Nothing of a privacy change was recorded by any of them.
  EXPECT_EQ(Probe::privacyEpoch(*transport, key), 0);
}

// ---- privacy changes ---------------------------------------------------------------------

TEST_F(RouterCase, ACompletedPrivacyChangeIsRecordedAtOnce) {
  struct Case {
    const char* name;
    std::string reply;
    std::string outcome;
    const char* mode;  // what the table says of the conversation afterwards
    bool activationKept;
  };
  const std::string invalidPolicy = encryption("Invalid completed privacy policy.");
  const std::vector<Case> cases = {
      {"e2ee", R"({"mode":"e2ee","revision":4})", "no error", "e2ee", true},
      {"standard", R"({"mode":"standard","revision":4})", "no error", "standard", false},
      {"another mode", R"({"mode":"private","revision":4})", invalidPolicy, "e2ee", true},
      {"no revision", R"({"mode":"e2ee"})", invalidPolicy, "e2ee", true},
      {"fractional revision", R"({"mode":"e2ee","revision":4.5})", invalidPolicy, "e2ee", true},
      {"an array", "[]", encryption("Invalid workspace response."), "e2ee", true},
  };
  const std::string route = "contexts/" + privateCode + "/privacy";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RoutingState routing = state();
    routing["routes"] = baseRoutes();
    // Each row starts from a complete activation for privateCode, so each row can show whether the
    // activation was dropped.
    routing["emptyActivations"] =
        bj::object{{privateCode, bj::object{{"revision", 3}, {"complete", true}}}};
    saveRoutingState(routing, device.record);
    std::int64_t epoch = Probe::privacyEpoch(*transport, key);
    // Catalogue state is seeded, so rows can show that a recorded change clears the retry count
    // and marks the list as needing the live path.
    Probe::catalogueAttempt(*transport)[key + ":contexts"] = 1;
    Probe::catalogueNeedsLive(*transport).clear();
    runtimeAnswers[api(route)] = RuntimeResponse{200, {}, c.reply};

    EXPECT_EQ(failure("PATCH", route, R"({"mode":"standard","revision":3})"), c.outcome);
    // A change counts as recorded only when the request succeeds; any failure leaves the table's
    // e2ee in place.
    bool recorded = c.outcome == "no error";
    EXPECT_EQ(routes().at("contexts").at(privateCode), c.mode);
    // Only a completed move to standard drops the stored activation.
    EXPECT_EQ(state().at("emptyActivations").as_object().contains(privateCode), c.activationKept);
    EXPECT_EQ(Probe::privacyEpoch(*transport, key), epoch + (recorded ? 1 : 0));
    // livePrivacy keeps the key once any earlier row has raised the epoch.
    EXPECT_EQ(Probe::livePrivacy(*transport).contains(key), recorded || epoch > 0);
    EXPECT_EQ(Probe::catalogueAttempt(*transport).contains(key + ":contexts"), !recorded);
    EXPECT_EQ(Probe::catalogueNeedsLive(*transport).contains(key + ":contexts"), recorded);
    // In every case the conversation's pending mark is gone when the request ends.
    EXPECT_FALSE(Probe::privacyPending(*transport).contains(key + ":" + privateCode));
  }
}

TEST_F(RouterCase, OnePrivacyChangePerConversationAtATime) {
  const std::string route = "contexts/" + privateCode + "/privacy";
  const std::string change = R"({"mode":"standard","revision":3})";
  const std::string refused = encryption("A privacy change is already in progress.");
  runtimeAnswers[api(route)] = RuntimeResponse{200, {}, R"({"mode":"standard","revision":4})"};
  // Holding the path keeps the first change in flight, so the rules below meet a change already in
  // progress.
  held.insert(api(route));
  Task<Reply> first = start("PATCH", route, change);
  runLoopUntil([&] { return runtimeSeen.size() == 1; });

  // The second fails at once and sends nothing; another conversation's change goes on, and so
  // do a lower-case method and a lower-case code, which are no privacy changes.
  EXPECT_EQ(failure("PATCH", route, change), refused);
  EXPECT_EQ(runtimeSeen.size(), 1u);
  // A change on another conversation goes through even with a query.
  EXPECT_EQ(failure("PATCH", "contexts/" + standardCode + "/privacy?x=1", change), "no error");
  // The lower-case code and the lower-case method do not count as this conversation's change.
  EXPECT_EQ(failure("PATCH", "contexts/prv456/privacy", change), "no error");
  EXPECT_NE(failure("patch", route, change), refused);
  // Only the first change is still pending.
  EXPECT_EQ(Probe::privacyPending(*transport),
            (std::unordered_set<std::string>{key + ":" + privateCode}));

  held.clear();
  // Releasing held lets the first change finish, which clears its pending mark.
  EXPECT_EQ(runUntilComplete(first.value()).second.statusCode, 200);
  // After the first ended, a third is admitted.
  EXPECT_EQ(failure("PATCH", route, change), "no error");
  EXPECT_TRUE(Probe::privacyPending(*transport).empty());
  EXPECT_EQ(runtimePaths(),
            (std::vector<std::string>{
                "PATCH " + api(route), "PATCH " + api("contexts/" + standardCode + "/privacy?x=1"),
                "PATCH " + api("contexts/prv456/privacy"), "PATCH " + api(route)}));
}

TEST_F(RouterCase, ParkedReadsWaitForThePrivacyChangeAndTakeItsNewRoad) {
  const std::string messages = "contexts/" + standardCode + "/messages";
  const std::string privacy = "contexts/" + standardCode + "/privacy";
  // Both routes answer 403 on the standard road, so a read that ran before the change ended would
  // fail.
  standard().answer = [&](const ServerRequest& r) -> std::optional<ServerResponse> {
    if (r.path == api(messages) || r.path == api("widgets"))
      return ServerResponse::text(403, "refused");
    return std::nullopt;
  };
  // The service declines to encrypt the conversation while empty: the PATCH goes on to the RPC.
  service->server().route("POST", api("contexts/" + standardCode + "/encrypt-empty"),
                          [](ServerRequest) -> boost::asio::awaitable<ServerResponse> {
                            co_return ServerResponse::text(404, "{}");
                          });

  for (const char* mode : {"e2ee", "standard"}) {
    SCOPED_TRACE(mode);
    // Each mode starts from the base table, with no live scopes and empty logs.
    storeRoutes(baseRoutes());
    Probe::liveScopes(*transport).clear();
    runtimeSeen.clear();
    standard().exchanges.clear();
    runtimeAnswers[api(privacy)] =
        RuntimeResponse{200, {}, json::write(bj::object{{"mode", mode}, {"revision", 5}})};
    held.insert(api(privacy));
    Task<Reply> change = start("PATCH", privacy, R"({"mode":"e2ee","revision":4})");
    runLoopUntil([&] { return !runtimeSeen.empty(); });
    ASSERT_EQ(runtimePaths(), std::vector<std::string>{"PATCH " + api(privacy)});

    Task<Reply> read = start("GET", messages);
    // The messages read parks behind the pending change, while the widgets read below has no
    // conversation and goes straight out.
    runLoopUntil([&] { return waiters(standardCode) == 1; });
    ASSERT_EQ(waiters(standardCode), 1u);
    // A refused read of another route forms no conversation key: it never waits.
    EXPECT_EQ(send("GET", "widgets").second.statusCode, 403);

    held.clear();
    EXPECT_EQ(runUntilComplete(change.value()).second.statusCode, 200);
    auto [body, response] = runUntilComplete(read.value());
    EXPECT_EQ(waiters(standardCode), 0u);
    // After an e2ee completion the read runs again over the private RPC; after a standard one it
    // keeps the standard road and its 403.
    if (std::string(mode) == "e2ee") {
      // Run again: no longer standard, and live, so over the private RPC.
      EXPECT_EQ(response.statusCode, 200);
      EXPECT_EQ(runtimePaths(),
                (std::vector<std::string>{"PATCH " + api(privacy), "GET " + api(messages)}));
    } else {
      EXPECT_EQ(response.statusCode, 403);
      EXPECT_EQ(textOf(body), "refused");
      EXPECT_EQ(runtimeSeen.size(), 1u);
    }
  }
}

TEST_F(RouterCase, AFailedChangeStillEndsAndWakesItsWaitersInOrder) {
  const std::string messages = "contexts/" + standardCode + "/messages";
  const std::string privacy = "contexts/" + standardCode + "/privacy";
  standard().answer = [&](const ServerRequest& r) -> std::optional<ServerResponse> {
    if (r.path == api(messages)) return ServerResponse::text(403, "refused");
    return std::nullopt;
  };
  service->server().route("POST", api("contexts/" + standardCode + "/encrypt-empty"),
                          [](ServerRequest) -> boost::asio::awaitable<ServerResponse> {
                            co_return ServerResponse::text(404, "{}");
                          });
  // A reply without a revision is no valid completed policy, so the change fails.
  runtimeAnswers[api(privacy)] = RuntimeResponse{200, {}, R"({"mode":"private"})"};
  held.insert(api(privacy));
  Task<Reply> change = start("PATCH", privacy, R"({"mode":"e2ee","revision":4})");
  runLoopUntil([&] { return !runtimeSeen.empty(); });
  std::vector<Task<Reply>> reads;
  // Each read is parked before the next one starts, which fixes the waiter order.
  for (int i = 0; i < 3; ++i) {
    reads.push_back(start("GET", messages));
    runLoopUntil([&] { return waiters(standardCode) == reads.size(); });
  }
  ASSERT_EQ(waiters(standardCode), 3u);

  held.clear();
  // The change fails, yet its pending mark is cleared and all three waiters are released.
  EXPECT_EQ(failureOf(change.value()), encryption("Invalid completed privacy policy."));
  EXPECT_TRUE(Probe::privacyPending(*transport).empty());
  EXPECT_EQ(waiters(standardCode), 0u);
  // The released reads run on the standard road and get its 403.
  for (Task<Reply>& read : reads) EXPECT_EQ(runUntilComplete(read.value()).second.statusCode, 403);
}

TEST(PrivacyWaiters, AreResumedOnceInTheOrderTheyWereParked) {
  DirectWorkspaceTransport transport(std::make_shared<FakeURLSession>());
  std::vector<int> woken;
  std::vector<Task<void>> parked;
  for (int i = 0; i < 4; ++i) {
    parked.push_back(spawn([&, i]() -> boost::asio::awaitable<void> {
      co_await withContinuation<void>([&](Continuation<void> c) {
        // The fourth coroutine parks on the key "other" and the first three on "k:ABC123".
        transport.addPrivacyWaiter(std::move(c), i == 3 ? "other" : "k:ABC123");
      });
      woken.push_back(i);
    }));
  }
  // Runs until every coroutine has parked its continuation.
  EventLoop::runUntilIdle();
  // The key is marked pending first, so ending the change has a pending mark to clear.
  Probe::privacyPending(transport).insert("k:ABC123");
  transport.endPrivacyChange("k:ABC123");
  EventLoop::runUntilIdle();
  // Exactly the three waiters on that key resume, each once and in the order they parked.
  EXPECT_EQ(woken, (std::vector<int>{0, 1, 2}));
  EXPECT_FALSE(Probe::privacyPending(transport).contains("k:ABC123"));
  EXPECT_FALSE(Probe::privacyWaiters(transport).contains("k:ABC123"));
  // Another key's waiter stays parked until its own change ends.
  transport.endPrivacyChange("other");
  EventLoop::runUntilIdle();
  EXPECT_EQ(woken, (std::vector<int>{0, 1, 2, 3}));
}

}  // namespace
}  // namespace tamrel::testing
