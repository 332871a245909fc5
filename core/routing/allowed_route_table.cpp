// The built-in table of account-level routes that may use the standard route, and its matcher.
// The table is data: one JSON text, parsed and its patterns compiled once per process.

#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/regex.hpp>

#include "core/routing/standard_route_rules.hpp"
#include "platform/errors/error.hpp"
#include "platform/json/json.hpp"

namespace tamrel {

// Adjacent literals join into one text (one entry per line); nothing between them is part of it.
const std::string_view allowedRouteTable =
    R"table([{"methods":["GET"],"pattern":"workspace|connections|music|connection-health|commands","query":[]},)table"
    R"table({"methods":["GET","PUT","DELETE"],"pattern":"notes/[A-Fa-f0-9-]{36}","query":[]},)table"
    R"table({"methods":["GET","POST"],"pattern":"personal/memories","query":[]},)table"
    R"table({"methods":["GET"],"pattern":"personal/memory-edits/[a-fA-F0-9-]{36}","query":[]},)table"
    R"table({"methods":["GET","POST"],"pattern":"skills","query":["id"]},)table"
    R"table({"methods":["GET","POST"],"pattern":"connections/(?:steam|homeassistant)","query":[]},)table"
    R"table({"methods":["GET"],"pattern":"connections/(?:email|figma|roblox|youtube|twitch|web|native)","query":[]},)table"
    R"table({"methods":["GET"],"pattern":"schedule","query":["start","end","query","offset"]},)table"
    R"table({"methods":["GET"],"pattern":"schedule/(?:[a-f0-9-]{36}|phone-[a-f0-9]{64})","query":[]},)table"
    R"table({"methods":["PUT","DELETE"],"pattern":"schedule/[a-f0-9-]{36}","query":[]},)table"
    R"table({"methods":["GET","POST"],"pattern":"storage(?:/(?:attachments|server|server-attachments))?","query":["folder","type","sort","query","offset","limit","preview","id","revision"]},)table"
    R"table({"methods":["POST"],"pattern":"billing/(?:deletion-status|deletion-request|deletion-cancel)","query":[]},)table"
    R"table({"methods":["GET"],"pattern":"account/services","query":[]},)table"
    R"table({"methods":["POST"],"pattern":"account/services/(?:create|receipts)","query":[]},)table"
    R"table({"methods":["GET","POST"],"pattern":"personal-services/(?:archive|events|trips)","query":["id","query","offset"]},)table"
    R"table({"methods":["GET","POST"],"pattern":"inbox|routines","query":[]},)table"
    R"table({"methods":["POST"],"pattern":"routines/[a-zA-Z0-9_-]{1,80}","query":[]},)table"
    R"table({"methods":["GET"],"pattern":"updates","query":["since","taskAfter"]},)table"
    R"table({"methods":["GET"],"pattern":"navigation","query":["since"]},)table"
    R"table({"methods":["GET"],"pattern":"desktop/devices|phone","query":[]},)table"
    R"table({"methods":["POST"],"pattern":"phone/setup","query":[]},)table"
    R"table({"methods":["GET","POST","DELETE"],"pattern":"phone/messages","query":["device","view","source","thread","offset"]},)table"
    R"table({"methods":["GET","POST","DELETE"],"pattern":"phone/backup-data","query":["device","category","query","offset"]},)table"
    R"table({"methods":["GET","POST"],"pattern":"phone/scans","query":["device"]},)table"
    R"table({"methods":["GET"],"pattern":"phone/automation","query":[]},)table"
    R"table({"methods":["POST"],"pattern":"phone/automation/stop","query":[]},)table"
    R"table({"methods":["GET","PUT","POST"],"pattern":"phone/sync","query":["device"]},)table"
    R"table({"methods":["POST"],"pattern":"phone/backup-file","query":[]},)table"
    R"table({"methods":["GET"],"pattern":"voice/status","query":[]},)table"
    R"table({"methods":["POST"],"pattern":"voice/(?:start|capture|input|turn|speech|stop|updates|history|local-turn|local-result|local-played|approval-played|approval-answer)","query":[]},)table"
    R"table({"methods":["GET"],"pattern":"friend-messages(?:/[0-9]{1,24}(?:/files/[a-f0-9]{32})?)?","query":["before","since"]},)table"
    R"table({"methods":["POST"],"pattern":"friend-messages/[0-9]{1,24}(?:/read)?","query":[]},)table"
    R"table({"methods":["GET","POST"],"pattern":"communications/(?:settings|items|connect|disconnect|draft|approve|decide|acknowledge|announcement|setup)","query":[]},)table"
    R"table({"methods":["POST"],"pattern":"images/provider","query":[]},)table"
    R"table({"methods":["GET"],"pattern":"widgets","query":[]},)table"
    R"table({"methods":["POST"],"pattern":"widgets/complete","query":[]}])table";

struct AllowedRoute {
  std::vector<std::string> methods;
  std::optional<boost::regex> pattern;  // none: the entry never matches
  std::vector<std::string> query;
};

namespace {

// The strings of a JSON array under `key`, or nothing when it is not an array of strings.
std::optional<std::vector<std::string>> stringsAt(const boost::json::object& entry,
                                                  std::string_view key) {
  auto found = entry.find(key);
  if (found == entry.end()) return std::nullopt;
  const boost::json::array* array = json::asArray(found->value());
  if (!array) return std::nullopt;
  std::vector<std::string> strings;
  for (const auto& element : *array) {
    std::optional<std::string_view> text = json::asString(element);
    if (!text) return std::nullopt;
    strings.emplace_back(*text);
  }
  return strings;
}

AllowedRoute compile(const boost::json::value& value) {
  AllowedRoute route;
  const boost::json::object* entry = json::asObject(value);
  if (!entry) return route;
  auto methods = stringsAt(*entry, "methods");
  auto query = stringsAt(*entry, "query");
  auto pattern = entry->find("pattern");
  if (!methods || !query || pattern == entry->end() || !pattern->value().is_string()) return route;
  try {
    // regex_match asks for all of the path, as "^(?:pattern)$" searched in one line would.
    route.pattern.emplace("(?:" + std::string(pattern->value().get_string()) + ")",
                          boost::regex::perl);
  } catch (const std::exception&) {
    return route;
  }
  route.methods = std::move(*methods);
  route.query = std::move(*query);
  return route;
}

// The compiled table, made on first use; empty when the text is not a JSON array.
const std::vector<AllowedRoute>& compiledTable() {
  static const std::vector<AllowedRoute> table = [] {
    std::vector<AllowedRoute> routes;
    try {
      boost::json::value parsed = json::parse(allowedRouteTable);
      if (const boost::json::array* entries = json::asArray(parsed))
        for (const auto& entry : *entries) routes.push_back(compile(entry));
    } catch (const Error&) {
      routes.clear();
    }
    return routes;
  }();
  return table;
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
  for (const auto& member : list)
    if (member == item) return true;
  return false;
}

// A placeholder origin under the reserved top-level domain "invalid": it only lets route texts
// parse as URLs.
constexpr std::string_view placeholderBase = "https://routes.invalid/";

}  // namespace

bool routeEntryMatches(const AllowedRoute& entry, std::string_view method, std::string_view path,
                       const std::vector<URLQueryItem>& query) {
  if (!entry.pattern || !contains(entry.methods, method)) return false;
  if (!boost::regex_match(path.begin(), path.end(), *entry.pattern)) return false;
  for (const auto& item : query) {
    if (!contains(entry.query, item.name)) return false;
    if (item.value && characterCount(*item.value) > 500) return false;
  }
  return true;
}

namespace {

// The decision for one route and method against the compiled table.
bool decide(std::string_view route, std::string_view method) {
  std::string text(placeholderBase);
  text += route;
  std::optional<URL> url = URL::parse(text);
  if (!url) return false;
  // In a text that parsed as a URL, a "#" can only begin the fragment.
  if (route.find('#') != route.npos) return false;

  const std::vector<AllowedRoute>& table = compiledTable();
  if (table.empty()) return false;

  std::string path = url->path().substr(1);
  std::vector<URLQueryItem> query = url->queryItems().value_or(std::vector<URLQueryItem>{});
  if (path.find("..") != path.npos) return false;
  // A percent-encoded path could spell what the patterns refuse.
  if (route.substr(0, route.find('?')).find('%') != route.npos) return false;
  if (method != "GET" && !query.empty()) return false;
  for (std::size_t i = 0; i < query.size(); ++i)
    for (std::size_t j = i + 1; j < query.size(); ++j)
      if (query[i].name == query[j].name) return false;

  for (const auto& entry : table)
    if (routeEntryMatches(entry, method, path, query)) return true;
  return false;
}

// The table is built in, so a decision depends on the route and the method alone: the decisions
// of recent requests are kept (a request asks for its own several times on its way: the router,
// admission and admission's check before sending), and a route asked again costs one look-up
// instead of a URL parse and a match of every pattern. Only short routes are kept, and at most
// `keptDecisions` of them; the whole store is dropped when it is full.
constexpr std::size_t keptDecisions = 256;
constexpr std::size_t longestKeptRoute = 512;

struct Decisions {
  std::mutex mutex;  // decisions may be asked from any thread
  std::unordered_map<std::string, bool> kept;
};

Decisions& decisions() {
  static Decisions* store = new Decisions();
  return *store;
}

// The method's length, the method and the route: no two pairs share a key.
std::string decisionKey(std::string_view route, std::string_view method) {
  std::string key = std::to_string(method.size());
  key += ':';
  key += method;
  key += route;
  return key;
}

}  // namespace

bool allowedRouteTableAllows(std::string_view route, std::string_view method) {
  if (route.size() > longestKeptRoute) return decide(route, method);
  std::string key = decisionKey(route, method);
  Decisions& store = decisions();
  {
    std::lock_guard lock(store.mutex);
    if (auto found = store.kept.find(key); found != store.kept.end()) return found->second;
  }
  const bool allowed = decide(route, method);
  std::lock_guard lock(store.mutex);
  if (store.kept.size() >= keptDecisions) store.kept.clear();
  store.kept.emplace(std::move(key), allowed);
  return allowed;
}

}  // namespace tamrel
