// The request router: where the answer of every relayed request comes from. The request becomes a
// route under the API prefix, and rules tried in a fixed order pick the first road that takes it:
// an account route (a local answer, the account session, or account-auth), the metadata
// subscription, an empty conversation's encryption, the account's capability, the merged
// catalogue, the standard route, a private saved view, a shared-project binding, and the private
// RPC for everything else. The order is the logic: an earlier rule wins.
//
// Every await lets other requests run on the transport and change its tables and the routing
// state, so the state is loaded again after each step that can change it instead of being kept.

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/client/built_in.hpp"
#include "core/client/direct_workspace_transport.hpp"
#include "core/client/encryption_error.hpp"
#include "core/private/private_view_address.hpp"
#include "core/routing/json_fields.hpp"
#include "core/routing/metadata_query.hpp"
#include "core/routing/routing_state_store.hpp"
#include "core/routing/standard_route_rules.hpp"
#include "platform/clock/clock.hpp"
#include "platform/errors/error.hpp"
#include "platform/json/json.hpp"
#include "platform/net/url.hpp"

namespace tamrel {

namespace {

using routing_json::objectAt;
using routing_json::parseObject;
using routing_json::stringAt;
using routing_json::valueAt;

// The request headers that travel on, under these spellings; no other header goes anywhere.
constexpr std::array<std::string_view, 5> forwardedHeaders = {"Content-Type", "X-Filename", "Range",
                                                              "Accept", "X-Design-Revision"};

// Only used to read a route's query items: an absolute origin whose parsing cannot change them.
constexpr std::string_view placeholderOrigin = "https://router/";

std::string_view textOf(const Bytes& bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

Bytes bytesOf(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

bool isCatalogueRoute(std::string_view route) {
  return route == "contexts" || route == "projects" || route == "shared-projects";
}

bool isConversationCode(std::string_view text) {
  return text.size() == 6 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
         });
}

// "contexts/<code>/<last>" exactly, with a conversation code.
bool isConversationRoute(std::string_view path, std::string_view last) {
  std::vector<std::string_view> parts = routePieces(path);
  return parts.size() == 3 && parts[0] == "contexts" && isConversationCode(parts[1]) &&
         parts[2] == last;
}

// The routing state's route table, or the empty object.
boost::json::object routesOf(const RoutingState& state) {
  const boost::json::object* routes = objectAt(state, "routes");
  return routes ? *routes : boost::json::object();
}

// The route table of a state read for dispatch: the state itself is kept (it is shared and never
// changed), so the table is read where it lies instead of being copied for every request.
struct DispatchTable {
  std::shared_ptr<const RoutingState> state;
  // Set only when dispatch changed the table it decides with (a copy, not saved as such).
  std::optional<boost::json::object> changed;

  explicit DispatchTable(std::shared_ptr<const RoutingState> read) : state(std::move(read)) {}
  const boost::json::object& routes() const {
    static const boost::json::object none;
    if (changed) return *changed;
    const boost::json::object* stored = objectAt(*state, "routes");
    return stored ? *stored : none;
  }
};

// An answer built here: status 200 for the request's own URL, no header fields, the object's
// compact JSON.
DirectWorkspaceTransport::Reply localAnswer(const URLRequest& request,
                                            const boost::json::value& object) {
  HTTPResponse response;
  if (request.url) response.url = *request.url;
  response.statusCode = 200;
  return {bytesOf(json::write(object)), std::move(response)};
}

// The reply body as a JSON object: the parser's error as it comes, "Invalid workspace response."
// for another JSON value.
boost::json::object replyObject(const Bytes& body) {
  boost::json::value value = json::parse(textOf(body));
  const boost::json::object* object = json::asObject(value);
  if (!object) throw encryptionError("Invalid workspace response.");
  return *object;
}

// The account session must be this account's and this device's, on this service, over the RPC.
void checkAccountSession(const boost::json::object& session, const EncryptedCredentials& keys) {
  std::optional<std::string_view> owner = stringAt(session, "owner");
  bool ownerMatches =
      owner.has_value() == keys.accountID.has_value() && (!owner || *owner == *keys.accountID);
  const boost::json::value* rpc = valueAt(session, "rpc");
  if (!ownerMatches || stringAt(session, "device") != std::string_view(keys.device) ||
      stringAt(session, "origin") != "https://" + std::string(built_in::serviceHost) || !rpc ||
      json::asBool(*rpc) != true)
    throw encryptionError("Account session changed.");
}

// A metadata subscription may only wait for changes since a cursor.
bool isValidSubscription(std::string_view route, std::string_view method, const Bytes& body) {
  if (method != "GET" || !body.empty()) return false;
  std::vector<URLQueryItem> items;
  if (std::optional<URL> url = URL::parse(std::string(placeholderOrigin) + std::string(route)))
    items = url->queryItems().value_or(std::vector<URLQueryItem>());
  for (std::size_t i = 0; i < items.size(); ++i)
    for (std::size_t j = i + 1; j < items.size(); ++j)
      if (items[i].name == items[j].name) return false;
  return isValidMetadataQuery(items);
}

// The "expires" of a routing state: a number, else 0.
double expiryOf(const RoutingState& state) {
  const boost::json::value* expires = valueAt(state, "expires");
  std::optional<double> value = expires ? json::asNumber(*expires) : std::nullopt;
  return value.value_or(0);
}

}  // namespace

boost::asio::awaitable<DirectWorkspaceTransport::Reply> DirectWorkspaceTransport::performData(
    URLRequest request, EncryptedCredentials keys) {
  // A1, A2. The route: the decoded path under the prefix, then the query as written.
  if (!request.url) throw url_error::make(url_error::badURL);
  std::string path = request.url->path();
  if (!path.starts_with(prefix)) throw url_error::make(url_error::badURL);
  std::string route = path.substr(prefix.size());
  if (std::optional<std::string> query = request.url->percentEncodedQuery()) route += "?" + *query;

  // A3.
  Bytes body = request.httpBody.value_or(Bytes());
  std::string method = request.httpMethod.empty() ? "GET" : request.httpMethod;

  // A4. An account-provider action travels in the service's form.
  if (std::optional<std::pair<std::string, Bytes>> rewritten =
          connectionAccountRequest(route, method, body)) {
    route = std::move(rewritten->first);
    body = std::move(rewritten->second);
  }

  // A5.
  HTTPHeaders headers;
  for (std::string_view name : forwardedHeaders)
    if (std::optional<std::string> value = request.value(name)) headers.set(name, *value);

  const std::string pathPart = route.substr(0, route.find('?'));

  // B. Account routes.
  if (route.starts_with("auth/")) {
    const bool accountState = route == "auth/state" && method == "GET";
    if (accountState && keys.enrolled == true && keys.accountID) co_await ensureEnrollment(keys);

    RoutingState state = loadRoutingState(keys);
    std::optional<std::string_view> token = stringAt(state, "token");
    if (!(accountState && token && expiryOf(state) > clock::now() && state.contains("account"))) {
      // B4. Account-auth; a successful answer carries the routing authority.
      Reply reply = co_await accountAuthRequest(route.substr(5), method, body, keys);
      if (reply.second.statusCode >= 200 && reply.second.statusCode <= 299)
        applyAuthority(reply.first, keys);
      co_return reply;
    }

    // B5. The account session, answered here once the service confirmed it.
    std::string bearer(*token);
    Reply session = co_await authorizedRequest("/v1/auth/session", keys, std::move(bearer), "GET",
                                               std::nullopt, HTTPHeaders(), std::nullopt);
    checkWorkspaceStatus(session.second);
    checkAccountSession(replyObject(session.first), keys);
    scheduleRoutingRefresh(keys, false);
    co_return localAnswer(
        request, boost::json::object{{"account", state.at("account")}, {"device", keys.device}});
  }

  // C. Signed-in requests.
  if (keys.enrolled != true || !keys.accountID) throw encryptionError("Finish signing in first.");
  co_await ensureEnrollment(keys);

  // C3. The metadata subscription goes to the service itself.
  if (pathPart == "metadata/changes") {
    if (!isValidSubscription(route, method, body))
      throw encryptionError("Invalid metadata subscription.");
    RoutingState state = loadRoutingState(keys);
    std::optional<std::string_view> token = stringAt(state, "token");
    if (!token) throw encryptionError("Invalid metadata subscription.");
    std::string bearer(*token);
    co_return co_await authorizedRequest(std::string(prefix) + route, keys, std::move(bearer),
                                         "GET", std::nullopt, HTTPHeaders(), 30.0);
  }

  // C4. No route table yet: the account's saved routing authority comes first.
  if (!readRoutingState(keys)->contains("routes")) {
    Reply authority = co_await privateResponse("authority", keys, HTTPHeaders());
    checkWorkspaceStatus(authority.second);
    applyAuthority(authority.first, keys);
    keys = loadConnection();
  }
  // C5. The authority may have bound the record to its account.
  co_await ensureEnrollment(keys);

  // D. Dispatch.
  const std::string key = routingStateKey(keys);
  DispatchTable table(readRoutingState(keys));
  const std::vector<std::string_view> parts = routePieces(pathPart);

  // 1. A standard conversation asked to become end-to-end encrypted may be encrypted while empty.
  if (method == "PATCH" && parts.size() == 3 && parts[0] == "contexts" && parts[2] == "privacy") {
    std::optional<boost::json::object> change = parseObject(body);
    const boost::json::value* revision = change ? valueAt(*change, "revision") : nullptr;
    std::optional<std::int64_t> asked = revision ? json::asInt64(*revision) : std::nullopt;
    if (change && stringAt(*change, "mode") == "e2ee" && asked &&
        allowsStandardRoute("contexts/" + std::string(parts[1]) + "/privacy", "GET", Bytes(), keys,
                            table.routes())) {
      std::optional<Reply> activated =
          co_await activateEmptyEncryption(std::string(parts[1]), *asked, keys);
      if (activated) co_return std::move(*activated);
    }
  }

  // 2. A conversation whose encryption was activated while empty.
  if (parts.size() >= 2 && parts[0] == "contexts") {
    boost::json::object activations = emptyActivations(keys);
    const boost::json::object* entry = objectAt(activations, parts[1]);
    if (entry) {
      const boost::json::value* policy = valueAt(*entry, "policy");
      if (method == "GET" && parts.size() == 3 && parts[2] == "privacy" && policy)
        co_return localAnswer(request, *policy);

      const boost::json::value* complete = valueAt(*entry, "complete");
      const std::string conversation = key + ":" + std::string(parts[1]);
      if (!complete || json::asBool(*complete) != true) {
        completeEmptyActivation(std::string(parts[1]), keys);
        if (std::optional<Task<void>> task = emptyActivationTasks.find(conversation))
          co_await task->value();
      }
      liveScopes.insert(conversation);
      table = DispatchTable(readRoutingState(keys));
    }
  }

  // 3. Whether the account may use the workspace beyond the standard route, asked once.
  if (method == "GET" && isCatalogueRoute(route) && !table.routes().contains("tamrelAllowed")) {
    Reply preferences =
        co_await admittedRequest("models/preferences", "GET", Bytes(), HTTPHeaders(), keys);
    checkWorkspaceStatus(preferences.second);
    boost::json::object answer = replyObject(preferences.first);
    const boost::json::value* allowed = valueAt(answer, "tamrelAllowed");
    if (std::optional<bool> flag = allowed ? json::asBool(*allowed) : std::nullopt) {
      boost::json::object changed = table.routes();
      changed["tamrelAllowed"] = *flag;
      table.changed = std::move(changed);
      // Into the table as stored now, so whatever was saved meanwhile survives.
      RoutingState state = loadRoutingState(keys);
      boost::json::object stored = routesOf(state);
      stored["tamrelAllowed"] = *flag;
      state["routes"] = std::move(stored);
      saveRoutingState(state, keys);
    }
  }

  // 4. The three lists, merged with the private catalogue.
  if (method == "GET" && isCatalogueRoute(route)) {
    scheduleRoutingRefresh(keys, false);
    co_return co_await mergedCatalogue(route, keys, table.routes());
  }

  RoutedRequest routed{std::move(request), route, method, body, keys};

  // 5. The standard route.
  if (allowsStandardRoute(route, method, body, keys, table.routes())) {
    Reply reply = co_await admittedRequest(route, method, body, headers, keys);
    co_return co_await followStandardReply(std::move(routed), std::move(reply));
  }

  // 6.
  if (const boost::json::value* allowed = valueAt(table.routes(), "tamrelAllowed");
      allowed && json::asBool(*allowed) == false)
    throw encryptionError("This feature is unavailable for this account.");

  // 7. A private saved view, unless its conversation is live.
  if (method == "GET" && isPrivateViewPath(route)) {
    std::vector<std::string_view> pieces = routePieces(route);
    bool live = pieces.size() >= 2 && liveScopes.contains(key + ":" + std::string(pieces[1]));
    if (!live) co_return co_await privateResponse(route, keys, headers);
  }

  // 8. A shared-project binding is read from the private workspace.
  if (method == "POST" && route == "shared-projects") {
    if (std::optional<boost::json::object> action = parseObject(body)) {
      std::optional<std::string_view> source = stringAt(*action, "source");
      if (stringAt(*action, "action") == "bind" && source)
        co_return co_await privateResponse("binding/" + std::string(*source), keys, HTTPHeaders());
    }
  }

  // 9.
  if (isConversationRoute(pathPart, "codex"))
    throw encryptionError("Codex participants require a confirmed unencrypted conversation.");

  // 10. The private RPC takes everything else.
  bool catalogueChanging = false;
  if (method != "GET") {
    catalogueChanging = method == "DELETE" || route == "shared-projects";
    for (std::string_view tail : {"/privacy", "/settings", "/context", "/clear", "/delete"})
      catalogueChanging = catalogueChanging || route.ends_with(tail);
  }
  Reply reply =
      co_await rpcRequest(std::string(prefix) + route, method, body, headers, keys, 90.0, false);
  co_return co_await followRPCReply(std::move(routed), catalogueChanging, std::move(reply));
}

}  // namespace tamrel
