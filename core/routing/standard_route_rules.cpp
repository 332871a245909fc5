// Whether a request may travel over the standard route, which the service sees in clear: only
// what one rule below allows does, everything else stays end-to-end encrypted.

#include "core/routing/standard_route_rules.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <cmath>
#include <exception>
#include <initializer_list>

#include <boost/json/value.hpp>

#include "core/client/direct_workspace_transport.hpp"
#include "core/routing/json_fields.hpp"
#include "core/routing/routing_state_store.hpp"
#include "platform/crypto/hash.hpp"
#include "platform/encoding/uuid.hpp"
#include "platform/errors/error.hpp"
#include "platform/json/json.hpp"

namespace tamrel {

namespace {

using namespace routing_json;
using Names = std::initializer_list<std::string_view>;

// Third path pieces after "contexts/<id>/" that a standard conversation accepts with any method
// but DELETE, at any depth, once the earlier, narrower checks in pathRules have not decided.
constexpr std::array<std::string_view, 14> conversationSubresources = {
    "binary-lab", "repairs", "feedback", "messages", "media", "uploads",   "actions",
    "commands",   "model",   "browser",  "preview",  "work",  "questions", "reviews"};
// Third path pieces after "shared-projects/<id>/" that a standard shared project accepts; a route
// must have exactly three pieces to use them.
constexpr std::array<std::string_view, 18> sharedProjectSubresources = {
    "file",    "uploads", "document",       "export",        "conversation", "message",
    "model",   "design",  "design-history", "design-export", "settings",     "member",
    "members", "invite",  "cancel",         "reset-context", "computer",     "sync"};
// Keys a conversation creation body may carry. Any other key rejects the body, although several of
// these are dropped from the filtered result.
constexpr std::array<std::string_view, 8> conversationCreationKeys = {
    "requestId",  "encryptionMode", "project", "mode",
    "standalone", "origin",         "title",   "designTitle"};
constexpr std::array<std::string_view, 6> sharedProjectCreationKeys = {
    "action", "requestId", "title", "description", "encryptionMode", "_standardProof"};
// Provider names accepted between "connections/" and "/account".
constexpr std::array<std::string_view, 8> accountProviders = {
    "email", "figma", "roblox", "github", "youtube", "twitch", "elevenlabs", "valorant"};
constexpr std::string_view codeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

// List defaults to an initializer_list, so braced lists of names can be passed directly;
// std::array arguments deduce their own type.
template <class List = Names>
bool isOneOf(std::string_view text, const List& names) {
  for (std::string_view name : names)
    if (text == name) return true;
  return false;
}

bool isIntegerOne(const boost::json::object& object, std::string_view key) {
  const boost::json::value* value = valueAt(object, key);
  // Only a value that json::asInt64 reads as exactly 1 counts; a missing key gives false.
  return value && json::asInt64(*value) == 1;
}

// The entry `id` of the map routes[key]; nothing without such a map or entry.
std::optional<std::string_view> modeOf(const RouteTableView& routes, std::string_view key,
                                       std::string_view id) {
  const boost::json::object* map = routes.stringMap(key);
  if (!map) return std::nullopt;
  return stringAt(*map, id);
}

bool isStandard(const RouteTableView& routes, std::string_view key, std::string_view id) {
  // The optional comparison is false when the map or the entry is missing, so unknown ids are
  // never standard.
  return modeOf(routes, key, id) == "standard";
}

template <class List = Names>
bool hasKeysAmong(const boost::json::object& object, const List& allowed) {
  // An empty object passes, because no key is outside `allowed`.
  for (const auto& entry : object)
    if (!isOneOf(entry.key(), allowed)) return false;
  return true;
}

// The object has exactly the keys `keys` (JSON objects hold each key once).
bool hasExactKeys(const boost::json::object& object, Names keys) {
  return object.size() == keys.size() && hasKeysAmong(object, keys);
}

// A JSON number (never a bool) with an integral value.
std::optional<double> integralNumberAt(const boost::json::object& object, std::string_view key) {
  const boost::json::value* value = valueAt(object, key);
  std::optional<double> number = value ? json::asNumber(*value) : std::nullopt;
  // std::trunc leaves only whole values unchanged, so 3.0 passes and 3.5 yields nothing.
  if (!number || std::trunc(*number) != *number) return std::nullopt;
  return number;
}

bool isBoolAt(const boost::json::object& object, std::string_view key) {
  const boost::json::value* value = valueAt(object, key);
  return value && json::asBool(*value).has_value();
}

// Character sets for the shared-project action fields: "id" uses lower-case hex, "code" hex of
// either case, and "person" decimal digits.
constexpr std::string_view lowerHex = "0123456789abcdef";
constexpr std::string_view anyHex = "0123456789abcdefABCDEF";
constexpr std::string_view decimal = "0123456789";

bool isUUID(std::string_view text) {
  return UUID::parse(text).has_value();
}

std::string lowercased(std::string_view text) {
  std::string lower(text);
  // ASCII letters only; other bytes, including UTF-8 sequences, are kept unchanged.
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower;
}

// Unicode White_Space code points, line breaks among them.
bool isWhitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the code point of valid UTF-8 at `at` and advances past it.
char32_t decodeAt(std::string_view text, std::size_t& at) {
  unsigned char lead = static_cast<unsigned char>(text[at]);
  // The sequence length is read from the lead byte alone, and the mask keeps its payload bits:
  // 0x1F for two bytes, 0x0F for three, 0x07 for four.
  std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  char32_t c = length == 1 ? lead : lead & (0xFF >> (length + 1));
  // The bound on `at + i` stops a sequence cut short by the end of text from reading past it.
  for (std::size_t i = 1; i < length && at + i < text.size(); ++i)
    c = (c << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
  at += length;
  return c;
}

// The number of characters of `text` without leading and trailing whitespace and line breaks.
std::size_t trimmedCharacterCount(std::string_view text) {
  std::size_t count = 0, kept = 0;
  bool started = false;
  for (std::size_t at = 0; at < text.size();) {
    // `count` counts every code point. It restarts at 1 on the first non-whitespace one, and
    // `kept` records it at each later non-whitespace one, so trailing whitespace is excluded.
    // Example: " ab c " gives 4.
    char32_t c = decodeAt(text, at);
    ++count;
    if (!isWhitespace(c)) {
      if (!started) {
        started = true;
        count = 1;
      }
      kept = count;
    }
  }
  return started ? kept : 0;
}

// The id a standard creation will get: the conversation code for "contexts", the first 32 hex
// digits of SHA-256(account + ":" + requestId) for "shared-projects".
std::string createdID(std::string_view route, std::string_view account,
                      std::string_view requestId) {
  // The conversation code hashes the account and requestId with no separator, unlike the
  // shared-project id, which puts ":" between them.
  if (route == "contexts") return conversationCode(account, requestId);
  std::string text(account);
  text += ':';
  text += requestId;
  return sha256Hex(text).substr(0, 32);
}

// Every invitation of "privateInvitations": an object of arrays of objects, else none.
std::vector<const boost::json::object*> privateInvitations(const RoutingState& state) {
  std::vector<const boost::json::object*> invitations;
  const boost::json::value* value = valueAt(state, "privateInvitations");
  const boost::json::object* lists = value ? json::asObject(*value) : nullptr;
  if (!lists) return {};
  for (const auto& list : *lists) {
    const boost::json::array* array = json::asArray(list.value());
    if (!array) return {};
    for (const auto& invitation : *array) {
      const boost::json::object* object = json::asObject(invitation);
      if (!object) return {};
      invitations.push_back(object);
    }
  }
  return invitations;
}

// `text` with every "%" and two hex digits replaced by that byte: what the service reads, so that
// a text search cannot be dodged by escaping a letter.
std::string unescaped(std::string_view text) {
  auto digit = [](char c) {
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : -1;
  };
  std::string out;
  out.reserve(text.size());
  // "scope=proj%65ct" becomes "scope=project". A "%" not followed by two hex digits is copied as
  // is.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && digit(text[i + 1]) >= 0 &&
        digit(text[i + 2]) >= 0) {
      out += static_cast<char>(digit(text[i + 1]) * 16 + digit(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Path rules over the route's path split at "/" (empty pieces kept). Nothing: no rule decided.
std::optional<bool> pathRules(std::string_view route, std::string_view method,
                              std::span<const std::uint8_t> body, const RouteTableView& routes) {
  // The query is cut off before splitting, so "contexts/abc/messages?x=1" yields the pieces
  // "contexts", "abc" and "messages". hasQuery still records that a query was present.
  std::string_view path = route.substr(0, route.find('?'));
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    std::size_t slash = path.find('/', start);
    parts.push_back(path.substr(start, slash == path.npos ? path.npos : slash - start));
    if (slash == path.npos) break;
    start = slash + 1;
  }
  std::size_t n = parts.size();
  bool hasQuery = route.find('?') != route.npos;
  auto is = [&](std::initializer_list<std::string_view> methods) {
    return isOneOf(method, methods);
  };

  // Each branch below returns on every path once it matches, so its order fixes which rule decides
  // a route. The project branch must come before the general "contexts" branch.
  if (n == 2 && parts[0] == "tool-settings") {
    if (!is({"GET", "POST"})) return false;
    return isStandard(routes, "contexts", parts[1]);
  }
  if (n == 2 && parts[0] == "projects")
    return method == "GET" && isStandardProject(parts[1], routes);
  if ((n == 4 || n == 5) && parts[0] == "contexts" && parts[2] == "projects") {
    // A four-piece route has no fifth piece, so x stays empty and only the plain project GET can
    // succeed.
    std::string_view x = n == 5 ? parts[4] : std::string_view();
    if (!isStandard(routes, "contexts", parts[1]) || !isStandardProject(parts[3], routes))
      return false;
    if (x.empty() && method == "GET") return true;
    // A project of the device itself has no standard export or design.
    if (parts[3].starts_with("native-")) return false;
    return (x == "export" && method == "GET") || (x == "design" && method == "PUT");
  }
  // A conversation that is not standard falls through to the nullopt at the end; the whole-route
  // rules in the caller then reject it.
  if (n >= 2 && parts[0] == "contexts" && isStandard(routes, "contexts", parts[1])) {
    if (n == 3 && parts[2] == "privacy") return method == "GET" && !hasQuery;
    if (n == 3 && (parts[2] == "reset-context" || parts[2] == "fork")) return method == "POST";
    if (n == 3 && parts[2] == "codex") return !hasQuery && is({"GET", "POST"});
    if (n == 3 && parts[2] == "live-activities") return is({"GET", "PUT", "DELETE"});
    if (n == 2) return is({"GET", "PATCH", "DELETE"});
    // Files are reachable only at exactly "contexts/<id>/files/<x>", and only with GET.
    if (parts[2] == "files") return n == 4 && method == "GET";
    // Matching runs on the percent-decoded whole route, so an escaped letter cannot hide the
    // scope.
    if (parts[2] == "media" && unescaped(route).find("scope=project") != std::string::npos)
      return false;
    if (method == "DELETE") return false;
    return isOneOf(parts[2], conversationSubresources);
  }
  if (n >= 2 && parts[0] == "shared-projects" && isStandard(routes, "shared", parts[1])) {
    if (n == 2) return method == "GET";
    if (n > 3) return false;
    if (!isOneOf(parts[2], sharedProjectSubresources) || method == "DELETE") return false;
    // A body that does not parse as an object, or has no string "encryptionMode", passes; a string
    // mode other than "standard" is refused.
    if (parts[2] != "settings" || method != "POST") return true;
    // Settings may change everything but the privacy mode, which stays standard.
    std::optional<boost::json::object> settings = parseObject(body);
    std::optional<std::string_view> mode =
        settings ? stringAt(*settings, "encryptionMode") : std::nullopt;
    return !mode || *mode == "standard";
  }
  return std::nullopt;
}

bool isAccountConnectionRoute(std::string_view route) {
  constexpr std::string_view head = "connections/", tail = "/account";
  // The length test runs before the subtraction and keeps it from wrapping when head and tail
  // overlap, as in "connections/account" (19 characters against 20). "connections/github/account"
  // yields "github".
  if (!route.starts_with(head) || !route.ends_with(tail) ||
      route.size() < head.size() + tail.size())
    return false;
  return isOneOf(route.substr(head.size(), route.size() - head.size() - tail.size()),
                 accountProviders);
}

}  // namespace

const boost::json::object* RouteTableView::stringMap(std::string_view key) const {
  static constexpr std::string_view keys[] = {"contexts", "shared", "projects", "projectParents"};
  // The key's position in `keys` selects its cache slot in `maps_`.
  std::size_t slot = 0;
  while (slot < std::size(keys) && keys[slot] != key) ++slot;
  if (slot == std::size(keys)) return nullptr;
  // An empty optional means the map is not yet checked; a stored nullptr means it was checked and
  // is missing or not all strings. Either way the check runs at most once per view.
  std::optional<const boost::json::object*>& map = maps_[slot];
  if (!map) {
    // Checked once: every value of the map must be a string.
    const boost::json::object* table = objectAt(routes_, key);
    auto isString = [](const boost::json::key_value_pair& entry) { return entry.value().is_string(); };
    if (table && !std::all_of(table->begin(), table->end(), isString)) table = nullptr;
    map = table;
  }
  return *map;
}

std::vector<std::string_view> routePieces(std::string_view route) {
  // Same splitting as in pathRules, but without cutting off the query.
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0;;) {
    std::size_t slash = route.find('/', start);
    pieces.push_back(route.substr(start, slash == route.npos ? route.npos : slash - start));
    if (slash == route.npos) return pieces;
    start = slash + 1;
  }
}

std::size_t characterCount(std::string_view text) noexcept {
  std::size_t count = 0;
  // Counts bytes that are not of the form 10xxxxxx, so "é" (C3 A9) counts once.
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++count;
  return count;
}

bool DirectWorkspaceTransport::allowsStandardRoute(std::string_view route, std::string_view method,
                                                   std::span<const std::uint8_t> body,
                                                   const EncryptedCredentials& keys,
                                                   const boost::json::object& routes) {
  // A fresh view per call, so the maps it checks are cached only for this one decision.
  return allowsStandardRoute(route, method, body, keys, RouteTableView(routes));
}

bool DirectWorkspaceTransport::allowsStandardRoute(std::string_view route, std::string_view method,
                                                   std::span<const std::uint8_t> body,
                                                   const EncryptedCredentials& keys,
                                                   const RouteTableView& view) {
  const boost::json::object& routes = view.object();
  // 1. The table must be this account's and this device's.
  std::optional<std::string_view> owner = stringAt(routes, "owner");
  // An owner must be present exactly when the credentials carry an account id, and then equal it.
  if (owner.has_value() != keys.accountID.has_value()) return false;
  if (owner && *owner != *keys.accountID) return false;
  // A missing "device" is an empty optional, which never equals the device string, so the table is
  // refused.
  if (stringAt(routes, "device") != std::string_view(keys.device)) return false;

  // 2. Account-level routes of the built-in table.
  if (allowedRouteTableAllows(route, method)) return true;

  // 3. Fixed account routes.
  if (route == "session" || route == "models/catalog" || route == "models/preferences")
    return method == "GET" || (route == "models/preferences" && method == "POST");

  // 4, 5. Standard catalogue listings, while the table admits them.
  if (route == "contexts?scope=standard")
    return method == "GET" && isIntegerOne(routes, "catalogues");
  // Both project listings share the "projectCatalogues" flag, which must be exactly 1.
  if (route == "projects?scope=standard" || route == "shared-projects?scope=standard")
    return method == "GET" && isIntegerOne(routes, "projectCatalogues");

  // 6. Shared-project actions, unless they concern an end-to-end encrypted invitation.
  if (route == "shared-projects" && method == "POST") {
    // A body that is not a valid action, such as a "create" body, skips this step and reaches the
    // creation check below.
    if (std::optional<boost::json::object> action = sharedProjectActionBody(body)) {
      RoutingState state;
      try {
        state = loadRoutingState(keys);
      } catch (const std::exception&) {
        state = {};
      }
      for (const boost::json::object* invitation : privateInvitations(state))
        if (isPrivateInvitation(*invitation, *action)) return false;
      return true;
    }
  }

  // 7. Standard creations, unless the id they will get is already end-to-end encrypted.
  if ((route == "contexts" || route == "shared-projects") && method == "POST" && keys.accountID) {
    // For "shared-projects" the filtered requestId is already lower-cased, so the derived id is
    // hashed from the lower-cased form.
    std::optional<boost::json::object> creation = standardCreationBody(route, body, view);
    std::optional<std::string_view> requestId =
        creation ? stringAt(*creation, "requestId") : std::nullopt;
    if (requestId) {
      std::string id = createdID(route, *keys.accountID, *requestId);
      // An id absent from the map, or holding any mode other than "e2ee", allows the creation. A
      // rejected body falls through, and for these one-piece routes the request ends refused.
      return modeOf(view, route == "contexts" ? "contexts" : "shared", id) != "e2ee";
    }
  }

  // 8. Conversations, projects and shared projects that are standard.
  if (std::optional<bool> decided = pathRules(route, method, body, view)) return *decided;

  // 9. Whole-route rules.
  if (route == "connections/discord") {
    // Only GET and a valid POST pass. Any other method on these whole routes returns false here,
    // not at step 10.
    if (method == "GET") return true;
    return method == "POST" && isValidDiscordBody(body, false);
  }
  if (route == "improvement/preferences") return method == "GET" || method == "PUT";
  if (route == "delivery/preferences") {
    if (method == "GET") return true;
    return method == "PUT" && isValidDiscordBody(body, true);
  }
  if (isAccountConnectionRoute(route)) {
    if (method == "GET") return true;
    return method == "POST" && validateAccountAction(body);
  }

  // 10.
  return false;
}

// A project whose parent entry is absent is standard by its own mode alone.
bool isStandardProject(std::string_view project, const RouteTableView& routes) {
  if (!isStandard(routes, "projects", project)) return false;
  const boost::json::object* parents = routes.stringMap("projectParents");
  std::optional<std::string_view> parent = parents ? stringAt(*parents, project) : std::nullopt;
  if (!parent) return true;
  return isStandard(routes, "shared", *parent);
}

std::optional<boost::json::object> standardCreationBody(std::string_view route,
                                                        std::span<const std::uint8_t> body,
                                                        const boost::json::object& routes) {
  return standardCreationBody(route, body, RouteTableView(routes));
}

std::optional<boost::json::object> standardCreationBody(std::string_view route,
                                                        std::span<const std::uint8_t> body,
                                                        const RouteTableView& routes) {
  // Standard creation needs the table's "creation" flag to be exactly 1 before the body is even
  // parsed.
  if (!isIntegerOne(routes.object(), "creation")) return std::nullopt;
  std::optional<boost::json::object> object = parseObject(body);
  if (!object) return std::nullopt;
  std::optional<std::string_view> requestId = stringAt(*object, "requestId");
  // Both creation kinds need a requestId string that UUID::parse accepts.
  if (!requestId || !isUUID(*requestId)) return std::nullopt;

  if (route == "contexts") {
    if (!hasKeysAmong(*object, conversationCreationKeys)) return std::nullopt;
    if (const boost::json::value* mode = valueAt(*object, "mode")) {
      // A non-string "mode" reads as "" and is rejected like any other value.
      std::string_view text = json::asString(*mode).value_or("");
      if (text != "chat" && text != "work") return std::nullopt;
    }
    if (valueAt(*object, "origin") && stringAt(*object, "origin") != "user") return std::nullopt;
    // With a project, "encryptionMode" may be absent or "standard", and the project must be
    // standard in "shared". Without a project, "standard" is required, so {"requestId": <uuid>}
    // alone is refused.
    bool hasMode = valueAt(*object, "encryptionMode") != nullptr;
    bool standardMode = stringAt(*object, "encryptionMode") == "standard";
    if (std::optional<std::string_view> project = stringAt(*object, "project")) {
      // A conversation inside a shared project follows that project's privacy.
      if (!isStandard(routes, "shared", *project)) return std::nullopt;
      if (hasMode && !standardMode) return std::nullopt;
    } else if (!standardMode) {
      return std::nullopt;
    }

    // The result keeps just these four keys. "mode", "standalone", "title" and "designTitle" are
    // dropped, and "designTitle" becomes the flag "design": true.
    boost::json::object filtered;
    for (std::string_view key : {"requestId", "encryptionMode", "project", "origin"})
      if (const boost::json::value* value = valueAt(*object, key)) filtered[key] = *value;
    if (const boost::json::value* title = valueAt(*object, "designTitle")) {
      std::optional<std::string_view> text = json::asString(*title);
      // A design title must be a string and cannot accompany a project. Its trimmed length must be
      // 1 to 100 code points, so "   " (0) is refused and "  Hi  " (2) passes.
      if (!text || valueAt(*object, "project")) return std::nullopt;
      std::size_t length = trimmedCharacterCount(*text);
      if (length < 1 || length > 100) return std::nullopt;
      filtered["design"] = true;
    }
    return filtered;
  }

  if (route == "shared-projects") {
    if (stringAt(*object, "action") != "create") return std::nullopt;
    if (!hasKeysAmong(*object, sharedProjectCreationKeys)) return std::nullopt;
    if (valueAt(*object, "encryptionMode") && stringAt(*object, "encryptionMode") != "standard")
      return std::nullopt;
    // The body is rebuilt from fixed values, so "title", "description" and "_standardProof" never
    // reach the result.
    return boost::json::object{{"action", "create"},
                               {"requestId", lowercased(*requestId)},
                               {"encryptionMode", "standard"}};
  }
  return std::nullopt;
}

std::optional<boost::json::object> sharedProjectActionBody(std::span<const std::uint8_t> body) {
  std::optional<boost::json::object> object = parseObject(body);
  if (!object) return std::nullopt;
  std::optional<std::string_view> action = stringAt(*object, "action");
  if (!action) return std::nullopt;

  if (*action == "availability-activity") {
    // Exactly these two keys. "idleSeconds" must be a whole number from 0 to 86 400: 86400 passes,
    // 12.5 and -1 fail.
    if (!hasExactKeys(*object, {"action", "idleSeconds"})) return std::nullopt;
    std::optional<double> idle = integralNumberAt(*object, "idleSeconds");
    if (!idle || *idle < 0 || *idle > 86'400) return std::nullopt;
    return object;
  }

  // Each action fixes its exact key set. Together with the field table below, this means a
  // "friend" body carries only a 12-digit hex code.
  bool shaped = (*action == "friend" && hasExactKeys(*object, {"action", "code"})) ||
                (*action == "respond" && hasExactKeys(*object, {"action", "id", "accept"})) ||
                (*action == "cancel-invite" && hasExactKeys(*object, {"action", "id"})) ||
                (*action == "disconnect" && hasExactKeys(*object, {"action", "person"}));
  if (!shaped) return std::nullopt;
  struct Field {
    std::string_view key;
    std::size_t min, max;
    std::string_view allowed;
  };
  // Each field present is passed, with its length bounds and character set, to consistsOf. Absent
  // fields are skipped, since the key-set check already decided which ones must appear.
  for (const Field& field : {Field{"id", 64, 64, lowerHex}, Field{"code", 12, 12, anyHex},
                             Field{"person", 1, 24, decimal}}) {
    if (!valueAt(*object, field.key)) continue;
    std::optional<std::string_view> text = stringAt(*object, field.key);
    if (!text || !consistsOf(*text, field.min, field.max, field.allowed)) return std::nullopt;
  }
  // "accept" is required for "respond" by its key set, and here it must also be a boolean.
  if (valueAt(*object, "accept") && !isBoolAt(*object, "accept")) return std::nullopt;
  return object;
}

bool isPrivateInvitation(const boost::json::object& invitation, const boost::json::object& action) {
  return stringAt(invitation, "id") == stringAt(action, "id") &&
         stringAt(invitation, "privacyMode") == "e2ee";
}

bool isValidDiscordBody(std::span<const std::uint8_t> body, bool delivery) {
  std::optional<boost::json::object> object = parseObject(body);
  if (!object) return false;
  std::optional<double> revision = integralNumberAt(*object, "revision");
  // Every Discord body needs a whole, non-negative "revision"; 0 passes and 1.5 fails.
  if (!revision || *revision < 0) return false;
  if (delivery)
    return hasExactKeys(*object, {"revision", "discordEnabled"}) &&
           isBoolAt(*object, "discordEnabled");

  std::optional<std::string_view> action = stringAt(*object, "action");
  // A missing "action" is an empty optional and matches none of these, so the body is refused.
  if (action == "confirm" || action == "cancel") {
    if (!hasExactKeys(*object, {"action", "pendingId", "revision"})) return false;
    std::optional<std::string_view> pending = stringAt(*object, "pendingId");
    // The pending id may be at most 4 096 code points, counted by characterCount and not in bytes.
    return pending && characterCount(*pending) <= 4'096;
  }
  if (action == "begin" || action == "unlink") return hasExactKeys(*object, {"action", "revision"});
  return false;
}

std::string conversationCode(std::string_view a, std::string_view b) {
  std::string text(a);
  text += b;
  crypto::Bytes digest = crypto::sha256(
      crypto::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  std::string code;
  // Each of the first six digest bytes picks a symbol: a byte of 0x41 (65) gives 65 % 32 = 1,
  // which is 'B'.
  for (std::size_t i = 0; i < 6; ++i) code.push_back(codeAlphabet[digest[i] % 32]);
  return code;
}

std::string designIdentity(std::string_view account, std::string_view code) {
  std::string text = "design:";
  text += account;
  text += ':';
  text += code;
  // 32 hex digits are the first 16 bytes of the digest.
  return sha256Hex(text).substr(0, 32);
}

std::string percentEncoded(std::string_view text) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    // Unreserved means ASCII letters, digits and "-._~". Example: "a b/é" becomes "a+b%2F%C3%A9".
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      // The high nibble, then the low nibble, each mapped to an upper-case hex digit.
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 0x0F]);
    }
  }
  return out;
}

bool containsID(std::string_view id, const boost::json::array& array) {
  for (const auto& element : array) {
    // Elements that are not objects, or lack a string "id", are skipped.
    const boost::json::object* object = json::asObject(element);
    if (object && stringAt(*object, "id") == id) return true;
  }
  return false;
}

}  // namespace tamrel
