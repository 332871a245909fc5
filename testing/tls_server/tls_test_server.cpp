/*
 * Serves HTTPS on an ephemeral loopback port for tests. The constructor issues a certificate,
 * configures the TLS context, binds the acceptor and spawns the accept loop. Each accepted socket
 * gets its own serve coroutine, which handshakes, reads requests one after another, logs them,
 * hands matching upgrades to their handler, applies the first matching fault and asks the route
 * handler for the answer. All of this shares one State through shared_ptr, so coroutines keep it
 * alive after the server object is gone. Only the log and counters are locked; routes, faults,
 * streams and delays are used without the lock.
 */
#include "testing/tls_server/tls_test_server.hpp"

#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "testing/tls_server/accepted_stream.hpp"
#include "testing/tls_server/response_writer.hpp"

namespace tamrel {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::use_awaitable;

// A request whose body exceeds 64 MiB makes the read fail, and that connection ends without an
// answer.
constexpr std::size_t requestBodyLimit = 64 * 1024 * 1024;

struct Route {
  std::string method;
  std::string path;
  bool prefix = false;
  ServerHandler handler;
};

// An empty route or fault method matches every request method.
bool methodMatches(const std::string& routeMethod, const std::string& method) {
  return routeMethod.empty() || routeMethod == method;
}

}  // namespace

ServerResponse ServerResponse::text(unsigned status, std::string body) {
  ServerResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers.set("Content-Type", "text/plain");
  return r;
}

ServerResponse ServerResponse::redirect(unsigned status, std::string location) {
  ServerResponse r;
  r.status = status;
  r.headers.set("Location", location);
  return r;
}

// Coroutines take shared_from_this, so the State outlives the TLSTestServer while any of them
// still runs.
struct TLSTestServer::State : std::enable_shared_from_this<TLSTestServer::State> {
  State(asio::io_context& loop) : loop(loop), acceptor(loop) {}

  asio::io_context& loop;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor;
  std::uint16_t port = 0;
  bool stopped = false;
  std::vector<Route> routes;
  std::vector<std::pair<std::string, UpgradeHandler>> upgrades;
  std::vector<ServerFault> faults;
  // Weak pointers let stop() close the connections still alive without keeping finished ones;
  // expired entries are pruned at each accept.
  std::vector<std::weak_ptr<AcceptedStream>> streams;
  std::vector<std::shared_ptr<asio::steady_timer>> delays;  // faults' delays under way

  mutable std::mutex mutex;  // guards the log and the counters
  std::vector<ServerRequest> log;
  std::size_t accepted = 0;
  // `open` counts connections now in serve; `peak` is the highest value `open` has reached.
  std::size_t open = 0;
  std::size_t peak = 0;

  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> serve(tcp::socket socket);
  asio::awaitable<ServerResponse> answer(const ServerRequest& request);
  std::optional<ServerFault> takeFault(const std::string& method, const std::string& path);
  const Route* findRoute(const std::string& method, const std::string& path) const;
  void closeConnection(AcceptedStream& s);
};

// Exact routes win first, and the earliest registered one wins among them. Otherwise the longest
// matching prefix wins, and the strict `>` keeps the earlier route on a tie. Example: with
// prefixes "/a" and "/a/b", the path "/a/b/c" goes to "/a/b".
const Route* TLSTestServer::State::findRoute(const std::string& method,
                                             const std::string& path) const {
  for (const auto& r : routes)
    if (!r.prefix && r.path == path && methodMatches(r.method, method)) return &r;
  const Route* best = nullptr;
  for (const auto& r : routes) {
    if (r.prefix && path.starts_with(r.path) && methodMatches(r.method, method) &&
        (!best || r.path.size() > best->path.size()))
      best = &r;
  }
  return best;
}

// The first matching fault in the order added is returned as a copy taken before its count
// changes. A positive count drops by one, and the fault is erased at zero; a count of -1 is never
// erased. Returning right after erase keeps the invalidated iterator unused.
std::optional<ServerFault> TLSTestServer::State::takeFault(const std::string& method,
                                                           const std::string& path) {
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    if (!path.starts_with(it->pathPrefix) || !methodMatches(it->method, method)) continue;
    ServerFault fault = *it;
    if (it->count > 0 && --it->count == 0) faults.erase(it);
    return fault;
  }
  return std::nullopt;
}

// Unrouted requests get 404. A std::exception from the handler becomes a 500 whose body carries
// its message.
asio::awaitable<ServerResponse> TLSTestServer::State::answer(const ServerRequest& request) {
  const Route* route = findRoute(request.method, request.path);
  if (!route)
    co_return ServerResponse::text(404, "no route for " + request.method + " " + request.path);
  ServerHandler handler = route->handler;  // routes may change while the handler runs
  // The message is carried out of the catch block and answered after it.
  std::string failure;
  try {
    co_return co_await handler(request);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return ServerResponse::text(500, "handler failed: " + failure);
}

// Only the TCP layer is shut, so no TLS close_notify is sent; errors such as an already closed
// socket are ignored.
void TLSTestServer::State::closeConnection(AcceptedStream& s) {
  boost::system::error_code ec;
  auto& socket = beast::get_lowest_layer(s.stream);
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

asio::awaitable<void> TLSTestServer::State::acceptLoop() {
  auto self = shared_from_this();
  while (!stopped) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(use_awaitable));
    // stop() closes the acceptor, which makes the accept fail and ends the loop.
    if (ec || stopped) break;
    // Each connection runs in its own detached coroutine, so one held request does not stall the
    // others.
    asio::co_spawn(loop, serve(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> TLSTestServer::State::serve(tcp::socket socket) {
  auto self = shared_from_this();
  // The stream is shared so an upgrade handler can keep the connection beyond this coroutine.
  auto s = std::make_shared<AcceptedStream>(std::move(socket), tls);
  std::size_t connection;
  {
    std::lock_guard lock(mutex);
    connection = ++accepted;
    peak = std::max(peak, ++open);
  }
  std::erase_if(streams, [](auto& w) { return w.expired(); });
  streams.push_back(s);
  // The guard decrements `open` on every exit from serve, co_return and exceptions alike.
  struct Closed {
    State* state;
    ~Closed() {
      std::lock_guard lock(state->mutex);
      --state->open;
    }
  } closed{this};

  auto [hec] = co_await s->stream.async_handshake(asio::ssl::stream_base::server,
                                                  asio::as_tuple(use_awaitable));
  // A failed handshake ends the connection, which is still counted in `accepted`.
  if (hec) co_return;

  for (std::size_t onConnection = 1; !stopped; ++onConnection) {
    // The parser is fresh for each request, while s->buffer persists, so bytes already read past
    // one request serve the next.
    http::request_parser<http::string_body> parser;
    parser.body_limit(requestBodyLimit);
    auto [rec, n] =
        co_await http::async_read(s->stream, s->buffer, parser, asio::as_tuple(use_awaitable));
    if (rec) co_return;
    auto message = parser.release();

    ServerRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    // When there is no "?", find gives npos and the whole target is the path; "/a?b=1" gives "/a".
    request.path = request.target.substr(0, request.target.find('?'));
    for (const auto& field : message)
      request.headers.add(std::string(field.name_string()), std::string(field.value()));
    request.body = message.body();
    request.connection = connection;
    request.onConnection = onConnection;
    {
      std::lock_guard lock(mutex);
      // Logging comes before routing, so requests that are upgraded, faulted or unrouted are
      // logged too.
      log.push_back(request);
    }

    // Only an upgrade whose path exactly matches an upgrade route is handed over, and it consumes
    // no fault. Any other upgrade request goes through normal routing.
    if (beast::websocket::is_upgrade(message)) {
      for (const auto& [path, handler] : upgrades) {
        if (path != request.path) continue;
        s->request = std::move(message);
        auto h = handler;
        co_await h(s);
        co_return;
      }
    }

    // Each request that reaches this point consumes one use of the first matching fault.
    auto fault = takeFault(request.method, request.path);
    if (fault && fault->delay.count() > 0) {
      // stop() ends the wait: a test may hold an answer far longer than it runs.
      auto timer = std::make_shared<asio::steady_timer>(loop, fault->delay);
      delays.push_back(timer);
      co_await timer->async_wait(asio::as_tuple(use_awaitable));
      std::erase(delays, timer);
      // A wait cancelled by stop() ends the connection without an answer.
      if (stopped) co_return;
    }
    if (fault && fault->closeWithoutAnswer) {
      closeConnection(*s);
      co_return;
    }
    ServerResponse response = co_await answer(request);
    // If the server stopped while the handler ran, its answer is dropped.
    if (stopped) co_return;
    if (response.closeWithoutAnswer) {
      closeConnection(*s);
      co_return;
    }
    // The fault's status overrides the handler's. bodyBytes replaces both body and chunks with
    // that many 'x' bytes.
    if (fault && fault->status) response.status = *fault->status;
    if (fault && fault->bodyBytes) {
      response.chunks.clear();
      response.body.assign(*fault->bodyBytes, 'x');
    }

    bool keepAlive = message.keep_alive();
    auto wec = co_await writeResponse(*s, response, message.version(), keepAlive,
                                      message.method() == http::verb::head);
    if (wec) co_return;
    // Without keep-alive, a TLS shutdown follows the response and the connection ends.
    if (!keepAlive) {
      co_await s->stream.async_shutdown(asio::as_tuple(use_awaitable));
      co_return;
    }
  }
}

TLSTestServer::TLSTestServer(asio::io_context& loop, const TestCertificateAuthority& ca,
                             std::vector<std::string> hostNames)
    : state_(std::make_shared<State>(loop)) {
  ServerCertificate cert = ca.issue(hostNames);
  auto& tls = state_->tls;
  // TLS 1.2 is the lowest version allowed.
  tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                  asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                  asio::ssl::context::no_tlsv1_1);
  tls.use_certificate_chain(asio::buffer(cert.certificatePEM));
  tls.use_private_key(asio::buffer(cert.privateKeyPEM), asio::ssl::context::pem);

  // Port 0 asks the kernel for a free port, which is read back after bind.
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  state_->port = state_->acceptor.local_endpoint().port();
  // The callable holds the state until the loop first runs the accept loop (which then holds it
  // itself), so a server destroyed before that leaves nothing dangling.
  asio::co_spawn(loop, [state = state_] { return state->acceptLoop(); }, asio::detached);
}

TLSTestServer::~TLSTestServer() {
  stop();
}

std::uint16_t TLSTestServer::port() const {
  return state_->port;
}

void TLSTestServer::route(std::string method, std::string path, ServerHandler handler) {
  // Routes are only appended; among equal exact paths the first registered one keeps winning.
  state_->routes.push_back({std::move(method), std::move(path), false, std::move(handler)});
}

void TLSTestServer::routePrefix(std::string method, std::string prefix, ServerHandler handler) {
  state_->routes.push_back({std::move(method), std::move(prefix), true, std::move(handler)});
}

void TLSTestServer::upgrade(std::string path, UpgradeHandler handler) {
  state_->upgrades.emplace_back(std::move(path), std::move(handler));
}

void TLSTestServer::addFault(ServerFault fault) {
  state_->faults.push_back(std::move(fault));
}

std::vector<ServerRequest> TLSTestServer::requests() const {
  std::lock_guard lock(state_->mutex);
  // The log is copied under the lock, so callers on other threads get a snapshot.
  return state_->log;
}

std::size_t TLSTestServer::connectionsAccepted() const {
  std::lock_guard lock(state_->mutex);
  return state_->accepted;
}

std::size_t TLSTestServer::peakOpenConnections() const {
  std::lock_guard lock(state_->mutex);
  return state_->peak;
}

void TLSTestServer::stop() {
  // A second call, such as from the destructor after an explicit stop(), does nothing.
  if (state_->stopped) return;
  state_->stopped = true;
  boost::system::error_code ec;
  state_->acceptor.close(ec);
  for (auto& weak : state_->streams)
    if (auto s = weak.lock()) state_->closeConnection(*s);
  state_->streams.clear();
  // A cancelled timer wakes its serve coroutine, which then sees `stopped` and returns.
  for (auto& timer : state_->delays) timer->cancel();
}

}  // namespace tamrel
