// What the router does with the replies of the standard route and the private RPC before it
// returns them: a read refused while its conversation's privacy changes waits for the change and
// runs again once the conversation is no longer standard; a privacy change the workspace completed
// is recorded at once, so that the conversation's next requests and the next catalogue listing
// take the new road without waiting for a routing refresh; other catalogue-changing requests
// force a refresh.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/client/direct_workspace_transport.hpp"
#include "core/client/encryption_error.hpp"
#include "core/routing/json_fields.hpp"
#include "core/routing/routing_state_store.hpp"
#include "core/routing/standard_route_rules.hpp"
#include "platform/async/continuation.hpp"
#include "platform/json/json.hpp"

namespace tamrel {

namespace {

using routing_json::objectAt;
using routing_json::stringAt;
using routing_json::valueAt;

// "contexts/<code>/privacy" exactly: a route with a query is not a privacy change.
bool isPrivacyRoute(std::string_view route) {
  std::vector<std::string_view> pieces = routePieces(route);
  if (pieces.size() != 3 || pieces[0] != "contexts" || pieces[2] != "privacy") return false;
  if (pieces[1].size() != 6) return false;
  for (char c : pieces[1])
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

bool isSuccess(int status) {
  return status >= 200 && status <= 299;
}

}  // namespace

void DirectWorkspaceTransport::addPrivacyWaiter(Continuation<void> waiter, const std::string& key) {
  privacyWaiters[key].push_back(std::move(waiter));
}

boost::asio::awaitable<DirectWorkspaceTransport::Reply>
DirectWorkspaceTransport::followStandardReply(RoutedRequest routed, Reply reply) {
  const std::string key = routingStateKey(routed.keys);

  if (routed.method == "GET" && reply.second.statusCode == 403) {
    std::vector<std::string_view> pieces = routePieces(routed.route);
    const std::string conversation =
        key + ":" + (pieces.size() >= 2 ? std::string(pieces[1]) : std::string());

    // Refused while the conversation's privacy changes: wait for the change to end, however long.
    if (privacyPending.contains(conversation)) {
      co_await withContinuation<void>(
          [&](Continuation<void> waiter) { addPrivacyWaiter(std::move(waiter), conversation); });
    }

    ensureConnectionUnchanged(routed.keys);
    RoutingState state = loadRoutingState(routed.keys);
    const boost::json::object* stored = objectAt(state, "routes");
    boost::json::object routes = stored ? *stored : boost::json::object();

    // The conversation went live and left the standard route: ask again by its new road.
    if (pieces.size() >= 2 && pieces[0] == "contexts" && liveScopes.contains(conversation) &&
        !allowsStandardRoute(routed.route, routed.method, routed.body, routed.keys, routes)) {
      co_return co_await performData(std::move(routed.request), std::move(routed.keys));
    }
  }

  if (routed.route == "shared-projects" && routed.method == "POST")
    scheduleRoutingRefresh(routed.keys, true);
  co_return reply;
}

boost::asio::awaitable<DirectWorkspaceTransport::Reply> DirectWorkspaceTransport::followRPCReply(
    RoutedRequest routed, bool catalogueChanging, Reply reply) {
  if (!catalogueChanging || !isSuccess(reply.second.statusCode)) co_return reply;

  if (routed.method == "PATCH" && isPrivacyRoute(routed.route)) {
    recordCompletedPrivacyChange(routed, reply.first);
    co_return reply;
  }

  // The change may have moved routes: refresh now, and answer whatever the refresh does.
  auto refresh = refreshRoutingAuthority(routed.keys, true);
  try {
    co_await std::move(refresh);
  } catch (...) {
  }
  co_return reply;
}

void DirectWorkspaceTransport::recordCompletedPrivacyChange(const RoutedRequest& routed,
                                                            const Bytes& body) {
  boost::json::value parsed =
      json::parse(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  const boost::json::object* policy = json::asObject(parsed);
  if (!policy) throw encryptionError("Invalid workspace response.");
  std::optional<std::string_view> mode = stringAt(*policy, "mode");
  const boost::json::value* revision = valueAt(*policy, "revision");
  if (!(mode == "standard" || mode == "e2ee") || !revision || !json::asInt64(*revision))
    throw encryptionError("Invalid completed privacy policy.");

  const std::string conversation(routePieces(routed.route)[1]);
  const std::string key = routingStateKey(routed.keys);

  // In memory first: these hold even when the keychain fails below.
  privacyEpoch[key] += 1;
  livePrivacy.insert(key);
  liveScopes.insert(key + ":" + conversation);

  // Then the routing state, loaded, changed and saved without a suspension in between.
  RoutingState state = loadRoutingState(routed.keys);
  const boost::json::object* storedRoutes = objectAt(state, "routes");
  boost::json::object routes = storedRoutes ? *storedRoutes : boost::json::object();
  boost::json::object contexts;
  if (const boost::json::value* stored = valueAt(routes, "contexts");
      stored && json::asStringObject(*stored))
    contexts = stored->as_object();

  if (*mode == "standard") {
    // Back to standard: the conversation's empty activation is over.
    boost::json::object activations;
    if (const boost::json::object* stored = objectAt(state, "emptyActivations")) {
      bool allObjects = true;
      for (const auto& entry : *stored) allObjects = allObjects && entry.value().is_object();
      if (allObjects) activations = *stored;
    }
    activations.erase(conversation);
    state["emptyActivations"] = std::move(activations);
  }

  contexts[conversation] = *mode;
  routes["contexts"] = std::move(contexts);
  state["routes"] = std::move(routes);
  saveRoutingState(state, routed.keys);

  catalogueAttempt.erase(key + ":contexts");
  catalogueNeedsLive.insert(key + ":contexts");
}

}  // namespace tamrel
