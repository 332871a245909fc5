/*
 * Decides which API responses may be cached, merges a private project catalogue with entries kept
 * from an earlier response, refreshes cached entries in the background, warms the two project
 * lists, and drops caches when the navigation revision moves. All of these share the state
 * returned by caches(). The generation counter and the account scope let a long-running warm
 * notice that the caches were cleared or the account changed while it awaited, and discard its
 * result. The flags warmingProjects and syncingNavigation keep a navigation sync from starting
 * while a warm or another sync is in progress.
 */
#include <boost/json/parse.hpp>

#include "core/client/api.hpp"
#include "platform/async/cancellation.hpp"
#include "platform/async/task.hpp"
#include "platform/clock/clock.hpp"
#include "platform/errors/error.hpp"
#include "platform/json/json.hpp"

namespace tamrel {

namespace {

// Paths that are cacheable only when the request has no query items.
constexpr std::string_view cacheablePaths[] = {
    "shared-projects",
    "projects",
    "connections",
    "connections/discord",
    "connections/steam",
    "connections/email",
    "connections/homeassistant",
    "delivery/preferences",
    "appearance/preferences",
    "personal/memories",
    "workspace",
    "inbox",
    "music",
    "routines",
    "timezone",
    "auth/devices",
};

// A parse failure gives nullopt rather than throwing, so malformed bytes pass through the merge
// unchanged.
std::optional<boost::json::value> parseJSON(const Bytes& bytes) {
  boost::system::error_code ec;
  boost::json::value value = boost::json::parse(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), ec);
  if (ec) return std::nullopt;
  return value;
}

std::optional<std::string_view> idOf(const boost::json::object& item) {
  const boost::json::value* id = item.if_contains("id");
  if (!id || !id->is_string()) return std::nullopt;
  return std::string_view(id->get_string());
}

bool isPrivate(const boost::json::object& item) {
  const boost::json::value* privacy = item.if_contains("privacy");
  if (!privacy || !privacy->is_object()) return false;
  const boost::json::value* mode = privacy->get_object().if_contains("mode");
  return mode && mode->is_string() && mode->get_string() == "e2ee";
}

}  // namespace

namespace {
constexpr auto revisionFields = coding::fields(TAMREL_FIELD(API::Revision, revision));
}
TAMREL_CODING_DECODE(API::Revision, revisionFields)

bool API::isCacheable(std::string_view path, const std::vector<URLQueryItem>& query) {
  // Listed paths and "shared-projects/<x>/members" are cacheable only without a query. Any other
  // "shared-projects/..." path is cacheable only with the single query item metadata=1. For
  // example, "shared-projects/abc?metadata=1" gives true, "projects?page=2" gives false, and
  // "shared-projects/abc/members?metadata=1" gives false.
  bool listed = false;
  for (std::string_view candidate : cacheablePaths) listed = listed || path == candidate;
  if (listed || (path.starts_with("shared-projects/") && path.ends_with("/members"))) {
    return query.empty();
  }
  return path.starts_with("shared-projects/") && query.size() == 1 && query[0].name == "metadata" &&
         query[0].value == "1";
}

// "contexts" expects a top-level array; other paths expect an object with a "projects" array. A
// single non-object element makes the whole result empty.
std::vector<boost::json::object> API::catalogueItems(const boost::json::value& value,
                                                     std::string_view path) {
  const boost::json::array* list = nullptr;
  if (path == "contexts") {
    list = value.if_array();
  } else if (const boost::json::object* object = value.if_object()) {
    const boost::json::value* projects = object->if_contains("projects");
    list = projects ? projects->if_array() : nullptr;
  }
  std::vector<boost::json::object> items;
  if (!list) return items;
  for (const boost::json::value& item : *list) {
    if (!item.is_object()) return {};
    items.push_back(item.get_object());
  }
  return items;
}

Bytes API::mergePrivateCatalogue(const Bytes& bytes, std::string_view path,
                                 const HTTPResponse& response) {
  // Only these three paths are merged, and only when the marker header is present; otherwise
  // nothing is recorded.
  if (path != "contexts" && path != "projects" && path != "shared-projects") return bytes;
  std::optional<std::string> marker = response.value("X-Tamrel-Private-Catalogue");
  if (!marker) return bytes;
  Caches& state = caches();
  const std::string name(path);
  const bool partial = *marker == "partial";
  // The partial flag is recorded before parsing, so it is kept even when the body fails to parse.
  if (partial) {
    state.partialCatalogues.insert(name);
  } else {
    state.partialCatalogues.erase(name);
  }
  std::optional<boost::json::value> parsed = parseJSON(bytes);
  if (!parsed) return bytes;
  std::vector<boost::json::object> items = catalogueItems(*parsed, path);

  auto earlierBytes = state.catalogues.find(name);
  std::optional<boost::json::value> earlier =
      earlierBytes != state.catalogues.end() ? parseJSON(earlierBytes->second) : std::nullopt;
  // Keeps an earlier item only if its id is listed in the IDs header, it is absent from the fresh
  // items, and its privacy mode is "e2ee". For example, earlier holds A and B (both e2ee) and C
  // (not private), fresh holds A, and the header is "A,B,C": only B is added.
  if (partial && earlier) {
    std::set<std::string, std::less<>> fresh;
    for (const auto& item : items) {
      if (auto id = idOf(item)) fresh.emplace(*id);
    }
    std::set<std::string, std::less<>> listed;
    std::string header = response.value("X-Tamrel-Private-Catalogue-IDs").value_or("");
    for (std::string_view id : splitDroppingEmpty(header, ',')) listed.emplace(id);
    for (const auto& item : catalogueItems(*earlier, path)) {
      auto id = idOf(item);
      if (id && listed.contains(*id) && !fresh.contains(*id) && isPrivate(item)) {
        items.push_back(item);
      }
    }
  }

  boost::json::array list;
  for (auto& item : items) list.push_back(std::move(item));
  boost::json::value result;
  // Non-context objects keep their other keys and only "projects" is replaced. A non-object body
  // for those paths yields no items, so it is stored as parsed.
  if (path == "contexts") {
    result = std::move(list);
  } else if (parsed->is_object()) {
    result = parsed->get_object();
    result.get_object()["projects"] = std::move(list);
  } else {
    result = *parsed;
  }
  Bytes merged;
  // If serialisation throws, the original bytes are stored and returned instead.
  try {
    std::string text = json::write(result);
    merged.assign(text.begin(), text.end());
  } catch (const Error&) {
    merged = bytes;
  }
  // Stored for full and partial responses alike, so the next partial response has an earlier
  // catalogue to draw from.
  state.catalogues[name] = merged;
  return merged;
}

boost::asio::awaitable<void> API::refreshInBackground(std::string key, std::string path,
                                                      std::vector<URLQueryItem> query) {
  // Any failure is swallowed; either way the key is then removed from refreshing.
  try {
    RequestOptions options;
    options.query = std::move(query);
    options.fresh = true;
    co_await request<std::optional<CardValue>>(path, std::move(options));
  } catch (...) {
    // A failed refresh leaves the cached entry as it was.
  }
  caches().refreshing.erase(key);
}

// Returns the paths whose fresh request threw. Setting warmingProjects makes syncNavigation return
// early while this runs.
boost::asio::awaitable<std::vector<std::string>> API::warm(Progress progress) {
  Caches& state = caches();
  std::string scope = accountScope();
  if (scope.empty()) co_return std::vector<std::string>{};
  state.warmingProjects = true;
  const std::int64_t snapshot = state.generation;
  if (progress) progress(0, 2, "Loading projects");

  // Both spawned tasks request through their own copies of this API-built twin, so the two
  // requests run concurrently.
  API twin(fields);
  auto child =
      [twin](std::string path) mutable -> boost::asio::awaitable<std::optional<std::string>> {
    try {
      RequestOptions options;
      options.fresh = true;
      co_await twin.request<CardValue>(path, std::move(options));
      co_return std::nullopt;
    } catch (...) {
      co_return path;
    }
  };
  Task<std::optional<std::string>> projects =
      spawn([child]() mutable { return child("projects"); });
  Task<std::optional<std::string>> shared =
      spawn([child]() mutable { return child("shared-projects"); });
  std::vector<std::string> failed;
  if (auto path = co_await projects.value()) failed.push_back(*path);
  if (auto path = co_await shared.value()) failed.push_back(*path);

  const bool cancelled = co_await isCancelled();
  // An account switch, a generation bump (caches cleared meanwhile) or cancellation discards the
  // result as an empty list.
  if (accountScope() != scope || state.generation != snapshot || cancelled) {
    state.warmingProjects = false;
    co_return std::vector<std::string>{};
  }
  if (progress) progress(2, 2, "Loading projects");
  state.warmingProjects = false;
  co_return failed;
}

boost::asio::awaitable<std::vector<std::string>> API::preloadProjects(Progress progress) {
  co_return co_await warm(std::move(progress));
}

boost::asio::awaitable<std::vector<std::string>> API::rewarmProjects() {
  co_return co_await warm(nullptr);
}

boost::asio::awaitable<void> API::syncNavigation() {
  Caches& state = caches();
  // Returns early while a sync or warm is running, or when the last attempt is no more than 30
  // clock::now() units old.
  if (state.syncingNavigation || state.warmingProjects) co_return;
  if (clock::now() - state.lastNavigationSync <= 30) co_return;
  state.syncingNavigation = true;
  // Set before the request, so failed attempts are throttled too.
  state.lastNavigationSync = clock::now();
  std::string scope = accountScope();
  std::optional<Revision> answer;
  try {
    RequestOptions options;
    options.query = {URLQueryItem{"since", state.navigationRevision}};
    answer = co_await request<Revision>("navigation", std::move(options));
  } catch (...) {
    state.syncingNavigation = false;
    co_return;
  }
  // Returns with nothing cleared when the account changed while the request awaited or when the
  // revision is unchanged.
  if (accountScope() != scope || answer->revision == state.navigationRevision) {
    state.syncingNavigation = false;
    co_return;
  }
  state.navigationRevision = answer->revision;
  state.responses.clear();
  state.preloaded.clear();
  // Bumping the generation makes any warm that began while the request was pending discard its
  // result; the following rewarm takes its snapshot after the bump.
  state.generation += 1;
  co_await rewarmProjects();
  state.syncingNavigation = false;
}

}  // namespace tamrel
