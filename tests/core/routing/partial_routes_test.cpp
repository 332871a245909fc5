// Route tables that the router's own writers leave partial, and the routing refresh after them.
// The router writes "routes" back as the empty object plus its one change when the table is gone
// by the time it saves (another process replaced the routing state while the request was out):
// the account's "tamrelAllowed" after the capability probe, and a conversation's mode after a
// completed privacy change. A refresh must rebuild such a table, keeping what it recorded.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/client/direct_workspace_transport.hpp"
#include "core/routing/routing_state_store.hpp"
#include "platform/clock/clock.hpp"
#include "platform/json/json.hpp"
#include "tests/core/client/direct_fixture.hpp"
#include "tests/core/routing/transport_probe.hpp"

namespace tamrel::testing::partial_routes {
namespace {

namespace bj = boost::json;

const std::string standardCode = "ABC123";
const std::string privateCode = "PRV456";

class PartialRoutesTest : public DirectCase {
 protected:
  void SetUp() override {
    DirectCase::SetUp();
    device.record.enrolled = true;
    storeConnection(device.record);
    enroll();
    RoutingState routing = loadRoutingState(device.record);
    routing["routes"] = table({{standardCode, "standard"}, {privateCode, "standard"}});
    saveRoutingState(routing, device.record);
    // The service's table of the account, which every refresh merges in.
    bj::object fresh = table({{standardCode, "standard"}, {privateCode, "standard"}});
    fresh["tamrelAllowed"] = true;
    service->routingAuthority().accountRoutes = fresh;
    // A refresh has just run: the one a catalogue request schedules waits its 30 seconds, so
    // the table stays as the writer left it until the test refreshes.
    DirectWorkspaceTransportProbe::refreshAt(*transport)[routingStateKey(device.record)] =
        clock::now();
  }

  bj::object table(bj::object contexts) {
    return bj::object{{"version", 1},
                      {"owner", *device.record.accountID},
                      {"device", device.record.device},
                      {"contexts", std::move(contexts)},
                      {"shared", bj::object()},
                      {"projects", bj::object()},
                      {"projectParents", bj::object()}};
  }

  // What another process does meanwhile: it leaves a routing state without a route table.
  void dropRouteTable() {
    RoutingState routing = loadRoutingState(device.record);
    routing.erase("routes");
    saveRoutingState(routing, device.record);
  }

  std::string send(std::string method, std::string route, std::string body = "") {
    URLRequest request(*URL::parse(std::string(built_in::workspaceBaseURL) + "/" + route));
    request.httpMethod = std::move(method);
    if (!body.empty()) request.httpBody = bytesOf(body);
    return failureOf(transport->data(std::move(request), device.record));
  }

  bj::object routes() { return loadRoutingState(device.record).at("routes").as_object(); }
};

TEST_F(PartialRoutesTest, ARefreshRebuildsWhatTheRoutersWritersLeftPartial) {
  struct Case {
    const char* name;
    bj::object start;  // the conversations' modes before the request
    std::string method, route, body, outcome;
    bj::object partial;   // as the writer left it
    bj::object contexts;  // after the refresh
  };
  const std::vector<Case> cases = {
      {"the account's capability",
       bj::object{{standardCode, "standard"}, {privateCode, "standard"}}, "GET", "contexts", "",
       // The list itself then needs a table that admits it.
       encryption("This request needs encrypted transport."), bj::object{{"tamrelAllowed", false}},
       bj::object{{standardCode, "standard"}, {privateCode, "standard"}}},
      {"a completed privacy change", bj::object{{standardCode, "standard"}, {privateCode, "e2ee"}},
       "PATCH", "contexts/" + privateCode + "/privacy", R"({"mode":"e2ee","revision":3})",
       "no error", bj::object{{"contexts", bj::object{{privateCode, "e2ee"}}}},
       // The recorded "e2ee" stays against the service's "standard".
       bj::object{{standardCode, "standard"}, {privateCode, "e2ee"}}},
  };
  // The route table goes while the request is out: the capability probe on the standard route
  // answers false, the privacy change completes on the private RPC.
  service->standardRoutes().answer = [this](const ServerRequest& request) {
    std::optional<ServerResponse> answer;
    if (request.path == "/api/mobile/v1/models/preferences") {
      dropRouteTable();
      answer = ServerResponse::text(200, R"({"tamrelAllowed":false})");
    }
    return answer;
  };
  service->setRuntime([this](RuntimeRequest request) -> boost::asio::awaitable<RuntimeResponse> {
    if (request.path != "/api/mobile/v1/contexts/" + privateCode + "/privacy")
      co_return RuntimeResponse{404, {}, "{}"};
    dropRouteTable();
    co_return RuntimeResponse{200, {}, R"({"mode":"e2ee","revision":4})"};
  });

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RoutingState routing = loadRoutingState(device.record);
    routing["routes"] = table(c.start);
    saveRoutingState(routing, device.record);
    EXPECT_EQ(send(c.method, c.route, c.body), c.outcome);
    EXPECT_EQ(routes(), c.partial);

    EXPECT_EQ(failureOf(transport->refreshRoutingAuthority(device.record, true)), "no error");
    bj::object rebuilt = routes();
    EXPECT_EQ(rebuilt.at("version"), 1);
    EXPECT_EQ(json::asString(rebuilt.at("owner")), *device.record.accountID);
    EXPECT_EQ(json::asString(rebuilt.at("device")), device.record.device);
    EXPECT_EQ(rebuilt.at("contexts"), c.contexts);
    EXPECT_EQ(rebuilt.at("tamrelAllowed"), true);
    // And the next refresh takes it as it is.
    EXPECT_EQ(failureOf(transport->refreshRoutingAuthority(device.record, true)), "no error");
    EXPECT_EQ(routes().at("contexts"), c.contexts);
  }
}

}  // namespace
}  // namespace tamrel::testing::partial_routes
