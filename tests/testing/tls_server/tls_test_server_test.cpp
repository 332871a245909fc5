// The TLS test server kit, exercised through the URL session and, for the upgrade hook, a
// WebSocket client.

#include "testing/tls_server/tls_test_server.hpp"

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "platform/errors/error.hpp"
#include "platform/net/curl_url_session.hpp"
#include "testing/tls_server/accepted_stream.hpp"
#include "testing/tls_server/loop_runner.hpp"

namespace tamrel {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace std::chrono_literals;

ServerHandler answer(std::string text) {
  return [text](ServerRequest) -> asio::awaitable<ServerResponse> {
    co_return ServerResponse::text(200, text);
  };
}

class TLSTestServerTest : public ::testing::Test {
 protected:
  URLSessionConfiguration configuration() {
    URLSessionConfiguration c;
    c.connectTo = {{"workspace.tamrel.test", 443, server.port()}};
    c.additionalTrustedCertificatesPEM = ca.certificatePEM();
    return c;
  }

  // (status, body) of a request, or (URL error code, "") when it fails.
  std::pair<long, std::string> send(std::string method, std::string target, std::string body = {}) {
    URLRequest r(*URL::parse("https://workspace.tamrel.test" + target));
    r.httpMethod = method;
    if (!body.empty()) r.httpBody = Bytes(body.begin(), body.end());
    try {
      auto [bytes, response] = runUntilDone(loop, session.data(r));
      return {response.statusCode, std::string(bytes.begin(), bytes.end())};
    } catch (const Error& e) {
      return {e.code(), ""};
    }
  }

  asio::io_context loop;
  TestCertificateAuthority ca;
  TLSTestServer server{loop, ca, {"workspace.tamrel.test", "127.0.0.1"}};
  CurlURLSession session{loop, configuration()};
};

TEST_F(TLSTestServerTest, RoutesByMethodThenExactPathThenLongestPrefix) {
  server.route("GET", "/v1/auth/session", answer("exact"));
  server.routePrefix("GET", "/v1/", answer("v1"));
  server.routePrefix("GET", "/v1/private/", answer("private"));
  server.routePrefix("", "/any/", answer("any method"));
  server.route("POST", "/v1/auth/session", [](ServerRequest r) -> asio::awaitable<ServerResponse> {
    co_return ServerResponse::text(201, r.method + " " + r.body + " " + r.target);
  });

  struct Case {
    std::string method, target;
    long status;
    std::string body;
  };
  const Case cases[] = {
      {"GET", "/v1/auth/session", 200, "exact"},
      {"GET", "/v1/auth/session?x=1", 200, "exact"},
      {"POST", "/v1/auth/session?x=1", 201, "POST payload /v1/auth/session?x=1"},
      {"GET", "/v1/auth/sessions", 200, "v1"},
      {"GET", "/v1/private/views/abc", 200, "private"},
      {"DELETE", "/any/thing", 200, "any method"},
      {"DELETE", "/v1/auth/session", 404, "no route for DELETE /v1/auth/session"},
      {"GET", "/v2/x", 404, "no route for GET /v2/x"},
  };
  for (const auto& c : cases) {
    auto [status, body] = send(c.method, c.target, c.method == "POST" ? "payload" : "");
    EXPECT_EQ(status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(body, c.body) << c.method << " " << c.target;
  }
  auto log = server.requests();
  ASSERT_EQ(log.size(), std::size(cases));
  EXPECT_EQ(log[2].path, "/v1/auth/session");
  EXPECT_EQ(log[2].target, "/v1/auth/session?x=1");
  EXPECT_EQ(log[2].body, "payload");
  EXPECT_EQ(server.connectionsAccepted(), 1u);  // kept alive throughout
}

TEST_F(TLSTestServerTest, FaultKnobsApplyToMatchingRequestsForTheirCount) {
  server.routePrefix("GET", "/", answer("fine"));
  server.addFault({.pathPrefix = "/status", .count = 1, .status = 503});
  server.addFault({.pathPrefix = "/big", .bodyBytes = 70'000});
  server.addFault({.pathPrefix = "/drop", .count = 2, .closeWithoutAnswer = true});
  server.addFault({.pathPrefix = "/slow", .count = 1, .delay = 200ms});

  EXPECT_EQ(send("GET", "/status"), std::make_pair(503L, std::string("fine")));
  EXPECT_EQ(send("GET", "/status"), std::make_pair(200L, std::string("fine")));
  EXPECT_EQ(send("GET", "/big").second, std::string(70'000, 'x'));
  EXPECT_EQ(send("GET", "/big").second.size(), 70'000u);
  // A request that finds its kept-alive connection closed is sent once more on a new one, so
  // one failure takes both drops.
  auto before = server.requests().size();
  EXPECT_EQ(send("GET", "/drop").first, url_error::networkConnectionLost);
  EXPECT_EQ(server.requests().size(), before + 2);
  EXPECT_EQ(send("GET", "/drop").first, 200);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(send("GET", "/slow").first, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
  EXPECT_EQ(send("GET", "/other"), std::make_pair(200L, std::string("fine")));
}

TEST_F(TLSTestServerTest, HandlerFailureBecomesA500AndTheServerCarriesOn) {
  server.route("GET", "/throws", [](ServerRequest) -> asio::awaitable<ServerResponse> {
    throw std::runtime_error("broken double");
    co_return ServerResponse{};
  });
  server.route("GET", "/ok", answer("ok"));
  EXPECT_EQ(send("GET", "/throws"),
            std::make_pair(500L, std::string("handler failed: broken double")));
  EXPECT_EQ(send("GET", "/ok"), std::make_pair(200L, std::string("ok")));
}

TEST_F(TLSTestServerTest, StopClosesOpenConnectionsAndRefusesNewOnes) {
  server.route("GET", "/ok", answer("ok"));
  EXPECT_EQ(send("GET", "/ok").first, 200);
  server.stop();
  long failure = send("GET", "/ok").first;
  EXPECT_TRUE(failure == url_error::networkConnectionLost ||
              failure == url_error::cannotConnectToHost)
      << failure;
}

// An upgrade route takes the connection over; here a WebSocket echo, as the lab-server double
// will use it, reached by a Beast WebSocket client that checks the test certificate.
TEST_F(TLSTestServerTest, UpgradeRouteHandsTheConnectionToAWebSocketHandler) {
  server.upgrade(
      "/lab-packets", [](std::shared_ptr<AcceptedStream> accepted) -> asio::awaitable<void> {
        beast::websocket::stream<beast::ssl_stream<beast::tcp_stream>&> ws(accepted->stream);
        co_await ws.async_accept(accepted->request, asio::use_awaitable);
        beast::flat_buffer buffer;
        co_await ws.async_read(buffer, asio::use_awaitable);
        ws.binary(true);
        co_await ws.async_write(buffer.data(), asio::use_awaitable);
        co_await ws.async_close(beast::websocket::close_code::going_away, asio::use_awaitable);
      });

  auto client = [&]() -> asio::awaitable<std::string> {
    asio::ssl::context tls(asio::ssl::context::tls_client);
    tls.add_certificate_authority(asio::buffer(ca.certificatePEM()));
    tls.set_verify_mode(asio::ssl::verify_peer);
    tls.set_verify_callback(asio::ssl::host_name_verification("workspace.tamrel.test"));
    beast::websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(loop, tls);
    asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), server.port());
    co_await beast::get_lowest_layer(ws).async_connect(endpoint, asio::use_awaitable);
    SSL_set_tlsext_host_name(ws.next_layer().native_handle(), "workspace.tamrel.test");
    co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
    co_await ws.async_handshake("workspace.tamrel.test", "/lab-packets", asio::use_awaitable);
    ws.binary(true);
    std::string hello = "H";
    co_await ws.async_write(asio::buffer(hello), asio::use_awaitable);
    beast::flat_buffer buffer;
    co_await ws.async_read(buffer, asio::use_awaitable);
    std::string echoed = beast::buffers_to_string(buffer.data());
    auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    EXPECT_EQ(ec, beast::websocket::error::closed);
    EXPECT_EQ(ws.reason().code, beast::websocket::close_code::going_away);
    co_return echoed;
  };
  EXPECT_EQ(runUntilDone(loop, client()), "H");
  auto log = server.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].path, "/lab-packets");
  EXPECT_EQ(log[0].headers.value("upgrade"), "websocket");
}

}  // namespace
}  // namespace tamrel
