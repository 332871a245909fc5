/*
 * Implements the request engine's fetch path and its static helpers. Each fetch first compares the
 * enrolled account scope with the scope the process-wide caches were filled under and empties them
 * on a change; a mutating request then clears the response and preloaded stores unless keepsCache
 * exempts its path. A read is answered from a preloaded page or a cached response when allowed,
 * and a hit 60 seconds old or older also starts a background refresh. Anything else is built into
 * a URLRequest, given a token when it mutates, and sent through TamrelNetwork. A refused read is
 * resent once, error statuses become statusError values, and an answer is stored only if the
 * generation read before sending is still current.
 */
#include "core/client/api.hpp"

#include <boost/json/parse.hpp>

#include "core/client/encrypted_credentials.hpp"
#include "core/client/encrypted_keychain.hpp"
#include "core/client/tamrel_network.hpp"
#include "platform/async/task.hpp"
#include "platform/clock/clock.hpp"
#include "platform/errors/error.hpp"
#include "platform/json/json.hpp"
#include "platform/net/curl_url_session.hpp"

namespace tamrel {

namespace {

// Path components: the pieces between "/" characters, empty pieces dropped.
std::vector<std::string_view> components(std::string_view path) {
  // For example "contexts/AB12CD//messages/" gives "contexts", "AB12CD" and "messages".
  return API::splitDroppingEmpty(path, '/');
}

// Requests that leave the caches as they are (besides a conversation's preloaded pages).
bool keepsCache(std::string_view path, const std::optional<boost::json::object>& json) {
  if (path == "startup-batch") return true;
  // A timezone request keeps the caches only when its JSON action is "observe"; other timezone
  // requests clear them.
  if (path == "timezone" && json) {
    const boost::json::value* action = json->if_contains("action");
    if (action && action->is_string() && action->get_string() == "observe") return true;
  }
  if (path == "phone/heartbeat" || path == "phone/claim" || path == "phone/result" ||
      path == "phone/screen/frame") {
    return true;
  }
  // Only these final components keep the caches for a conversation path, so "contexts/X/messages"
  // keeps them and "contexts/X/rename" clears them; fetch still prunes that conversation's
  // preloaded pages.
  if (path.starts_with("contexts/")) {
    auto pieces = components(path);
    if (!pieces.empty()) {
      std::string_view last = pieces.back();
      return last == "messages" || last == "requests" || last == "read" || last == "uploads";
    }
  }
  return false;
}

void clearResponses(API::Caches& caches) {
  caches.responses.clear();
  caches.preloaded.clear();
  // Raising the generation makes every fetch in flight that captured the old value skip its store,
  // so an answer from before a mutation cannot refill the cache.
  caches.generation += 1;
}

Bytes bytesOf(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

}  // namespace

API::API(std::shared_ptr<URLSession> session) : fields(std::make_shared<Fields>()) {
  // Fields is shared, so the twins that background refreshes make see the same tokens and session.
  fields->session =
      session ? std::move(session) : std::make_shared<CurlURLSession>(sessionConfiguration());
}

URLSessionConfiguration API::sessionConfiguration() {
  URLSessionConfiguration configuration;
  configuration.timeoutIntervalForRequest = std::chrono::seconds(20);
  configuration.timeoutIntervalForResource = std::chrono::seconds(120);
  return configuration;
}

API::Caches& API::caches() {
  // Allocated once and never freed, so the stores outlive static destruction; resetCaches assigns
  // new contents to the same object.
  static Caches* state = new Caches();
  return *state;
}

void API::resetCaches() {
  caches() = Caches{};
}

std::string API::accountScope() {
  try {
    std::optional<Bytes> stored = EncryptedKeychain::load("connection");
    if (!stored) return {};
    const std::shared_ptr<const EncryptedCredentials> record =
        EncryptedCredentials::sharedStored(std::move(*stored));
    if (record->enrolled == false || !record->accountID) return {};
    return *record->accountID + ":" + record->device;
  } catch (...) {
    return {};
  }
}

std::vector<std::string_view> API::splitDroppingEmpty(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  // Using <= lets the last piece be taken. For "a//b/": "a" (0–1), an empty piece skipped, "b"
  // (3–4), then a final empty piece at 5; start becomes 6 and the loop ends. Empty text yields no
  // pieces.
  while (start <= text.size()) {
    std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

std::string API::mediaContext(std::string_view path) {
  auto pieces = components(path);
  // The code must be exactly six upper-case letters or digits, so "contexts/ab12cd/x" gives the
  // empty string.
  if (pieces.size() < 2 || pieces[0] != "contexts" || pieces[1].size() != 6) return {};
  for (char c : pieces[1]) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return {};
  }
  return std::string(pieces[1]);
}

// Items keep their given order, so the same items in another order make a different key; a missing
// value and an empty value both give "name=". Path "projects" with page=2 gives "projects?page=2".
std::string API::cacheKey(std::string_view path, const std::vector<URLQueryItem>& query) {
  std::string key(path);
  key += '?';
  for (std::size_t i = 0; i < query.size(); ++i) {
    if (i > 0) key += '&';
    key += query[i].name;
    key += '=';
    key += query[i].value.value_or("");
  }
  return key;
}

std::string API::encodeFilename(std::string_view name) {
  // Letters, digits and the characters a path may hold as they are: -._~ !$&'()*+,;= :@ and "/".
  static constexpr std::string_view allowed = "-._~!$&'()*+,;=:@/";
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : name) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 (c != 0 && allowed.find(static_cast<char>(c)) != std::string_view::npos);
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // Each other byte becomes two upper-case hex digits: a space (0x20) gives "%20", and each
      // byte of a multi-byte UTF-8 character is encoded on its own, 0xC3 giving "%C3".
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

Error API::statusError(int status, const Bytes& body) {
  std::string message =
      "The workspace could not complete this request (" + std::to_string(status) + ").";
  boost::system::error_code ec;
  boost::json::value parsed = boost::json::parse(
      std::string_view(reinterpret_cast<const char*>(body.data()), body.size()), ec);
  const boost::json::object* object = ec ? nullptr : parsed.if_object();
  if (object) {
    const boost::json::value* error = object->if_contains("error");
    if (error && error->is_string()) message = std::string(error->get_string());
  }
  // The code is read from the same body even when "error" already replaced the message, and a
  // matching code overrides that message.
  const boost::json::value* code = object ? object->if_contains("code") : nullptr;
  if (code && code->is_string() &&
      (code->get_string() == "private_scope_unavailable" ||
       code->get_string() == "standard_scope_unavailable")) {
    message =
        "Tamrel could not verify access to this workspace. Refresh the page. If it still fails, "
        "sign in again; encrypted work also needs its connected runtime online.";
  } else if (message == "This item has not finished syncing to encrypted storage yet.") {
    message =
        "This encrypted item is still syncing. Keep the device that created it online, then "
        "refresh.";
  }
  return Error("Tamrel", status, std::move(message));
}

boost::asio::awaitable<Session> API::loadSession() {
  RequestOptions options;
  // Without a resend, a refused "session" read fails outright instead of calling loadSession again
  // from fetch's retry.
  options.retry = false;
  Session session = co_await request<Session>("session", std::move(options));
  fields->token = session.token;
  co_return session;
}

boost::asio::awaitable<void> API::fetchPrivateToken() {
  URLRequest request(TamrelConnection::baseURL().appendingPathComponent("session"));
  // Sent straight through the engine's session, bypassing the caches and TamrelNetwork; any status
  // other than 200 is an authentication error.
  auto [body, response] = co_await fields->session->data(std::move(request));
  if (response.statusCode != 200) throw url_error::make(url_error::userAuthenticationRequired);
  Session session = coding::decode<Session>(
      std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  fields->privateToken = session.token;
}

boost::asio::awaitable<Bytes> API::fetch(std::string path, RequestOptions options) {
  Caches& state = caches();
  const bool read = options.method == "GET";

  // A new account scope empties everything of the old one.
  std::string scope = accountScope();
  if (scope != state.scope) {
    state.scope = scope;
    state.responses.clear();
    state.preloaded.clear();
    state.generation += 1;
    state.navigationRevision.clear();
    // The distant past lets the next syncNavigation ask at once for the new account.
    state.lastNavigationSync = -1e300;
    state.catalogues.clear();
    state.partialCatalogues.clear();
  }

  const bool keep = keepsCache(path, options.json);
  const bool browser = path.starts_with("contexts/") && path.ends_with("/browser");
  if (!read) {
    if (keep && path.starts_with("contexts/")) {
      auto pieces = components(path);
      // The prefix is "contexts/AB12CD/" for a conversation, so only that conversation's preloaded
      // pages go.
      std::string prefix = pieces.size() >= 2
                               ? std::string(pieces[0]) + "/" + std::string(pieces[1]) + "/"
                               : std::string(pieces.at(0)) + "/";
      std::erase_if(state.preloaded,
                    [&](const auto& entry) { return entry.first.starts_with(prefix); });
    }
    // Clearing before the send as well as after it stops reads made during the send from getting
    // old answers.
    if (!keep && !browser) clearResponses(state);
  }
  const std::int64_t snapshot = state.generation;
  const std::string key = cacheKey(path, options.query);

  bool store = false;
  if (read) {
    const bool cacheable = !scope.empty() && isCacheable(path, options.query);
    if (!options.fresh) {
      // A preloaded page is handed out once, since extract removes it, and is used even when the
      // scope is empty.
      if (auto taken = state.preloaded.extract(key)) co_return std::move(taken.mapped());
    }
    if (cacheable && !options.fresh) {
      auto hit = state.responses.find(key);
      if (hit != state.responses.end()) {
        // The stale entry is still returned at once; the refreshing set allows one background
        // refresh per key.
        if (clock::now() - hit->second.second >= 60 && !state.refreshing.contains(key)) {
          state.refreshing.insert(key);
          API twin(fields);
          spawn([twin, key, path, query = options.query]() mutable {
            return twin.refreshInBackground(key, path, query);
          });
        }
        co_return hit->second.first;
      }
    }
    store = cacheable;
  }

  std::optional<URL> url;
  // Paths under "/api/" resolve against the origin, not the mobile base URL.
  if (path.starts_with("/api/")) {
    url = URL::parse(std::string(TamrelConnection::origin()) + path);
    if (!url) throw url_error::make(url_error::badURL, path);
  } else {
    url = TamrelConnection::baseURL().appendingPathComponent(path);
  }
  if (!options.query.empty()) url = url->settingQueryItems(options.query);

  URLRequest request(*url);
  request.timeoutInterval = std::chrono::seconds(60);
  request.httpMethod = options.method;
  request.setValue(TamrelConnection::origin(), "Origin");
  const bool relayed = TamrelNetwork::isRelayed(*url);

  // The private token is fetched lazily, only for the first mutation that is not relayed.
  if (!relayed && !read && fields->privateToken.empty()) co_await fetchPrivateToken();
  if (!read) request.setValue(relayed ? fields->token : fields->privateToken, "X-Dashboard-Token");

  if (options.json) {
    request.httpBody = bytesOf(json::write(*options.json));
    request.setValue("application/json", "Content-Type");
  }
  if (options.body) {
    // Set after the JSON, so the raw body and its Content-Type replace both.
    request.httpBody = *options.body;
    request.setValue("application/octet-stream", "Content-Type");
  }
  if (options.filename) request.setValue(encodeFilename(*options.filename), "X-Filename");

  auto [body, response] = co_await TamrelNetwork::data(std::move(request), *fields->session);

  // A read is resent once with retry off; a relayed one first renews the session token, while for
  // others the private token is cleared so the next mutation fetches a new one.
  if (response.statusCode == 403 && options.retry && read) {
    if (relayed) {
      co_await loadSession();
    } else {
      fields->privateToken.clear();
    }
    options.retry = false;
    co_return co_await fetch(std::move(path), std::move(options));
  }
  if (response.statusCode < 200 || response.statusCode > 299) {
    throw statusError(response.statusCode, body);
  }
  // An answer for an account that is no longer the device's is never used.
  if (accountScope() != scope) throw CancellationError();

  if (read) {
    if (options.query.empty()) body = mergePrivateCatalogue(body, path, response);
    // A fresh read of a message page is kept as a preloaded page for the next plain read to take,
    // unless a clearing happened meanwhile.
    if (options.fresh && path.starts_with("contexts/") && path.ends_with("/messages") &&
        state.generation == snapshot) {
      state.preloaded[key] = body;
    }
  }
  if (store && state.generation == snapshot) state.responses[key] = {body, clock::now()};
  // Clearing again after the answer drops anything stored while the mutation was in flight.
  if (!read && !keep && !browser) clearResponses(state);
  co_return body;
}

}  // namespace tamrel
