#pragma once
// The request engine: the one door through which the client core talks to the workspace. An
// extension makes an `API` for one piece of work, calls loadSession() and then request<T>() with
// a path below the mobile API's base. The engine keeps the process-wide response caches coherent
// (a clearing raises the generation; a store needs the generation unchanged since its request
// began), answers cacheable reads from memory, sends everything else through TamrelNetwork,
// retries a refused read once and maps error statuses to errors of domain "Tamrel" that carry the
// service's message.
//
// Everything runs on the process's event loop; the caches are touched only there.
//   core/client/api.cpp          the request, tokens, error mapping
//   core/client/api_caches.cpp   cache rule, catalogue merge, refresh, warming, navigation sync

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/model/coding.hpp"
#include "core/model/core_records.hpp"
#include "platform/net/url.hpp"
#include "platform/net/url_request.hpp"
#include "platform/net/url_session.hpp"

namespace tamrel {

// The arguments of a request besides its path; the defaults are a plain read.
struct RequestOptions {
  // Compared exactly with "GET": any other text (even "get") is a mutating request.
  std::string method = "GET";
  std::optional<boost::json::object> json;
  std::optional<Bytes> body;  // wins over `json` when both are given
  std::optional<std::string> filename;
  bool retry = true;  // one resend of a refused read
  std::vector<URLQueryItem> query;
  bool fresh = false;  // skip the cache read; the answer is still stored
};

class API {
 public:
  // The process-wide stores, shared by every instance of the process.
  struct Caches {
    std::string scope;
    std::map<std::string, std::pair<Bytes, double>> responses;  // key -> (bytes, time stored)
    std::map<std::string, Bytes> preloaded;
    std::int64_t generation = 0;
    std::map<std::string, Bytes> catalogues;
    std::set<std::string> partialCatalogues;
    std::set<std::string> refreshing;
    std::string navigationRevision;
    double lastNavigationSync = -1e300;  // the distant past
    bool warmingProjects = false;
    bool syncingNavigation = false;
  };

  // The navigation sync's answer.
  struct Revision {
    std::string revision;
    static Revision decode(const coding::Decoder& decoder, const boost::json::value& json);
  };

  using Progress = std::function<void(int completed, int total, std::string_view label)>;

  // `session` carries the sends that are not relayed and the private-token fetch; none makes the
  // engine's own (request time-out 20 s, resource time-out 120 s, no cache).
  explicit API(std::shared_ptr<URLSession> session = nullptr);

  static URLSessionConfiguration sessionConfiguration();

  // GET "session" without retry; keeps its token for the mutating relayed requests.
  boost::asio::awaitable<Session> loadSession();

  // One request whose answer decodes into T.
  template <class T>
  boost::asio::awaitable<T> request(std::string path, RequestOptions options = {}) {
    std::string context = mediaContext(path);
    Bytes bytes = co_await fetch(path, options);
    boost::json::object info;
    if (!context.empty()) info["tamrel.mediaContext"] = context;
    co_return coding::decode<T>(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
        std::move(info));
  }

  // The answer bytes of a request, from the caches or the network (what request<T> decodes).
  boost::asio::awaitable<Bytes> fetch(std::string path, RequestOptions options);

  // "account:device" of the enrolled connection record; empty when none is enrolled or the
  // record cannot be read. Never fails.
  static std::string accountScope();

  // The pieces of `text` between separators, empty pieces dropped.
  static std::vector<std::string_view> splitDroppingEmpty(std::string_view text, char separator);
  // The conversation code that a path below "contexts/" names, or empty.
  static std::string mediaContext(std::string_view path);
  // The cache key: the path, "?", and the query items joined with "&".
  static std::string cacheKey(std::string_view path, const std::vector<URLQueryItem>& query);
  // The X-Filename value: the name with every character outside a URL path's allowed set
  // percent-encoded.
  static std::string encodeFilename(std::string_view name);
  // The error of a status outside 200 to 299, with the service's message when it gave one.
  static Error statusError(int status, const Bytes& body);

  // The cache rule: whether a read of `path` with `query` may be cached.
  static bool isCacheable(std::string_view path, const std::vector<URLQueryItem>& query);
  // The items of a catalogue listing: the array itself for "contexts", the "projects" array of
  // the object otherwise; empty when the value does not have that form.
  static std::vector<boost::json::object> catalogueItems(const boost::json::value& value,
                                                         std::string_view path);
  // Keeps the private items of a partial catalogue listing from the last complete one.
  static Bytes mergePrivateCatalogue(const Bytes& bytes, std::string_view path,
                                     const HTTPResponse& response);

  // Refetches a stale cached entry; errors are dropped and the key leaves `refreshing`.
  boost::asio::awaitable<void> refreshInBackground(std::string key, std::string path,
                                                   std::vector<URLQueryItem> query);
  // Fetches both project lists afresh; returns the paths whose fetch failed (none when the
  // account or the generation changed meanwhile, or the task was cancelled).
  boost::asio::awaitable<std::vector<std::string>> preloadProjects(Progress progress);
  boost::asio::awaitable<std::vector<std::string>> rewarmProjects();
  // Asks for the navigation revision at most every 30 seconds; a new one clears the caches and
  // re-warms the project lists.
  boost::asio::awaitable<void> syncNavigation();

  // The process-wide stores.
  static Caches& caches();
  // Empties every store and sets the generation back to 0 (tests).
  static void resetCaches();

  const std::string& token() const { return fields->token; }
  const std::string& privateToken() const { return fields->privateToken; }

 private:
  struct Fields {
    std::string token;
    std::string privateToken;
    std::shared_ptr<URLSession> session;
  };
  explicit API(std::shared_ptr<Fields> shared) : fields(std::move(shared)) {}

  boost::asio::awaitable<void> fetchPrivateToken();
  boost::asio::awaitable<std::vector<std::string>> warm(Progress progress);

  std::shared_ptr<Fields> fields;
};

}  // namespace tamrel
