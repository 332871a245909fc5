// The TLS test server kit, exercised through the URL session and, for the upgrade hook, a
// WebSocket client.

#include "testing/tls_server/tls_test_server.hpp"

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "platform/async/event_loop.hpp"
#include "platform/errors/error.hpp"
#include "platform/net/curl_url_session.hpp"
#include "platform/websocket/web_socket.hpp"
#include "testing/tls_server/loop_runner.hpp"
#include "testing/tls_server/server_web_socket.hpp"

namespace tamrel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Builds a handler that answers any request with status 200 and the given text.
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
    // runUntilDone runs the loop until the transfer ends. A failure thrown as Error comes back as
    // its code with an empty body, so a test compares one pair either way.
    try {
      auto [bytes, response] = runUntilDone(loop, session.data(r));
      return {response.statusCode, std::string(bytes.begin(), bytes.end())};
    } catch (const Error& e) {
      return {e.code(), ""};
    }
  }

  // Members are built in order: the loop and CA, then the server that takes both, then the
  // session, whose configuration() reads server.port() and the CA. This order must stay.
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
  // The query is left out of the path used for matching but kept in target. "/v1/private/" wins
  // over "/v1/" as the longer prefix. An empty method matches any method, and DELETE on a path
  // routed only for GET and POST gets 404 with a message naming it.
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
  // The log has one entry per request, 404s included.
  ASSERT_EQ(log.size(), std::size(cases));
  EXPECT_EQ(log[2].path, "/v1/auth/session");
  EXPECT_EQ(log[2].target, "/v1/auth/session?x=1");
  EXPECT_EQ(log[2].body, "payload");
  // All eight requests went over the one connection.
  EXPECT_EQ(server.connectionsAccepted(), 1u);  // kept alive throughout
}

TEST_F(TLSTestServerTest, FaultKnobsApplyToMatchingRequestsForTheirCount) {
  server.routePrefix("GET", "/", answer("fine"));
  // count limits how many matching requests a fault hits; the /big fault sets none and applies to
  // both of its requests.
  server.addFault({.pathPrefix = "/status", .count = 1, .status = 503});
  server.addFault({.pathPrefix = "/big", .bodyBytes = 70'000});
  server.addFault({.pathPrefix = "/drop", .count = 2, .closeWithoutAnswer = true});
  server.addFault({.pathPrefix = "/slow", .count = 1, .delay = 200ms});

  // The 503 keeps the handler's body, so this fault changes only the status.
  EXPECT_EQ(send("GET", "/status"), std::make_pair(503L, std::string("fine")));
  EXPECT_EQ(send("GET", "/status"), std::make_pair(200L, std::string("fine")));
  // bodyBytes replaces the body with that many 'x' characters.
  EXPECT_EQ(send("GET", "/big").second, std::string(70'000, 'x'));
  EXPECT_EQ(send("GET", "/big").second.size(), 70'000u);
  // A request that finds its kept-alive connection closed is sent once more on a new one, so
  // one failure takes both drops.
  auto before = server.requests().size();
  EXPECT_EQ(send("GET", "/drop").first, url_error::networkConnectionLost);
  // One failed call logs two requests, the first attempt and its resend.
  EXPECT_EQ(server.requests().size(), before + 2);
  // Both drops were spent by that one call, so this request is answered.
  EXPECT_EQ(send("GET", "/drop").first, 200);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(send("GET", "/slow").first, 200);
  // Measured on the steady clock, the 200ms delay is a lower bound on this request's time.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
  EXPECT_EQ(send("GET", "/other"), std::make_pair(200L, std::string("fine")));
}

// The exception's message is carried into the 500 body, and the next request is answered normally.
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
  // Either failure counts: the session may find its kept-alive connection closed, or fail to
  // connect anew.
  EXPECT_TRUE(failure == url_error::networkConnectionLost ||
              failure == url_error::cannotConnectToHost)
      << failure;
}

// A delay under way ends with the server, so a test may hold an answer far longer than it runs
// without leaving a timer behind on its loop.
TEST(TLSTestServerStopTest, StopEndsTheDelaysUnderWay) {
  // Uses its own loop rather than the fixture's, so the loop can be checked for leftover work once
  // the server stops.
  asio::io_context loop;
  TestCertificateAuthority ca;
  TLSTestServer server(loop, ca, {"workspace.tamrel.test"});
  server.route("GET", "/held", answer("late"));
  // An hour's delay holds the answer, so within the test only stop can end it.
  server.addFault({.pathPrefix = "/held", .delay = 1h});
  {
    URLSessionConfiguration c;
    c.connectTo = {{"workspace.tamrel.test", 443, server.port()}};
    c.additionalTrustedCertificatesPEM = ca.certificatePEM();
    CurlURLSession session(loop, c);
    asio::co_spawn(loop, session.data(URLRequest(*URL::parse("https://workspace.tamrel.test/held"))),
                   asio::detached);
    loop.restart();
    // Runs one handler at a time, each wait capped at 60 seconds, until the server has logged the
    // held request, so the request is under its delay when stop is called.
    while (server.requests().empty() && loop.run_one_for(60s) > 0) {
    }
    ASSERT_EQ(server.requests().size(), 1u);
    server.stop();
  }  // the session ends its transfer
  loop.restart();
  // run_for returns early only once no work is left, so a timer still pending from the delay would
  // keep it busy for the whole 60 seconds and leave it not stopped.
  loop.run_for(60s);
  EXPECT_TRUE(loop.stopped()) << "work was left on the loop after the server stopped";
}

// An upgrade route takes the connection over; here a WebSocket echo, as the lab-server double
// uses it, reached by the platform's WebSocket client, which checks the test certificate.
TEST_F(TLSTestServerTest, UpgradeRouteHandsTheConnectionToAWebSocketHandler) {
  // Runs on EventLoop::context() rather than the fixture's loop, because the WebSocket client
  // below is driven through EventLoop.
  TLSTestServer echo(EventLoop::context(), ca, {"workspace.tamrel.test"});
  echo.upgrade("/lab-packets",
               [](std::shared_ptr<AcceptedStream> accepted) -> asio::awaitable<void> {
                 // Accepts the handshake, echoes one message and closes with 1001; an error from
                 // accept or read ends the handler without a close.
                 ServerWebSocket ws(std::move(accepted));
                 auto ec = co_await ws.accept();
                 if (ec) co_return;
                 std::vector<std::uint8_t> message;
                 ec = co_await ws.read(message);
                 if (ec) co_return;
                 co_await ws.write(message);
                 co_await ws.close(1001);
               });

  struct Delegate final : WebSocketSessionDelegate {
    std::vector<std::uint16_t> closeCodes;
    void didClose(WebSocketTask&, std::uint16_t code, const std::vector<std::uint8_t>&) override {
      closeCodes.push_back(code);
    }
  };
  auto delegate = std::make_shared<Delegate>();
  WebSocketSessionConfiguration c;
  c.connectTo = {{"workspace.tamrel.test", 443, echo.port()}};
  c.additionalTrustedCertificatesPEM = ca.certificatePEM();
  auto session = makeWebSocketSession(c, delegate);
  auto task = session->webSocketTask({"wss://workspace.tamrel.test/lab-packets", {}, std::nullopt});
  task->resume();
  // The send's completion result is ignored; the echo itself is checked by receive.
  task->send({WebSocketMessage::Type::data, {'H'}}, [](std::optional<Error>) {});
  using Received = std::variant<WebSocketMessage, Error>;
  // Runs the event loop until the receive callback stores a result, with 60 as its limit, then
  // hands the result back.
  auto receive = [&] {
    std::optional<Received> result;
    task->receive([&](Received r) { result = std::move(r); });
    EventLoop::runWhile([&] { return !result; }, 60, "a receive");
    return std::move(*result);
  };
  Received echoed = receive();
  ASSERT_TRUE(std::holds_alternative<WebSocketMessage>(echoed)) << std::get<Error>(echoed).code();
  EXPECT_EQ(std::get<WebSocketMessage>(echoed).bytes, std::vector<std::uint8_t>{'H'});
  // The handler's close frame reaches the client with its code.
  EXPECT_TRUE(std::holds_alternative<Error>(receive()));
  EXPECT_EQ(delegate->closeCodes, std::vector<std::uint16_t>{1001});
  // Invalidates the session and runs the loop until idle, so the connection is torn down before
  // the server's log is read.
  session->invalidateAndCancel();
  EventLoop::runUntilIdle();

  auto log = echo.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].path, "/lab-packets");
  // The upgrade request is logged like any other, its headers looked up here by lowercase name.
  EXPECT_EQ(log[0].headers.value("upgrade"), "websocket");
}

}  // namespace
}  // namespace tamrel
