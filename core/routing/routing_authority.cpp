// The route table of the account: applying a routing authority from the workspace, merging the
// account-level table of the service into the stored one, and refreshing both, once per
// connection key at a time and at most every 30 seconds unless forced.
//
// A completed privacy change raises privacyEpoch of its connection key; a refresh captures the
// epoch when it starts and refuses (commit) or drops (authority) what it fetched once the epoch
// moved, so a table fetched before the change never overwrites the mode the change recorded.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "core/client/direct_workspace_transport.hpp"
#include "core/client/encrypted_keychain.hpp"
#include "core/client/encryption_error.hpp"
#include "core/model/coding.hpp"
#include "core/routing/json_fields.hpp"
#include "core/routing/routing_state_store.hpp"
#include "core/routing/standard_route_rules.hpp"
#include "platform/async/background_work.hpp"
#include "platform/async/task.hpp"
#include "platform/clock/clock.hpp"
#include "platform/json/json.hpp"

namespace tamrel {

namespace {

using namespace routing_json;

// Largest number of entries in one map of a route table.
constexpr std::size_t maximumRouteEntries = 100'000;
// An unforced refresh is skipped this many seconds after the last successful merge.
constexpr double refreshThrottle = 30;
// The catalogue lists told about a new route table, in order.
constexpr std::string_view catalogueScopes[] = {"contexts", "projects", "shared-projects"};

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

bool isAuthorityConversationCode(std::string_view id) {
  return consistsOf(id, 6, 6, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789");
}
bool isSharedProjectID(std::string_view id) {
  return id.size() == 32 && std::all_of(id.begin(), id.end(), isHex);
}
bool isProjectID(std::string_view id) {
  if (id.starts_with("native-")) id.remove_prefix(7);
  return isSharedProjectID(id);
}
bool isMode(std::string_view mode) {
  return mode == "standard" || mode == "e2ee";
}

// The object's value at `key` when it is a map of strings to strings; nothing when absent or of
// another shape (`present` tells which).
std::optional<boost::json::object> stringMapAt(const boost::json::object& table,
                                               std::string_view key, bool& present) {
  const boost::json::value* value = valueAt(table, key);
  present = value != nullptr;
  if (!value || !value->is_object()) return std::nullopt;
  for (const auto& entry : value->get_object())
    if (!entry.value().is_string()) return std::nullopt;
  return value->get_object();
}

// `map` has at most maximumRouteEntries entries, each key passing `validID` and each value a mode.
bool isRouteMap(const boost::json::object& map, bool (*validID)(std::string_view)) {
  if (map.size() > maximumRouteEntries) return false;
  for (const auto& [id, mode] : map)
    if (!validID(id) || !isMode(mode.get_string())) return false;
  return true;
}

// "version" is the integer 1, "owner" and "device" the given strings.
bool hasHeader(const boost::json::object& table, std::string_view owner, std::string_view device) {
  const boost::json::value* version = valueAt(table, "version");
  return version && json::asInt64(*version) == 1 && stringAt(table, "owner") == owner &&
         stringAt(table, "device") == device;
}

std::string_view modeIn(const boost::json::object& map, std::string_view id) {
  const boost::json::value* mode = valueAt(map, id);
  return mode && mode->is_string() ? std::string_view(mode->get_string()) : std::string_view();
}

// The text form of an account uid: a string as it is, a number as printed (integral numbers as
// plain digits), anything else (absent included) as the empty string.
std::string uidText(const boost::json::value* uid) {
  if (!uid) return {};
  if (uid->is_string()) return std::string(uid->get_string());
  if (uid->is_int64()) return std::to_string(uid->get_int64());
  if (uid->is_uint64()) return std::to_string(uid->get_uint64());
  if (uid->is_double()) {
    double number = uid->get_double();
    if (std::isfinite(number) && number == std::trunc(number) && std::fabs(number) < 1e300) {
      char digits[400];
      auto [end, error] =
          std::to_chars(digits, digits + sizeof digits, number, std::chars_format::fixed, 0);
      if (error == std::errc()) return std::string(digits, end);
    }
    return json::write(*uid);
  }
  return {};
}

// A stored table that never came from an authority: none of "version", "owner" and "device".
// Such a table appears when a privacy change recorded a mode before any authority table was
// stored. Only its "e2ee" marks are kept, under a header for this owner and device, so a merge
// can rebuild the table without ever widening what the change recorded.
std::optional<boost::json::object> rebuiltPartialTable(const boost::json::object& stored,
                                                       std::string_view owner,
                                                       std::string_view device) {
  if (stored.contains("version") || stored.contains("owner") || stored.contains("device"))
    return std::nullopt;
  boost::json::object table{{"version", 1}, {"owner", owner}, {"device", device}};
  struct Map {
    std::string_view name;
    bool (*validID)(std::string_view);
  };
  for (Map map : {Map{"contexts", isAuthorityConversationCode}, Map{"shared", isSharedProjectID},
                  Map{"projects", isProjectID}}) {
    boost::json::object kept;
    if (const boost::json::object* entries = objectAt(stored, map.name)) {
      for (const auto& [id, mode] : *entries)
        if (map.validID(id) && mode.is_string() && mode.get_string() == "e2ee") kept[id] = "e2ee";
    }
    if (kept.size() > maximumRouteEntries) return std::nullopt;
    table[map.name] = std::move(kept);
  }
  if (const boost::json::value* allowed = valueAt(stored, "tamrelAllowed"))
    table["tamrelAllowed"] = *allowed;
  return table;
}

// The creations of the routing state when it is an object of objects of strings; else nothing.
std::vector<std::pair<std::string, boost::json::object>> creationsToReplay(
    const RoutingState& state) {
  std::vector<std::pair<std::string, boost::json::object>> shared, others;
  const boost::json::object* creations = objectAt(state, "creations");
  if (!creations) return {};
  for (const auto& [key, value] : *creations) {
    bool present = false;
    boost::json::object holder{{"c", value}};
    if (!stringMapAt(holder, "c", present)) return {};
    auto& group = value.get_object().contains("kind") &&
                          value.get_object().at("kind").get_string() == "shared"
                      ? shared
                      : others;
    group.emplace_back(std::string(key), value.get_object());
  }
  shared.insert(shared.end(), std::make_move_iterator(others.begin()),
                std::make_move_iterator(others.end()));
  return shared;
}

// Marks the device's own creations "standard" in `table` (entries the table already marks
// otherwise stay as they are).
void replayCreations(boost::json::object& table, const RoutingState& state, std::string_view uid) {
  for (const auto& [key, creation] : creationsToReplay(state)) {
    std::optional<std::string_view> kind = stringAt(creation, "kind");
    std::optional<std::string_view> requestId = stringAt(creation, "requestId");
    if (creation.empty() || !kind || !requestId || (*kind != "contexts" && *kind != "shared"))
      continue;
    if (std::optional<std::string_view> project = stringAt(creation, "project")) {
      const boost::json::object* shared = objectAt(table, "shared");
      if (!shared || modeIn(*shared, *project) != "standard") continue;
    }

    std::string id;
    if (*kind == "contexts") {
      std::string prefix(uid);
      if (std::optional<std::string_view> source = stringAt(creation, "source"))
        prefix = "fork:" + std::string(uid) + ":" + std::string(*source) + ":";
      id = conversationCode(prefix, *requestId);
    } else {
      id = sha256Hex(std::string(uid) + ":" + std::string(*requestId)).substr(0, 32);
    }
    if (id != key) continue;

    const boost::json::object* existing = objectAt(table, *kind);
    boost::json::object map = existing ? *existing : boost::json::object();
    if (!map.contains(key)) {
      map[key] = "standard";
      table[*kind] = std::move(map);
    } else if (modeIn(map, key) != "standard") {
      continue;
    }

    if (stringAt(creation, "design") == "true") {
      const boost::json::object* found = objectAt(table, "projects");
      boost::json::object projects = found ? *found : boost::json::object();
      std::string design = designIdentity(uid, key);
      if (!projects.contains(design)) {
        projects[design] = "standard";
        table["projects"] = std::move(projects);
      }
    }
  }
}

boost::json::object parseAuthorityObject(std::span<const std::uint8_t> body) {
  boost::json::value parsed =
      json::parse(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  boost::json::object* object = parsed.if_object();
  if (!object) throw encryptionError("Invalid workspace response.");
  return std::move(*object);
}

}  // namespace

Error DirectWorkspaceTransport::routingAuthorityError() {
  constexpr std::string_view message = "Invalid routing authority.";
  boost::json::object userInfo;
  userInfo[localizedDescriptionKey] = message;
  return Error("TamrelRouting", 1, std::string(message), std::move(userInfo));
}

boost::json::object DirectWorkspaceTransport::validatedRouteTable(boost::json::object table,
                                                                  std::string_view owner,
                                                                  std::string_view device) {
  if (!hasHeader(table, owner, device)) throw routingAuthorityError();
  struct Map {
    std::string_view name;
    bool (*validID)(std::string_view);
    bool optional;
  };
  for (Map map : {Map{"contexts", isAuthorityConversationCode, false},
                  Map{"shared", isSharedProjectID, false}, Map{"projects", isProjectID, true}}) {
    bool present = false;
    std::optional<boost::json::object> checked = stringMapAt(table, map.name, present);
    if (!present && map.optional) checked = boost::json::object();
    if (!checked || !isRouteMap(*checked, map.validID)) throw routingAuthorityError();
    table[map.name] = std::move(*checked);
  }
  bool present = false;
  std::optional<boost::json::object> parents = stringMapAt(table, "projectParents", present);
  if (!present) parents = boost::json::object();
  if (!parents || parents->size() > maximumRouteEntries) throw routingAuthorityError();
  const boost::json::object& projects = table.at("projects").get_object();
  const boost::json::object& shared = table.at("shared").get_object();
  for (const auto& [child, parent] : *parents)
    if (!projects.contains(child) || !shared.contains(parent.get_string()))
      throw routingAuthorityError();
  table["projectParents"] = std::move(*parents);
  return table;
}

boost::json::object DirectWorkspaceTransport::mergedRouteTables(boost::json::object old,
                                                                boost::json::object fresh,
                                                                std::string_view owner,
                                                                std::string_view device) {
  old = validatedRouteTable(std::move(old), owner, device);
  fresh = validatedRouteTable(std::move(fresh), owner, device);

  const boost::json::value* allowed = valueAt(fresh, "tamrelAllowed");
  if (!allowed || !allowed->is_bool()) throw routingAuthorityError();
  old["tamrelAllowed"] = allowed->get_bool();

  // Widen: fresh "standard" entries where the stored table has no "e2ee" for them.
  for (std::string_view name : {"contexts", "projects", "shared"}) {
    boost::json::object map = old.at(name).get_object();
    for (const auto& [id, mode] : fresh.at(name).get_object())
      if (mode.get_string() == "standard" && modeIn(map, id) != "e2ee") map[id] = "standard";
    old[name] = std::move(map);
  }

  // Parents: a project moved to another parent becomes "e2ee"; a new parent is taken only for a
  // standard project under a standard shared project.
  boost::json::object projects = old.at("projects").get_object();
  boost::json::object parents = old.at("projectParents").get_object();
  const boost::json::object& shared = old.at("shared").get_object();
  for (const auto& [child, parent] : fresh.at("projectParents").get_object()) {
    std::string_view current = modeIn(parents, child);
    if (parents.contains(child) && current != parent.get_string()) {
      projects[child] = "e2ee";
    } else if (modeIn(projects, child) == "standard" &&
               modeIn(shared, parent.get_string()) == "standard") {
      parents[child] = parent;
    }
  }
  // Narrow: every project whose parent is not a standard shared project.
  for (const auto& [child, parent] : parents)
    if (modeIn(shared, parent.get_string()) != "standard") projects[child] = "e2ee";

  old["projects"] = std::move(projects);
  old["projectParents"] = std::move(parents);
  return old;
}

void DirectWorkspaceTransport::applyAuthority(std::span<const std::uint8_t> body,
                                              EncryptedCredentials keys) {
  // 1-2. An object whose "account" names a string uid; anything less changes nothing.
  boost::json::object authority = parseAuthorityObject(body);
  const boost::json::object* account = objectAt(authority, "account");
  if (!account) return;
  std::optional<std::string_view> uidView = stringAt(*account, "uid");
  if (!uidView) return;
  std::string uid(*uidView);

  // 3-5. Bind the connection record to the account.
  ensureConnectionUnchanged(keys);
  if (keys.accountID && *keys.accountID != uid)
    throw encryptionError("The account changed. Sign in again.");
  keys.enrolled = true;
  keys.accountID = uid;
  std::string record = json::write(keys.encode());
  EncryptedKeychain::save(std::span<const std::uint8_t>(
                              reinterpret_cast<const std::uint8_t*>(record.data()), record.size()),
                          keychain_item::connection);

  // 6-7. A state of another account loses what belonged to that account.
  RoutingState state = loadRoutingState(keys);
  const boost::json::object* storedAccount = objectAt(state, "account");
  if (!storedAccount || stringAt(*storedAccount, "uid") != std::string_view(uid)) {
    for (std::string_view key : {"routes", "creations", "standardDiscoveries", "standardSigner"})
      state.erase(key);
  }
  state["account"] = *account;

  // 8-10. The table.
  const boost::json::object* routes = objectAt(authority, "standardRoutes");
  if (!routes) return saveRoutingState(state, keys);
  boost::json::object table = *routes;
  const Error invalid = encryptionError("Invalid routing authority.");
  bool present = false;
  if (!hasHeader(table, uid, keys.device)) throw invalid;
  std::optional<boost::json::object> contexts = stringMapAt(table, "contexts", present);
  std::optional<boost::json::object> shared = stringMapAt(table, "shared", present);
  if (!contexts || !shared) throw invalid;
  auto wellFormed = [](const boost::json::object& map, bool (*validID)(std::string_view)) {
    for (const auto& [id, mode] : map)
      if (!validID(id) || !isMode(mode.get_string())) return false;
    return true;
  };
  if (!wellFormed(*contexts, isAuthorityConversationCode) ||
      !wellFormed(*shared, isSharedProjectID))
    throw invalid;

  const Error invalidProjects = encryptionError("Invalid project routing authority.");
  std::optional<boost::json::object> projects = stringMapAt(table, "projects", present);
  bool projectsPresent = present;
  std::optional<boost::json::object> parents = stringMapAt(table, "projectParents", present);
  bool parentsPresent = present;
  if (!projects) projects = boost::json::object();
  if (!parents) parents = boost::json::object();
  for (const boost::json::object* map : {&*contexts, &*shared, &*projects, &*parents})
    if (map->size() > maximumRouteEntries) throw invalidProjects;
  if (!wellFormed(*projects, isProjectID)) throw invalidProjects;
  for (const auto& [child, parent] : *parents)
    if (!projects->contains(child) || !shared->contains(parent.get_string())) throw invalidProjects;
  // A map of another shape is stored as the empty map it was read as, so later merges accept it.
  if (projectsPresent) table["projects"] = *projects;
  if (parentsPresent) table["projectParents"] = *parents;

  // 11-12. The device's own creations, then the table into the state.
  replayCreations(table, state, uid);
  state["routes"] = table;

  // 13-14. Discoveries still proven by the authority's key become standard shared projects.
  std::optional<std::string_view> proofAuthority = stringAt(table, "proofAuthority");
  const boost::json::object* discoveries = objectAt(state, "standardDiscoveries");
  bool discoveriesUsable = discoveries != nullptr;
  if (discoveries)
    for (const auto& entry : *discoveries)
      if (!entry.value().is_object()) discoveriesUsable = false;
  if (proofAuthority && discoveriesUsable) {
    const boost::json::object* found = objectAt(table, "shared");
    boost::json::object sharedMap = found ? *found : boost::json::object();
    for (const auto& [id, proof] : *discoveries) {
      if (modeIn(sharedMap, id) == "e2ee") continue;
      try {
        if (verifiedProjectRoute(proof.get_object(), *proofAuthority) == id)
          sharedMap[id] = "standard";
      } catch (const std::exception&) {
        // A proof that no longer verifies is skipped.
      }
    }
    table["shared"] = std::move(sharedMap);
    state["routes"] = table;
  }

  // 15.
  saveRoutingState(state, keys);
}

boost::asio::awaitable<void> DirectWorkspaceTransport::refreshRoutingAuthority(
    EncryptedCredentials keys, bool force) {
  std::string key = routingStateKey(keys);
  double now = clock::now();
  if (std::optional<Task<void>> running = authorityTasks.find(key)) {
    co_await running->value();
    co_return;
  }
  auto last = refreshAt.find(key);
  if (!force && now - (last == refreshAt.end() ? 0 : last->second) <= refreshThrottle) co_return;

  auto epoch = privacyEpoch.find(key);
  std::int64_t e0 = epoch == privacyEpoch.end() ? 0 : epoch->second;
  // Started outside the co_await expression: GCC 12 destroys a lambda temporary of a co_await
  // expression twice. Nothing suspended since the look-up, so no other task started for the key.
  Task<void> task =
      authorityTasks.start(key, [this, keys, key, e0] { return runRoutingRefresh(keys, key, e0); });
  co_await task.value();
}

void DirectWorkspaceTransport::scheduleRoutingRefresh(EncryptedCredentials keys, bool force) {
  auto run = [this, keys = std::move(keys), force]() -> boost::asio::awaitable<void> {
    auto refresh = refreshRoutingAuthority(keys, force);
    try {
      co_await std::move(refresh);
    } catch (...) {
      // Nobody waits for a scheduled refresh; the next one tries again.
    }
  };
  spawn(background("routing refresh", std::move(run)));
}

boost::asio::awaitable<void> DirectWorkspaceTransport::runRoutingRefresh(EncryptedCredentials keys,
                                                                         std::string key,
                                                                         std::int64_t epoch) {
  // 1-3. The account's state as the service sees it.
  Reply state = co_await accountAuthRequest("state", "GET", Bytes(), keys);
  checkWorkspaceStatus(state.second);
  boost::json::object reply = parseAuthorityObject(state.first);

  // 4. It must describe this account and this device.
  const Error changed = encryptionError("Account changed during routing refresh.");
  const boost::json::object* account = objectAt(reply, "account");
  if (reply.empty() || !account) throw changed;
  std::string uid = uidText(valueAt(*account, "uid"));
  if (!keys.accountID || *keys.accountID != uid) throw changed;
  if (stringAt(reply, "device") != std::string_view(keys.device)) throw changed;
  const boost::json::object* freshTable = objectAt(reply, "standardRoutes");
  if (!freshTable) throw changed;
  boost::json::object fresh = *freshTable;

  // 5-7.
  commitRouteTable(fresh, keys, key, epoch);
  refreshAt[key] = clock::now();
  const boost::json::value* allowed = valueAt(fresh, "tamrelAllowed");
  if (allowed && json::asBool(*allowed) == false) co_return;

  // 8. The workspace's own authority: live over the private RPC, else from its saved view. A
  // failure of the fetch ends the refresh quietly; the first commit stands.
  std::optional<Reply> authority;
  auto fetch = livePrivacy.contains(key) ? rpcRequest(std::string(prefix) + "auth/state", "GET",
                                                      std::nullopt, HTTPHeaders(), keys, 90, false)
                                         : privateResponse("authority", keys, HTTPHeaders());
  try {
    authority = co_await std::move(fetch);
  } catch (...) {
    co_return;
  }

  // 9-11.
  if (authority->second.statusCode != 200) co_return;
  auto current = privacyEpoch.find(key);
  if ((current == privacyEpoch.end() ? 0 : current->second) != epoch) co_return;
  applyAuthority(authority->first, keys);
  commitRouteTable(fresh, keys, key, epoch);
}

void DirectWorkspaceTransport::commitRouteTable(const boost::json::object& fresh,
                                                const EncryptedCredentials& keys,
                                                const std::string& key, std::int64_t epoch) {
  auto current = privacyEpoch.find(key);
  if ((current == privacyEpoch.end() ? 0 : current->second) != epoch)
    throw encryptionError("Privacy routing changed during refresh.");

  RoutingState state = loadRoutingState(keys);
  const boost::json::object* stored = objectAt(state, "routes");
  if (!stored) throw encryptionError("Routing authority is unavailable.");
  std::string owner = keys.accountID.value_or("");
  boost::json::object old = *stored;
  if (std::optional<boost::json::object> rebuilt = rebuiltPartialTable(old, owner, keys.device))
    old = std::move(*rebuilt);
  state["routes"] = mergedRouteTables(std::move(old), fresh, owner, keys.device);
  saveRoutingState(state, keys);

  for (std::string_view scope : catalogueScopes) postCatalogueStatus(scope, keys, false, true);
}

}  // namespace tamrel
