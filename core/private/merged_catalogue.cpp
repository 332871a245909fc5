// The three list answers ("contexts", "projects", "shared-projects"): the standard half fetched
// over the standard route, joined with the private half that the catalogue refresh keeps.
//
// The standard route never carries an end-to-end encrypted item, and the service's standard
// listing is trusted only where the route table agrees: an item is taken from the standard half
// only when the table calls it "standard", and from the stored private half only when it calls it
// "e2ee". Five headers tell the reader how complete the private half is:
//
//   X-Tamrel-Private-Catalogue              "complete" or "partial"
//   X-Tamrel-Private-Catalogue-IDs          the list's private identifiers, sorted, ","-joined
//   X-Tamrel-Private-Catalogue-Pending      "true" while a background refresh runs
//   X-Tamrel-Private-Catalogue-Revision     background refreshes that succeeded in this process
//   X-Tamrel-Private-Catalogue-Unavailable  "true" after a failed refresh
//
// Every suspension (the standard request, a direct refresh, the short wait for a running one)
// lets other work of the actor run, so the routing state and the tables are read again after
// each; the privacy epoch guards the standard half against a privacy change made meanwhile.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "core/client/direct_workspace_transport.hpp"
#include "core/client/encryption_error.hpp"
#include "core/private/private_views.hpp"
#include "core/routing/routing_state_store.hpp"
#include "core/routing/standard_route_rules.hpp"
#include "platform/async/sleep.hpp"
#include "platform/clock/clock.hpp"
#include "platform/json/json.hpp"

namespace tamrel {

namespace {

// At most this many route proofs are verified per answer; a longer array is ignored whole.
constexpr std::size_t maximumRouteProofs = 1000;
// How long a list answer waits, once, for a running background refresh.
constexpr double refreshGrace = 0.08;

const boost::json::value* findMember(const boost::json::object& object, std::string_view key) {
  auto found = object.find(key);
  return found == object.end() ? nullptr : &found->value();
}

std::optional<std::string_view> findStringMember(const boost::json::object& object,
                                                 std::string_view key) {
  const boost::json::value* value = findMember(object, key);
  return value ? json::asString(*value) : std::nullopt;
}

const boost::json::object* objectMember(const boost::json::object& object, std::string_view key) {
  const boost::json::value* value = findMember(object, key);
  return value ? json::asObject(*value) : nullptr;
}

const boost::json::array* arrayMember(const boost::json::object& object, std::string_view key) {
  const boost::json::value* value = findMember(object, key);
  return value ? json::asArray(*value) : nullptr;
}

// The array of objects a value holds, or nothing when it has another shape.
const boost::json::array* asObjectArray(const boost::json::value* value) {
  if (!value || !value->is_array()) return nullptr;
  for (const auto& item : value->get_array())
    if (!item.is_object()) return nullptr;
  return &value->get_array();
}

bool isTrue(const boost::json::object& object, std::string_view key) {
  const boost::json::value* value = findMember(object, key);
  return value && json::asBool(*value) == true;
}

// Only an explicit false keeps the workspace off the standard route.
bool standardRouteBarred(const boost::json::object& routes) {
  const boost::json::value* value = findMember(routes, "tamrelAllowed");
  return value && json::asBool(*value) == false;
}

bool isCatalogueCode(std::string_view code) {
  return code.size() == 6 &&
         code.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789") == code.npos;
}

// Every identifier that the route table's map `name` sets to "e2ee".
void addPrivateIDs(const boost::json::object& routes, std::string_view name,
                   std::vector<std::string>& ids) {
  const boost::json::object* map = objectMember(routes, name);
  if (!map) return;
  for (const auto& entry : *map)
    if (json::asString(entry.value()) == "e2ee") ids.emplace_back(entry.key());
}

// Route proofs of a project listing: each shared project that a proof signed by the authority
// declares standard is recorded so, unless the table already holds it private.
void recordRouteProofs(const boost::json::array& proofs, std::string_view authority,
                       const boost::json::object& routes, const EncryptedCredentials& keys) {
  RoutingState state = loadRoutingState(keys);
  const boost::json::object* storedRoutes = objectMember(state, "routes");
  boost::json::object table = storedRoutes ? *storedRoutes : routes;
  const boost::json::object* storedShared = objectMember(table, "shared");
  boost::json::object shared = storedShared ? *storedShared : boost::json::object();
  const boost::json::object* storedDiscoveries = objectMember(state, "standardDiscoveries");
  boost::json::object discoveries = storedDiscoveries ? *storedDiscoveries : boost::json::object();

  for (const auto& proof : proofs) {
    std::string id;
    try {
      id = DirectWorkspaceTransport::verifiedProjectRoute(proof.get_object(), authority);
    } catch (const Error&) {
      continue;  // a proof that does not verify vouches for nothing
    }
    if (findStringMember(shared, id) == "e2ee") continue;
    shared[id] = "standard";
    discoveries[id] = proof;
  }
  table["shared"] = std::move(shared);
  state["routes"] = std::move(table);
  state["standardDiscoveries"] = std::move(discoveries);
  saveRoutingState(state, keys);
}

// The list item standing in for a conversation whose encryption is still being activated. Its
// "updated" and "privacy" must decode as a conversation's, or the whole list would fail to: a
// "created" that is not a number reads as 0, and a policy without a "mode" as plain "e2ee".
boost::json::object placeholder(std::string_view code, const boost::json::object& entry) {
  const boost::json::value* created = findMember(entry, "created");
  boost::json::value updated = 0;
  if (created && json::asNumber(*created)) updated = *created;
  const boost::json::object* policy = objectMember(entry, "policy");
  boost::json::object privacy =
      policy && findStringMember(*policy, "mode") ? *policy : boost::json::object{{"mode", "e2ee"}};
  return boost::json::object{{"id", code},         {"title", "New conversation"},
                             {"updated", updated}, {"mode", "chat"},
                             {"archived", false},  {"origin", "user"},
                             {"privacy", privacy}};
}

}  // namespace

std::vector<std::string> DirectWorkspaceTransport::privateCatalogueIDs(
    std::string_view scope, const boost::json::object& routes) {
  std::vector<std::string> ids;
  if (scope == "contexts") {
    addPrivateIDs(routes, "contexts", ids);
  } else if (scope == "shared-projects") {
    addPrivateIDs(routes, "shared", ids);
  } else {
    addPrivateIDs(routes, "projects", ids);
    // A project inside a private shared project is private whatever its own entry says.
    const boost::json::object* projects = objectMember(routes, "projects");
    const boost::json::object* parents = objectMember(routes, "projectParents");
    const boost::json::object* shared = objectMember(routes, "shared");
    if (projects && parents && shared) {
      for (const auto& project : *projects) {
        std::optional<std::string_view> parent = findStringMember(*parents, project.key());
        if (parent && findStringMember(*shared, *parent) == "e2ee") ids.emplace_back(project.key());
      }
    }
    addPrivateIDs(routes, "shared", ids);
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

boost::json::array DirectWorkspaceTransport::currentPrivateInvitations(
    const boost::json::array& invitations, double now) {
  boost::json::array current;
  for (const auto& invitation : invitations) {
    const boost::json::object* object = invitation.if_object();
    if (!object || findStringMember(*object, "privacyMode") != "e2ee") continue;
    const boost::json::value* expires = findMember(*object, "expires");
    double until = expires ? json::asNumber(*expires).value_or(0) : 0;
    if (until > now) current.push_back(invitation);
  }
  return current;
}

boost::json::array DirectWorkspaceTransport::standardInvitations(
    const boost::json::array& invitations, const std::unordered_set<std::string>& excluding) {
  boost::json::array kept;
  for (const auto& invitation : invitations) {
    const boost::json::object* object = invitation.if_object();
    if (!object || findStringMember(*object, "privacyMode") != "standard") continue;
    std::string id(findStringMember(*object, "id").value_or(""));
    if (!excluding.contains(id)) kept.push_back(invitation);
  }
  return kept;
}

boost::asio::awaitable<DirectWorkspaceTransport::Reply> DirectWorkspaceTransport::mergedCatalogue(
    std::string route, EncryptedCredentials keys, boost::json::object routes) {
  if (route != "contexts" && route != "projects" && route != "shared-projects")
    throw url_error::make(url_error::badURL);
  const bool conversations = route == "contexts";

  // 1.
  std::string stateKey = routingStateKey(keys);
  std::string catalogueKey = stateKey + ":" + route;
  auto epochOf = [this](const std::string& key) {
    auto found = privacyEpoch.find(key);
    return found == privacyEpoch.end() ? std::int64_t{0} : found->second;
  };
  const std::int64_t epoch = epochOf(stateKey);

  // 2-3. The standard half.
  auto fetch = admittedRequest(route + "?scope=standard", "GET", Bytes(), HTTPHeaders(), keys);
  Reply standard = co_await std::move(fetch);
  checkWorkspaceStatus(standard.second);
  boost::json::value answer = json::parse(std::string_view(
      reinterpret_cast<const char*>(standard.first.data()), standard.first.size()));
  const boost::json::array* listed = nullptr;
  if (conversations) {
    listed = asObjectArray(&answer);
  } else if (const boost::json::object* object = answer.if_object()) {
    listed = asObjectArray(findMember(*object, "projects"));
  }
  if (!listed) throw encryptionError("Invalid workspace catalogue response.");
  const boost::json::array items = *listed;

  // 4. Route proofs of shared projects that the listing vouches standard.
  if (!conversations) {
    const boost::json::array* proofs =
        asObjectArray(findMember(answer.get_object(), "routeProofs"));
    std::optional<std::string_view> authority = findStringMember(routes, "proofAuthority");
    if (proofs && proofs->size() <= maximumRouteProofs && authority)
      recordRouteProofs(*proofs, *authority, routes, keys);
  }

  // 5. A privacy change while the standard half was on its way makes it untrustworthy.
  if (epochOf(stateKey) != epoch) throw CancellationError();

  // 6. Conversations the service reports as activated while empty, not yet recorded here.
  if (conversations) {
    RoutingState state = loadRoutingState(keys);
    boost::json::object table = emptyActivationTable(state);
    for (const auto& item : items) {
      const boost::json::object& object = item.get_object();
      std::optional<std::string_view> code = findStringMember(object, "id");
      const boost::json::object* privacy = objectMember(object, "privacy");
      if (!code || !isCatalogueCode(*code) || !privacy) continue;
      const boost::json::value* revisionValue = findMember(*privacy, "revision");
      std::optional<std::int64_t> revision =
          revisionValue ? json::asInt64(*revisionValue) : std::nullopt;
      if (!revision || *revision < 2) continue;
      std::int64_t requested = *revision - 1;
      if (!activationPending(*privacy, requested) || !isTrue(*privacy, "activationPending"))
        continue;
      if (const boost::json::object* entry = objectMember(table, *code)) {
        const boost::json::value* known = findMember(*entry, "revision");
        if ((known ? json::asInt64(*known).value_or(0) : 0) >= requested) continue;
      }
      table[*code] = boost::json::object{
          {"revision", requested}, {"policy", *privacy}, {"created", clock::now()}};
    }
    state["emptyActivations"] = table;
    saveRoutingState(state, keys);
    for (const auto& entry : table)
      if (!isTrue(entry.value().get_object(), "complete"))
        completeEmptyActivation(std::string(entry.key()), keys);
  }

  // 7-8.
  boost::json::object activations = emptyActivations(keys);
  const bool activationsComplete =
      std::all_of(activations.begin(), activations.end(),
                  [](const auto& entry) { return isTrue(entry.value().get_object(), "complete"); });
  ensureConnectionUnchanged(keys);

  // 9. Refresh the private half: awaited when a privacy change made the stored one stale,
  // otherwise in the background (which may decline).
  if (!standardRouteBarred(routes)) {
    if (activationsComplete && catalogueNeedsLive.contains(catalogueKey)) {
      bool refreshed = false;
      auto refresh = refreshPrivateCatalogue(route, keys);
      try {
        co_await std::move(refresh);
        refreshed = true;
      } catch (...) {
        // The answer is built from what is stored, marked unavailable.
      }
      if (refreshed) {
        catalogueNeedsLive.erase(catalogueKey);
        catalogueUnavailable.erase(catalogueKey);
        catalogueComplete.insert(catalogueKey);
      } else {
        catalogueUnavailable.insert(catalogueKey);
      }
    } else {
      startCatalogueRefresh(route, keys);
    }
  }

  // 10. One short wait for a running refresh, whatever it has done by then.
  if (catalogueTasks.contains(catalogueKey)) co_await tamrel::sleep(refreshGrace);

  // 11.
  RoutingState state = loadRoutingState(keys);
  const boost::json::object* storedRoutes = objectMember(state, "routes");
  const boost::json::object table = storedRoutes ? *storedRoutes : routes;
  ensureStandardSigner(table, keys);
  const bool barred = standardRouteBarred(table);

  // 12. Standard items, then the stored private ones.
  boost::json::array merged = standardCatalogueItems(items, route, table);
  if (!barred) {
    if (const boost::json::array* stored = asObjectArray(findMember(state, "catalogue:" + route))) {
      for (auto& item : privateCatalogueItems(*stored, route, table)) merged.push_back(item);
    }
  }

  // 13. Placeholders for conversations whose activation is recorded but not complete.
  if (conversations) {
    for (const auto& entry : emptyActivationTable(state)) {
      const boost::json::object& recorded = entry.value().get_object();
      if (!isTrue(recorded, "complete") && !containsID(entry.key(), merged))
        merged.push_back(placeholder(entry.key(), recorded));
    }
  }

  // 14. The body.
  const double now = clock::now();
  boost::json::value body;
  if (conversations) {
    body = std::move(merged);
  } else if (route == "projects") {
    body = boost::json::object{{"projects", std::move(merged)}};
  } else {
    const boost::json::object& listing = answer.get_object();
    boost::json::object shared{{"projects", std::move(merged)}};
    if (const boost::json::value* profile = findMember(listing, "profile"))
      shared["profile"] = *profile;
    const boost::json::array* friends = asObjectArray(findMember(listing, "friends"));
    shared["friends"] = friends ? *friends : boost::json::array();
    const boost::json::object* invitations = objectMember(state, "privateInvitations");
    for (std::string_view kind : {"incoming", "outgoing"}) {
      const boost::json::array* stored =
          !barred && invitations ? arrayMember(*invitations, kind) : nullptr;
      boost::json::array current =
          stored ? currentPrivateInvitations(*stored, now) : boost::json::array();
      std::unordered_set<std::string> privateIDs;
      for (const auto& invitation : current)
        if (auto id = findStringMember(invitation.get_object(), "id")) privateIDs.emplace(*id);
      const boost::json::array* offered = arrayMember(listing, kind);
      boost::json::array list =
          offered ? standardInvitations(*offered, privateIDs) : boost::json::array();
      for (auto& invitation : current) list.push_back(invitation);
      shared[kind] = std::move(list);
    }
    body = std::move(shared);
  }

  // 15. The answer, with the standard answer's status, URL and headers.
  std::string ids;
  if (!barred) {
    for (const std::string& id : privateCatalogueIDs(route, table)) {
      if (!ids.empty()) ids += ',';
      ids += id;
    }
  }
  auto revision = catalogueRevision.find(catalogueKey);
  HTTPResponse response;
  response.url = standard.second.url;
  response.statusCode = standard.second.statusCode;
  response.allHeaderFields = standard.second.allHeaderFields;
  response.allHeaderFields.set(
      "X-Tamrel-Private-Catalogue",
      barred || catalogueComplete.contains(catalogueKey) ? "complete" : "partial");
  response.allHeaderFields.set("X-Tamrel-Private-Catalogue-IDs", ids);
  response.allHeaderFields.set("X-Tamrel-Private-Catalogue-Pending",
                               catalogueTasks.contains(catalogueKey) ? "true" : "false");
  response.allHeaderFields.set(
      "X-Tamrel-Private-Catalogue-Revision",
      std::to_string(revision == catalogueRevision.end() ? 0 : revision->second));
  response.allHeaderFields.set("X-Tamrel-Private-Catalogue-Unavailable",
                               catalogueUnavailable.contains(catalogueKey) ? "true" : "false");
  std::string text = json::write(body);
  co_return Reply(Bytes(text.begin(), text.end()), std::move(response));
}

}  // namespace tamrel
