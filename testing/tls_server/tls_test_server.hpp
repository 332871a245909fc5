#pragma once
// An HTTPS server on 127.0.0.1 for tests and the demo, on which the service, workspace-host and
// lab-server doubles are built. It listens on an ephemeral port with a certificate issued at
// start by a test CA, keeps connections alive, routes requests by method and path (exact paths
// first, then the longest matching prefix) to coroutine handlers, which may hold a request open
// as long as they like, logs every request, and applies fault knobs. A route can take over the
// connection after an upgrade request (WebSocket): see accepted_stream.hpp.
//
// Everything runs on the loop given at construction; the log and counters may be read from
// another thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/net/http_headers.hpp"
#include "testing/tls_server/test_certificate_authority.hpp"

namespace boost::asio {
class io_context;
}

namespace tamrel {

struct ServerRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // the target up to its "?"
  HTTPHeaders headers;
  std::string body;
  std::size_t connection = 0;  // 1 for the first connection the server accepted, and so on
  std::size_t onConnection = 0;  // 1 for the first request on its connection, and so on
};

struct ServerResponse {
  unsigned status = 200;
  HTTPHeaders headers;
  std::string body;
  // When not empty, these are sent instead of `body`, with chunked transfer coding, one chunk
  // per element and `chunkInterval` between chunks.
  std::vector<std::string> chunks;
  std::chrono::milliseconds chunkInterval{0};
  // Close the connection instead of answering: the work was done, the answer is lost.
  bool closeWithoutAnswer = false;

  static ServerResponse text(unsigned status, std::string body);
  static ServerResponse redirect(unsigned status, std::string location);
};

using ServerHandler = std::function<boost::asio::awaitable<ServerResponse>(ServerRequest)>;

// The connection of an upgrade request, handed to an upgrade route (accepted_stream.hpp).
struct AcceptedStream;
using UpgradeHandler = std::function<boost::asio::awaitable<void>(std::shared_ptr<AcceptedStream>)>;

// Answers an upgrade request with `response` instead of taking the connection over; the
// connection is not kept alive after it.
boost::asio::awaitable<void> refuseUpgrade(AcceptedStream& accepted, ServerResponse response);

// A fault applied to the requests whose path begins with `pathPrefix` (all when empty), the
// next `count` of them (every one when -1). Faults are tried in the order added.
struct ServerFault {
  std::string pathPrefix{};
  int count = -1;
  std::chrono::milliseconds delay{0};      // wait this long before answering
  bool closeWithoutAnswer = false;         // close the connection instead of answering
  std::optional<std::size_t> bodyBytes{};  // answer with this many bytes of filler as the body
  std::optional<unsigned> status{};        // answer with this status
  std::string method{};                    // only requests with this method ("" for any)
};

class TLSTestServer {
 public:
  // Starts listening on 127.0.0.1 with a certificate for `hostNames` issued by `ca`.
  TLSTestServer(boost::asio::io_context& loop, const TestCertificateAuthority& ca,
                std::vector<std::string> hostNames);
  // Stops the server (see stop()).
  ~TLSTestServer();
  TLSTestServer(const TLSTestServer&) = delete;
  TLSTestServer& operator=(const TLSTestServer&) = delete;

  std::uint16_t port() const;

  // Requests with this method ("" for any) and exactly this path go to `handler`.
  void route(std::string method, std::string path, ServerHandler handler);
  // Requests with this method ("" for any) and a path beginning with `prefix` go to `handler`.
  void routePrefix(std::string method, std::string prefix, ServerHandler handler);
  // Upgrade requests for exactly this path hand their connection to `handler`.
  void upgrade(std::string path, UpgradeHandler handler);
  void addFault(ServerFault fault);

  // Every request received, in order.
  std::vector<ServerRequest> requests() const;
  std::size_t connectionsAccepted() const;
  // The most connections that were open at one time.
  std::size_t peakOpenConnections() const;

  // Stops accepting, closes every open connection and ends the faults' delays under way.
  // Handlers still running finish unheard.
  void stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tamrel
