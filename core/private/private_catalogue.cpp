// The private half of the three list routes ("contexts", "projects", "shared-projects"): the
// end-to-end encrypted items that the standard route never carries, fetched from the workspace
// and kept in the routing state under "catalogue:" + list, with per-list status tables and the
// in-process notice "tamrel.privateCatalogueStatus" whenever a list's status changes.

#include <algorithm>
#include <exception>
#include <string>
#include <unordered_map>

#include <boost/json/value.hpp>

#include "core/client/direct_workspace_transport.hpp"
#include "core/client/encryption_error.hpp"
#include "core/routing/routing_state_store.hpp"
#include "platform/async/background_work.hpp"
#include "platform/async/task.hpp"
#include "platform/clock/clock.hpp"
#include "platform/json/json.hpp"
#include "platform/notifications/notification_center.hpp"

namespace tamrel {

namespace {

constexpr std::string_view statusNotification = "tamrel.privateCatalogueStatus";
// A background refresh of a list starts at most once in this many seconds.
constexpr double catalogueThrottle = 15;

const boost::json::value* memberOf(const boost::json::object& object, std::string_view key) {
  auto found = object.find(key);
  return found == object.end() ? nullptr : &found->value();
}

std::optional<std::string_view> stringMemberOf(const boost::json::object& object,
                                               std::string_view key) {
  const boost::json::value* value = memberOf(object, key);
  return value ? json::asString(*value) : std::nullopt;
}

// The route table's map `name` when it is an object of strings; else nothing.
const boost::json::object* stringMap(const boost::json::object& routes, std::string_view name) {
  const boost::json::value* value = memberOf(routes, name);
  if (!value || !value->is_object()) return nullptr;
  for (const auto& entry : value->get_object())
    if (!entry.value().is_string()) return nullptr;
  return &value->get_object();
}

std::optional<std::string> lookup(const boost::json::object* map, std::string_view id) {
  if (!map) return std::nullopt;
  auto found = map->find(id);
  if (found == map->end()) return std::nullopt;
  return std::string(found->value().get_string());
}

// The array of objects a listing holds, or nothing when it has another shape.
const boost::json::array* objectArrayOf(const boost::json::value* value) {
  if (!value || !value->is_array()) return nullptr;
  for (const auto& item : value->get_array())
    if (!item.is_object()) return nullptr;
  return &value->get_array();
}

bool isInvitationID(std::string_view id) {
  return id.size() == 64 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The private invitations of one array of a "shared-projects" listing.
boost::json::array privateInvitations(const boost::json::object& listing, std::string_view name) {
  boost::json::array kept;
  const boost::json::array* invitations = objectArrayOf(memberOf(listing, name));
  if (!invitations) return kept;
  for (const auto& invitation : *invitations) {
    const boost::json::object& object = invitation.get_object();
    std::optional<std::string_view> id = stringMemberOf(object, "id");
    if (stringMemberOf(object, "privacyMode") == "e2ee" && id && isInvitationID(*id))
      kept.push_back(invitation);
  }
  return kept;
}

std::int64_t epochOf(const std::unordered_map<std::string, std::int64_t>& epochs,
                     const std::string& key) {
  auto found = epochs.find(key);
  return found == epochs.end() ? 0 : found->second;
}

// The route table's maps that list items are looked up in, each checked once (a list holds
// thousands of items, a map thousands of entries).
struct RouteMaps {
  explicit RouteMaps(const boost::json::object& routes)
      : contexts(stringMap(routes, "contexts")),
        shared(stringMap(routes, "shared")),
        projects(stringMap(routes, "projects")),
        parents(stringMap(routes, "projectParents")) {}
  const boost::json::object* contexts;
  const boost::json::object* shared;
  const boost::json::object* projects;
  const boost::json::object* parents;
};

// The privacy mode the route table gives a list item, or nothing.
std::optional<std::string> itemMode(const boost::json::object& item, std::string_view scope,
                                    const RouteMaps& maps) {
  std::optional<std::string_view> id = stringMemberOf(item, "id");
  if (!id) return std::nullopt;
  if (scope == "contexts") return lookup(maps.contexts, *id);
  if (scope == "shared-projects") return lookup(maps.shared, *id);

  std::optional<std::string_view> collaboration = stringMemberOf(item, "collaborationId");
  if (!collaboration) {
    if (maps.parents && maps.parents->contains(*id)) return std::nullopt;
    return lookup(maps.projects, *id);
  }
  if (*collaboration == *id) return lookup(maps.shared, *id);
  if (lookup(maps.parents, *id) != std::optional<std::string>(std::string(*collaboration)))
    return std::nullopt;
  bool standard =
      lookup(maps.shared, *collaboration) == "standard" && lookup(maps.projects, *id) == "standard";
  return std::string(standard ? "standard" : "e2ee");
}

// The items whose own "privacy" "mode" and whose mode by the route table are both `mode`.
boost::json::array itemsOfMode(const boost::json::array& items, std::string_view scope,
                               const boost::json::object& routes, std::string_view mode) {
  RouteMaps maps(routes);
  boost::json::array kept;
  for (const auto& item : items) {
    const boost::json::object* object = item.if_object();
    if (!object) continue;
    const boost::json::value* privacy = memberOf(*object, "privacy");
    if (!privacy || !privacy->is_object()) continue;
    if (stringMemberOf(privacy->get_object(), "mode") != mode) continue;
    if (itemMode(*object, scope, maps) == mode) kept.push_back(item);
  }
  return kept;
}

}  // namespace

std::optional<std::string> DirectWorkspaceTransport::catalogueItemMode(
    const boost::json::object& item, std::string_view scope, const boost::json::object& routes) {
  return itemMode(item, scope, RouteMaps(routes));
}

boost::json::array DirectWorkspaceTransport::privateCatalogueItems(
    const boost::json::array& items, std::string_view scope, const boost::json::object& routes) {
  return itemsOfMode(items, scope, routes, "e2ee");
}

boost::json::array DirectWorkspaceTransport::standardCatalogueItems(
    const boost::json::array& items, std::string_view scope, const boost::json::object& routes) {
  return itemsOfMode(items, scope, routes, "standard");
}

void DirectWorkspaceTransport::startCatalogueRefresh(std::string scope, EncryptedCredentials keys) {
  std::string key = routingStateKey(keys) + ":" + scope;
  double now = clock::now();
  if (catalogueTasks.contains(key)) return;
  auto last = catalogueAttempt.find(key);
  if (now - (last == catalogueAttempt.end() ? 0 : last->second) < catalogueThrottle) return;
  catalogueAttempt[key] = now;
  catalogueComplete.erase(key);
  postCatalogueStatus(scope, keys, true, false);

  // Stored before this returns, so a second start in the same turn finds it.
  auto run = [this, scope, keys, key]() -> boost::asio::awaitable<void> {
    bool succeeded = false;
    auto refresh = refreshPrivateCatalogue(scope, keys);
    try {
      co_await std::move(refresh);
      ensureConnectionUnchanged(keys);
      succeeded = true;
    } catch (...) {
      // Reported below through the status tables; the error itself goes nowhere.
    }
    if (succeeded) {
      catalogueComplete.insert(key);
      catalogueUnavailable.erase(key);
      catalogueRevision[key] += 1;
      postCatalogueStatus(scope, keys, false, true);
      co_return;
    }
    try {
      ensureConnectionUnchanged(keys);
    } catch (...) {
      co_return;  // the connection was replaced: nothing to mark for it
    }
    catalogueUnavailable.insert(key);
    postCatalogueStatus(scope, keys, false, false);
  };
  catalogueTasks.start(key, background("private catalogue refresh of " + scope, std::move(run)));
}

boost::asio::awaitable<void> DirectWorkspaceTransport::refreshPrivateCatalogue(
    std::string scope, EncryptedCredentials keys) {
  // 1-2. The routing authority first, unless privacy routing is live already.
  std::string stateKey = routingStateKey(keys);
  std::int64_t epoch = epochOf(privacyEpoch, stateKey);
  if (!livePrivacy.contains(stateKey)) co_await refreshRoutingAuthority(keys, false);

  // 3-5. The full listing: live over the private RPC, else from the list's saved view.
  Reply reply;
  if (livePrivacy.contains(stateKey)) {
    reply = co_await rpcRequest(std::string(prefix) + scope, "GET", std::nullopt, HTTPHeaders(),
                                keys, 90, false);
  } else {
    reply = co_await privateResponse(scope, keys, HTTPHeaders());
  }
  checkWorkspaceStatus(reply.second);
  if (epochOf(privacyEpoch, stateKey) != epoch)
    throw encryptionError("Privacy routing changed during catalogue refresh.");

  // 6. Its shape.
  boost::json::value listing = json::parse(
      std::string_view(reinterpret_cast<const char*>(reply.first.data()), reply.first.size()));
  const boost::json::array* items = nullptr;
  if (scope == "contexts") {
    items = objectArrayOf(&listing);
  } else if (const boost::json::object* object = listing.if_object()) {
    items = objectArrayOf(memberOf(*object, "projects"));
  }
  if (!items) throw encryptionError("Invalid private workspace response.");

  // 7-10. Filter by the route table of this moment and store.
  RoutingState state = loadRoutingState(keys);
  const boost::json::value* routesValue = memberOf(state, "routes");
  boost::json::object routes =
      routesValue && routesValue->is_object() ? routesValue->get_object() : boost::json::object();
  state["catalogue:" + scope] = privateCatalogueItems(*items, scope, routes);
  if (scope == "shared-projects") {
    const boost::json::object& object = listing.get_object();
    state["privateInvitations"] =
        boost::json::object{{"incoming", privateInvitations(object, "incoming")},
                            {"outgoing", privateInvitations(object, "outgoing")}};
  }
  saveRoutingState(state, keys);
}

void DirectWorkspaceTransport::postCatalogueStatus(std::string_view scope,
                                                   const EncryptedCredentials& keys, bool pending,
                                                   bool changed) {
  try {
    ensureConnectionUnchanged(keys);
  } catch (...) {
    return;  // a notice about a replaced connection would mislead its readers
  }
  std::string key = routingStateKey(keys) + ":" + std::string(scope);
  auto revision = catalogueRevision.find(key);
  NotificationCenter::defaultCenter().post(
      statusNotification,
      boost::json::object{{"path", scope},
                          {"unavailable", catalogueUnavailable.contains(key)},
                          {"pending", pending},
                          {"changed", changed},
                          {"revision", revision == catalogueRevision.end() ? 0 : revision->second},
                          {"owner", keys.accountID.value_or("")},
                          {"device", keys.device}});
}

}  // namespace tamrel
