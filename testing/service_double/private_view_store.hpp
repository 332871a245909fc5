#pragma once
// The service host's store of private views, part of the service double:
//
//   GET /v1/private/views/<address>   the view sealed for the device whose session token is the
//                                     bearer (HPKE auth mode by the server's key, info
//                                     "private-view-response"), with "X-Tamrel-Private-Online"
//                                     and "X-Tamrel-View-Checked-At"; 404 for a view not stored
//
// Views are put by their canonical route, written out by the caller: the store computes the
// address itself (the X25519 agreement of the server key with the device's public key, HKDF
// under the built-in address label, HMAC of the route), so a client that canonicalises or
// addresses a route differently reads nothing. Views are sealed when put. Runs on the double's
// loop.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "testing/tls_server/tls_test_server.hpp"

namespace tamrel {

struct ServiceDevice;

// One saved view and how the service answers for it.
struct StoredView {
  // The canonical route; it is the frame's "path" and the source of the address.
  std::string path;
  std::string body;
  // The stored answer's own headers (the frame's "headers").
  std::map<std::string, std::string> headers = {{"Content-Type", "application/json"}};
  std::int64_t revision = 1;
  // Seconds since 1970; none: the time of the put.
  std::optional<double> syncedAt;
  // The body goes into the frame as deflate-raw.
  bool compress = false;
  // Applied to the frame's metadata after it is built: each key set to its value, or removed
  // when the value is null (wrong identity fields and the like).
  boost::json::object metadataChanges;
  // "X-Tamrel-Private-Online": "true" when online, else "false"; `onlineHeader` replaces it.
  bool online = true;
  std::optional<std::string> onlineHeader;
  // "X-Tamrel-View-Checked-At", when set.
  std::optional<std::string> checkedAt;
  std::string contentType = "application/octet-stream";
  // The sealed reply cut, or padded with zero bytes, to this many bytes.
  std::optional<std::size_t> replySize;
  unsigned status = 200;
};

// One page of a conversation's stored history: its canonical route and its messages.
struct StoredHistoryPage {
  std::string path;
  boost::json::array messages;
  // Other members of the page object.
  boost::json::object extra;
  // The index's "first" for the page when it is not the page's oldest counted message (an entry
  // left behind by an earlier sync).
  std::optional<boost::json::array> first = std::nullopt;
};

class PrivateViewStore {
 public:
  // `sessionDevice` names the device of a live session token, or none.
  PrivateViewStore(TLSTestServer& server,
                   std::function<std::optional<std::string>(std::string_view token)> sessionDevice);
  ~PrivateViewStore();
  PrivateViewStore(const PrivateViewStore&) = delete;
  PrivateViewStore& operator=(const PrivateViewStore&) = delete;

  // The address of `path` for `device` (which must have a public key and an account).
  std::string address(const ServiceDevice& device, std::string_view path) const;
  // Stores (or replaces) a view; returns its address.
  std::string put(const ServiceDevice& device, StoredView view);
  void remove(const ServiceDevice& device, std::string_view path);

  // A view rendered at each read, as a workspace renders its live views: a read of `path` for
  // `device`, when no view of that path is stored, asks `render` for it (none: 404).
  using Render =
      std::function<boost::asio::awaitable<std::optional<StoredView>>(std::string path)>;
  void renderOnRead(const ServiceDevice& device, std::string path, Render render);

  // A saved file at `manifest.path`: one chunk view per 4,194,304 bytes at
  // "chunk/<sha256>/<index>", and the manifest view ({"size", "sha256", "chunks": [{"path",
  // "id"}]}, header "X-Tamrel-View-Chunks": "1" beside `manifest.headers`). Returns the
  // manifest object.
  boost::json::object putFile(const ServiceDevice& device, StoredView manifest,
                              std::span<const std::uint8_t> file);

  // A conversation's history: every page's view, and the index "history-index/<code>" listing
  // the pages in the given order, each with its oldest counted message as "first" (or the
  // page's own `first`).
  void putHistory(const ServiceDevice& device, std::string_view code,
                  const std::vector<StoredHistoryPage>& pages);

  // Runs on every view request before it is answered (to change the world under the client).
  void onRequest(std::function<void(const ServerRequest&)> hook);
  // The routes of the views requested, in order ("?" + the address for an unknown one).
  std::vector<std::string> reads() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tamrel
