#pragma once
// The network switch. Requests for the workspace host's mobile API (apart from the dashboard
// area and two exact paths) are relayed through EncryptedTransport::shared(), which seals them
// for the user's workspace runtime; every other request goes to the URL session the caller
// supplies. A plain fetch and a windowed download complete the set.
//
// The operations hold no state and run on the caller's executor. Tests replace the relay and
// the process's shared session for a scope with TamrelNetwork::Routes.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "platform/net/url.hpp"
#include "platform/net/url_request.hpp"
#include "platform/net/url_session.hpp"

namespace tamrel {

struct TamrelConnection {
  // "https://" and the workspace host's name: the Origin header of every API request.
  static std::string_view origin();
  // The mobile API's base, made once on first use; relative request paths are appended to it.
  static const URL& baseURL();
};

// The three numbers of a "Content-Range: bytes first-last/total" header.
struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::uint64_t total = 0;
};

struct TamrelNetwork {
  using Reply = std::pair<Bytes, HTTPResponse>;
  using Relay = std::function<boost::asio::awaitable<Reply>(URLRequest)>;

  static constexpr std::string_view relayedPrefix = "/api/mobile/v1/";
  static constexpr std::string_view excludedPrefix = "/api/mobile/v1/dashboard/";
  static constexpr std::chrono::seconds requestTimeout{60};
  static constexpr std::uint64_t downloadWindow = 1'048'576;
  static constexpr std::uint64_t largestDownload = 536'870'912;

  // Whether a request for `url` travels through the encrypted transport: the URL's host equals
  // the workspace host exactly, and its decoded path lies under the mobile API outside the
  // excluded areas. Scheme, port, query and fragment play no part.
  static bool isRelayed(const URL& url);

  // Sends `request` through the encrypted transport when its URL is relayed, else through
  // `session`. Errors of either road reach the caller unchanged.
  static boost::asio::awaitable<Reply> data(URLRequest request, URLSession& session);
  // GET `url` with a 60-second time-out on the process's shared session (relayed if it is).
  static boost::asio::awaitable<Reply> data(URL url);
  // Downloads `url` into a new file in the temporary directory, created exclusively with mode
  // 0600 and never through a link. A relayed download is fetched in 1 MiB ranged windows, one
  // after another. The caller owns the returned file. On failure no file is left behind.
  static boost::asio::awaitable<std::pair<std::filesystem::path, HTTPResponse>> download(URL url);

  // Reads a Content-Range value; none when it does not have the form "bytes first-last/total"
  // with three decimal numbers (empty pieces between separators are dropped).
  static std::optional<ContentRange> parseContentRange(std::string_view value);

  // The process's shared URL session (default settings), made on first use.
  static URLSession& sharedSession();

  // For its lifetime, relayed requests go to `relay` and the shared session is `shared` (either
  // may be empty to keep the usual one). Scopes nest.
  class Routes {
   public:
    Routes(Relay relay, std::shared_ptr<URLSession> shared);
    ~Routes();
    Routes(const Routes&) = delete;
    Routes& operator=(const Routes&) = delete;

    Relay relay;
    std::shared_ptr<URLSession> shared;
    Routes* previous = nullptr;
  };
};

}  // namespace tamrel
