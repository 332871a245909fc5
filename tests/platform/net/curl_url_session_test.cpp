// The curl session against the TLS test server, over TLS, with production-like host names sent
// to 127.0.0.1 by the connect-to seam.

#include "platform/net/curl_url_session.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/async/event_loop.hpp"
#include "platform/async/task.hpp"
#include "platform/errors/error.hpp"
#include "testing/tls_server/loop_runner.hpp"
#include "testing/tls_server/tls_test_server.hpp"

namespace tamrel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

std::string text(const Bytes& b) {
  return std::string(b.begin(), b.end());
}
Bytes textBytes(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

class CurlURLSessionTest : public ::testing::Test {
 protected:
  CurlURLSessionTest() {
    server.route("", "/hello", [](ServerRequest) -> asio::awaitable<ServerResponse> {
      auto r = ServerResponse::text(200, "hello");
      r.headers.set("X-Tamrel-Answer", "yes");
      co_return r;
    });
    server.route("POST", "/echo", [](ServerRequest req) -> asio::awaitable<ServerResponse> {
      auto r = ServerResponse::text(201, req.body);
      r.headers.set("X-Seen-Token", req.headers.value("x-tamrel-token").value_or("none"));
      co_return r;
    });
  }

  URLSessionConfiguration configuration() {
    URLSessionConfiguration c;
    c.connectTo = {{"relay.tamrel.test", 443, server.port()},
                   {"other.tamrel.test", 443, server.port()},
                   {"wrong.tamrel.test", 443, server.port()}};
    c.additionalTrustedCertificatesPEM = ca.certificatePEM();
    return c;
  }

  static URLRequest request(std::string_view path, std::string host = "relay.tamrel.test") {
    return URLRequest(*URL::parse("https://" + host + std::string(path)));
  }

  std::pair<Bytes, HTTPResponse> fetch(URLSession& session, URLRequest r) {
    return runUntilDone(loop, session.data(std::move(r)));
  }

  // The URL error code a request fails with (0 when it does not fail).
  long failure(URLSession& session, URLRequest r) {
    try {
      fetch(session, std::move(r));
      return 0;
    } catch (const Error& e) {
      EXPECT_EQ(e.domain(), url_error::domain);
      return e.code();
    }
  }

  asio::io_context loop;
  TestCertificateAuthority ca;
  TLSTestServer server{loop, ca, {"relay.tamrel.test", "other.tamrel.test", "localhost"}};
};

TEST_F(CurlURLSessionTest, SendsRequestAndReadsAnswerOverOneKeptAliveConnection) {
  CurlURLSession session(loop, configuration());
  auto [body, response] = fetch(session, request("/hello"));
  EXPECT_EQ(text(body), "hello");
  EXPECT_EQ(response.statusCode, 200);
  EXPECT_EQ(response.value("x-tamrel-answer"), "yes");
  EXPECT_EQ(response.value("CONTENT-LENGTH"), "5");
  EXPECT_EQ(response.url.absoluteString(), "https://relay.tamrel.test/hello");

  URLRequest post = request("/echo");
  post.httpMethod = "POST";
  post.httpBody = textBytes("{\"a\":1}");
  post.setValue("secret", "X-Tamrel-Token");
  auto [echo, posted] = fetch(session, post);
  EXPECT_EQ(posted.statusCode, 201);
  EXPECT_EQ(text(echo), "{\"a\":1}");
  EXPECT_EQ(posted.value("X-Seen-Token"), "secret");

  // Handles are reused across transfers: nothing of the POST may stick to the next request.
  URLRequest head = request("/hello");
  head.httpMethod = "HEAD";
  EXPECT_EQ(fetch(session, head).second.statusCode, 200);
  EXPECT_EQ(text(fetch(session, request("/hello")).first), "hello");

  auto log = server.requests();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].headers.value("Host"), "relay.tamrel.test");
  EXPECT_EQ(log[2].method, "HEAD");
  EXPECT_EQ(log[3].method, "GET");
  EXPECT_EQ(log[3].body, "");
  EXPECT_EQ(log[3].headers.value("X-Tamrel-Token"), std::nullopt);
  EXPECT_EQ(log[3].headers.value("Content-Length"), std::nullopt);
  for (const auto& entry : log) EXPECT_EQ(entry.connection, log[0].connection);
  EXPECT_EQ(server.connectionsAccepted(), 1u);
}

TEST_F(CurlURLSessionTest, StatusesAreAnswersNotFailures) {
  server.route("GET", "/broken", [](ServerRequest) -> asio::awaitable<ServerResponse> {
    co_return ServerResponse::text(500, "boom");
  });
  CurlURLSession session(loop, configuration());
  auto [body, response] = fetch(session, request("/broken"));
  EXPECT_EQ(response.statusCode, 500);
  EXPECT_EQ(text(body), "boom");
  EXPECT_EQ(fetch(session, request("/nothing-here")).second.statusCode, 404);
}

TEST_F(CurlURLSessionTest, InactivityAndTotalTimeOutsFire) {
  // Answers after 5 s of silence.
  server.addFault({.pathPrefix = "/silent", .delay = 5s});
  server.route("GET", "/silent", [](ServerRequest) -> asio::awaitable<ServerResponse> {
    co_return ServerResponse::text(200, "late");
  });
  // 120 chunks 50 ms apart: never silent for long, but six seconds in all, well past the
  // inactivity limit below, which is 70 times the gap between chunks.
  server.route("GET", "/trickle", [](ServerRequest) -> asio::awaitable<ServerResponse> {
    ServerResponse r;
    r.chunks.assign(120, "x");
    r.chunkInterval = 50ms;
    co_return r;
  });

  struct Case {
    const char* path;
    std::chrono::milliseconds requestTimeout;
    std::chrono::milliseconds resourceTimeout;
    std::optional<std::chrono::milliseconds> perRequest;
    long expected;
  };
  const Case cases[] = {
      {"/silent", 300ms, 60s, std::nullopt, url_error::timedOut},    // inactivity
      {"/silent", 60s, 300ms, std::nullopt, url_error::timedOut},    // total
      {"/silent", 60s, 60s, 300ms, url_error::timedOut},             // the request's own limit
      {"/trickle", 3500ms, 60s, std::nullopt, 0},                    // steady traffic is activity
      {"/trickle", 60s, 1000ms, std::nullopt, url_error::timedOut},  // but the total still counts
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " request " + std::to_string(c.requestTimeout.count()) +
                 "ms resource " + std::to_string(c.resourceTimeout.count()) + "ms");
    auto config = configuration();
    config.timeoutIntervalForRequest = c.requestTimeout;
    config.timeoutIntervalForResource = c.resourceTimeout;
    CurlURLSession session(loop, config);
    // Where the inactivity limit is tested, the connection is made first: on a loaded machine
    // the handshake and the loading of the trust store take a time of their own. (Where the
    // total is, a slow handshake only makes the expected time-out come sooner.)
    if (c.resourceTimeout >= 60s) {
      URLRequest warmUp = request("/hello");
      warmUp.timeoutInterval = 60s;
      ASSERT_EQ(fetch(session, warmUp).second.statusCode, 200);
    }
    URLRequest r = request(c.path);
    r.timeoutInterval = c.perRequest;
    // A time-out fails the request; without one the server's late answer would arrive (200).
    EXPECT_EQ(failure(session, r), c.expected);
  }
}

TEST_F(CurlURLSessionTest, RedirectIsFollowedOrReturnedAsIs) {
  server.route("GET", "/moved", [](ServerRequest) -> asio::awaitable<ServerResponse> {
    co_return ServerResponse::redirect(302, "https://other.tamrel.test/target");
  });
  server.route("GET", "/target", [](ServerRequest) -> asio::awaitable<ServerResponse> {
    co_return ServerResponse::text(200, "arrived");
  });

  {
    CurlURLSession session(loop, configuration());
    auto [body, response] = fetch(session, request("/moved"));
    EXPECT_EQ(response.statusCode, 200);
    EXPECT_EQ(text(body), "arrived");
    EXPECT_EQ(response.url.absoluteString(), "https://other.tamrel.test/target");
  }
  auto followed = server.requests();
  ASSERT_EQ(followed.size(), 2u);
  EXPECT_EQ(followed[1].path, "/target");
  EXPECT_EQ(followed[1].headers.value("Host"), "other.tamrel.test");

  auto config = configuration();
  config.redirects = RedirectPolicy::never;
  CurlURLSession session(loop, config);
  auto [body, response] = fetch(session, request("/moved"));
  EXPECT_EQ(response.statusCode, 302);
  EXPECT_EQ(response.value("Location"), "https://other.tamrel.test/target");
  EXPECT_EQ(response.url.absoluteString(), "https://relay.tamrel.test/moved");
  auto log = server.requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[2].path, "/moved");  // the target was never asked for
}

TEST_F(CurlURLSessionTest, ReplyCapAcceptsExactlyTheCapAndRefusesOneByteMore) {
  constexpr std::size_t cap = 100'000;
  auto body = [](std::size_t n, bool chunked) {
    ServerResponse r;
    if (!chunked) {
      r.body.assign(n, 'a');
      return r;
    }
    for (std::size_t left = n; left > 0;) {
      std::size_t piece = std::min<std::size_t>(left, 7000);
      r.chunks.emplace_back(piece, 'a');
      left -= piece;
    }
    return r;
  };
  server.routePrefix("GET", "/size/", [&](ServerRequest req) -> asio::awaitable<ServerResponse> {
    bool chunked = req.path.ends_with("/chunked");
    std::size_t n = std::stoul(req.path.substr(6));
    co_return body(n, chunked);
  });

  auto config = configuration();
  config.maximumReplyBytes = cap;
  CurlURLSession session(loop, config);
  for (std::string coding : {"length", "chunked"}) {
    SCOPED_TRACE(coding);
    auto [exact, response] = fetch(session, request("/size/" + std::to_string(cap) + "/" + coding));
    EXPECT_EQ(exact.size(), cap);
    EXPECT_EQ(response.value("Transfer-Encoding").has_value(), coding == "chunked");
    EXPECT_EQ(failure(session, request("/size/" + std::to_string(cap + 1) + "/" + coding)),
              url_error::dataLengthExceedsMaximum);
  }
  // The session stays usable after aborted transfers.
  EXPECT_EQ(fetch(session, request("/hello")).second.statusCode, 200);
}

TEST_F(CurlURLSessionTest, ReplyCapAbortsAnEndlessBodyAsSoonAsItIsExceeded) {
  // A chunked answer that would take about 1,000 seconds to finish: only an abort at the cap
  // lets the request end.
  server.route("GET", "/endless", [](ServerRequest) -> asio::awaitable<ServerResponse> {
    ServerResponse r;
    r.chunks.assign(100'000, std::string(1024, 'z'));
    r.chunkInterval = 10ms;
    co_return r;
  });
  auto config = configuration();
  config.maximumReplyBytes = 8 * 1024;
  CurlURLSession session(loop, config);
  EXPECT_EQ(failure(session, request("/endless")), url_error::dataLengthExceedsMaximum);
}

TEST_F(CurlURLSessionTest, RequestsBeyondTheConnectionLimitWaitForAPlace) {
  // Each answer takes 3 s; the ninth request waits for one of the first eight, longer in all
  // than the request time-out, which counts only from the moment it has a place.
  server.routePrefix("GET", "/slow/", [](ServerRequest) -> asio::awaitable<ServerResponse> {
    co_await sleepFor(3000ms);
    co_return ServerResponse::text(200, "done");
  });
  // Answers once all eight have arrived: the eight connections are open before the slow
  // requests, whose time-out then counts no handshake (eight at once take long on a loaded
  // machine).
  int gathered = 0;
  server.route("GET", "/gather", [&](ServerRequest) -> asio::awaitable<ServerResponse> {
    ++gathered;
    while (gathered < 8) co_await sleepFor(10ms);
    co_return ServerResponse::text(200, "gathered");
  });
  auto config = configuration();
  config.httpMaximumConnectionsPerHost = 8;
  config.timeoutIntervalForRequest = 5000ms;
  CurlURLSession session(loop, config);

  // The statuses of requests made all at once (0 for a failure).
  auto concurrently = [&](std::vector<URLRequest> requests) -> asio::awaitable<std::vector<int>> {
    std::vector<int> statuses(requests.size(), 0);
    std::size_t finished = 0;
    auto ex = co_await asio::this_coro::executor;
    for (std::size_t i = 0; i < requests.size(); ++i) {
      asio::co_spawn(
          ex,
          [&, i]() -> asio::awaitable<void> {
            auto [body, response] = co_await session.data(requests[i]);
            statuses[i] = response.statusCode;
          },
          [&](std::exception_ptr e) {
            if (e) {
              try {
                std::rethrow_exception(e);
              } catch (const Error& error) {
                ADD_FAILURE() << "request failed: " << error.code() << " " << error.what();
              }
            }
            ++finished;
          });
    }
    while (finished < requests.size()) co_await sleepFor(20ms);
    co_return statuses;
  };

  std::vector<URLRequest> gather(8, request("/gather"));
  for (auto& r : gather) r.timeoutInterval = 60s;
  EXPECT_EQ(runUntilDone(loop, concurrently(gather)), std::vector<int>(8, 200));
  ASSERT_EQ(server.connectionsAccepted(), 8u);

  std::vector<URLRequest> nine;
  for (int i = 0; i < 9; ++i) nine.push_back(request("/slow/" + std::to_string(i)));
  EXPECT_EQ(runUntilDone(loop, concurrently(nine)), std::vector<int>(9, 200));
  EXPECT_LE(server.peakOpenConnections(), 8u);
  auto log = server.requests();
  ASSERT_EQ(log.size(), 17u);
  // The ninth went on a connection that one of the first eight left. (Curl's connection cache,
  // four connections for each transfer under way, may have closed one of the eight in between.)
  EXPECT_GT(log.back().onConnection, 1u);
}

TEST_F(CurlURLSessionTest, CancellingTheAwaitingTaskEndsTheTransferWithCancelled) {
  server.route("GET", "/held", [](ServerRequest) -> asio::awaitable<ServerResponse> {
    co_await sleepFor(30s);
    co_return ServerResponse::text(200, "too late");
  });
  auto config = configuration();
  config.httpMaximumConnectionsPerHost = 1;
  CurlURLSession session(loop, config);

  // The first request is in flight on the only connection; the second waits for a place. Both
  // are cancelled.
  auto scenario = [&]() -> asio::awaitable<std::vector<long>> {
    std::vector<long> codes;
    asio::cancellation_signal signals[2];
    auto ex = co_await asio::this_coro::executor;
    for (auto& signal : signals) {
      asio::co_spawn(ex, session.data(request("/held")),
                     asio::bind_cancellation_slot(
                         signal.slot(), [&](std::exception_ptr e, std::pair<Bytes, HTTPResponse>) {
                           try {
                             if (e) std::rethrow_exception(e);
                             codes.push_back(0);
                           } catch (const Error& error) {
                             codes.push_back(error.code());
                           }
                         }));
    }
    while (server.requests().empty()) co_await sleepFor(10ms);
    co_await sleepFor(50ms);
    for (auto& signal : signals) signal.emit(asio::cancellation_type::terminal);
    while (codes.size() < 2) co_await sleepFor(10ms);
    co_return codes;
  };
  auto codes = runUntilDone(loop, scenario());
  EXPECT_EQ(codes, (std::vector<long>{url_error::cancelled, url_error::cancelled}));
  EXPECT_EQ(server.requests().size(), 1u);

  // The place of the cancelled transfer is free again.
  EXPECT_EQ(fetch(session, request("/hello")).second.statusCode, 200);
}

TEST_F(CurlURLSessionTest, CertificateAndHostNameAreAlwaysChecked) {
  TestCertificateAuthority stranger("Stranger CA");
  struct Case {
    const char* name;
    std::string trusted;
    std::string host;
  };
  const Case cases[] = {
      {"no extra CA", "", "relay.tamrel.test"},
      {"another CA", stranger.certificatePEM(), "relay.tamrel.test"},
      {"name not in the certificate", ca.certificatePEM(), "wrong.tamrel.test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = configuration();
    config.additionalTrustedCertificatesPEM = c.trusted;
    CurlURLSession session(loop, config);
    EXPECT_EQ(failure(session, request("/hello", c.host)), url_error::serverCertificateUntrusted);
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(CurlURLSessionTest, HeaderInjectionIsRefusedBeforeAnythingIsSent) {
  struct Case {
    std::string name, value, method;
  };
  const Case cases[] = {
      {"X-Tamrel-Token", "a\r\nX-Evil: 1", "GET"},
      {"X-Tamrel-Token", "a\nb", "GET"},
      {"X-Tamrel-Token", std::string("a\0b", 3), "GET"},
      {"X-Evil\r\nX-Other", "1", "GET"},
      {"X-Evil: 1", "1", "GET"},
      {"", "1", "GET"},
      {"X-Fine", "1", "GET /other HTTP/1.1\r\n"},
  };
  CurlURLSession session(loop, configuration());
  for (const auto& c : cases) {
    URLRequest r = request("/hello");
    r.setValue(c.value, c.name);
    r.httpMethod = c.method;
    EXPECT_EQ(failure(session, r), url_error::badURL) << c.name;
  }
  EXPECT_TRUE(server.requests().empty());
}

// Without a connect-to entry the host name is resolved as in production ("localhost", so
// nothing leaves the machine), and the certificate is checked against it.
TEST_F(CurlURLSessionTest, ResolvesNamesWithoutTheConnectToSeam) {
  CurlURLSession session(loop, configuration());
  for (int i = 0; i < 2; ++i) {
    auto [body, response] =
        fetch(session, request("/hello", "localhost:" + std::to_string(server.port())));
    EXPECT_EQ(text(body), "hello");
  }
}

TEST_F(CurlURLSessionTest, TransportFailuresBecomeURLErrors) {
  server.addFault({.pathPrefix = "/drop", .closeWithoutAnswer = true});
  // A port with nothing listening: bind one, then close it.
  std::uint16_t closedPort;
  {
    asio::ip::tcp::acceptor probe(loop, {asio::ip::make_address("127.0.0.1"), 0});
    closedPort = probe.local_endpoint().port();
  }
  auto config = configuration();
  config.connectTo.push_back({"closed.tamrel.test", 443, closedPort});
  CurlURLSession session(loop, config);
  EXPECT_EQ(failure(session, request("/drop")), url_error::networkConnectionLost);
  EXPECT_EQ(failure(session, request("/hello", "closed.tamrel.test")),
            url_error::cannotConnectToHost);
  URLRequest noURL;
  EXPECT_EQ(failure(session, noURL), url_error::unsupportedURL);
  EXPECT_EQ(failure(session, URLRequest(*URL::parse("ftp://relay.tamrel.test/x"))),
            url_error::unsupportedURL);
}

// A kept-alive connection that dies after the request went out and before any answer: curl
// sends the request again on a fresh connection. Only a request without side effects may go
// twice; any other fails, since the server may have acted on it.
TEST_F(CurlURLSessionTest, OnlyRequestsWithoutSideEffectsAreSentAgainAfterAReusedConnectionDies) {
  // Reads the request, then closes a reused connection without answering; answers on a fresh one.
  server.route("", "/once", [](ServerRequest req) -> asio::awaitable<ServerResponse> {
    ServerResponse r = ServerResponse::text(200, "answered");
    r.closeWithoutAnswer = req.onConnection > 1;
    co_return r;
  });
  // A redirect keeps the method: the request is sent again, but after an answer.
  server.route("POST", "/to-echo", [](ServerRequest) -> asio::awaitable<ServerResponse> {
    co_return ServerResponse::redirect(307, "https://relay.tamrel.test/echo");
  });

  struct Case {
    std::string method;
    std::string path;
    long expected;
    std::size_t arrivals;  // of `path`
  };
  const Case cases[] = {
      {"GET", "/once", 0, 2},
      {"HEAD", "/once", 0, 2},
      {"OPTIONS", "/once", 0, 2},
      {"POST", "/once", url_error::networkConnectionLost, 1},
      {"PUT", "/once", url_error::networkConnectionLost, 1},
      {"PATCH", "/once", url_error::networkConnectionLost, 1},
      {"DELETE", "/once", url_error::networkConnectionLost, 1},
      {"POST", "/to-echo", 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    CurlURLSession session(loop, configuration());
    ASSERT_EQ(fetch(session, request("/hello")).second.statusCode, 200);
    const std::size_t before = server.requests().size();

    URLRequest r = request(c.path);
    r.httpMethod = c.method;
    if (c.method != "GET" && c.method != "HEAD") r.httpBody = textBytes("{\"n\":1}");
    EXPECT_EQ(failure(session, r), c.expected);

    std::vector<ServerRequest> sent;
    auto log = server.requests();
    for (std::size_t i = before; i < log.size(); ++i)
      if (log[i].path == c.path) sent.push_back(log[i]);
    ASSERT_EQ(sent.size(), c.arrivals);
    EXPECT_EQ(sent[0].method, c.method);
    EXPECT_EQ(sent[0].onConnection, 2u);  // the warm-up's connection was reused
    if (c.arrivals == 2) {
      EXPECT_EQ(sent[1].onConnection, 1u);
    }

    // The session goes on, on a connection of its own again.
    EXPECT_EQ(text(fetch(session, request("/hello")).first), "hello");
  }
}

TEST_F(CurlURLSessionTest, DownloadWritesANewPrivateFileAndRemovesItOnFailure) {
  auto dir = std::filesystem::temp_directory_path() /
             ("tamrel-download-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  server.route("GET", "/file", [](ServerRequest) -> asio::awaitable<ServerResponse> {
    co_return ServerResponse::text(200, std::string(300'000, 'f'));
  });
  auto config = configuration();
  config.maximumReplyBytes = 200'000;
  CurlURLSession session(loop, config);

  auto target = dir / "hello.txt";
  auto response = runUntilDone(loop, session.download(request("/hello"), target));
  EXPECT_EQ(response.statusCode, 200);
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "hello");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // An existing file is neither replaced nor removed, and nothing is sent.
  auto before = server.requests().size();
  try {
    runUntilDone(loop, session.download(request("/hello"), target));
    ADD_FAILURE() << "download over an existing file succeeded";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), url_error::cannotCreateFile);
  }
  EXPECT_TRUE(std::filesystem::exists(target));
  EXPECT_EQ(server.requests().size(), before);

  // A failed transfer leaves no file behind.
  auto failed = dir / "too-big.bin";
  try {
    runUntilDone(loop, session.download(request("/file"), failed));
    ADD_FAILURE() << "download over the cap succeeded";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), url_error::dataLengthExceedsMaximum);
  }
  EXPECT_FALSE(std::filesystem::exists(failed));
  std::filesystem::remove_all(dir);
}

TEST_F(CurlURLSessionTest, DestroyingTheSessionCancelsItsTransfers) {
  server.route("GET", "/held", [](ServerRequest) -> asio::awaitable<ServerResponse> {
    co_await sleepFor(30s);
    co_return ServerResponse::text(200, "too late");
  });
  auto session = std::make_unique<CurlURLSession>(loop, configuration());
  auto scenario = [&]() -> asio::awaitable<long> {
    long code = 0;
    bool done = false;
    asio::co_spawn(co_await asio::this_coro::executor, session->data(request("/held")),
                   [&](std::exception_ptr e, std::pair<Bytes, HTTPResponse>) {
                     try {
                       if (e) std::rethrow_exception(e);
                     } catch (const Error& error) {
                       code = error.code();
                     }
                     done = true;
                   });
    while (server.requests().empty()) co_await sleepFor(10ms);
    session.reset();
    while (!done) co_await sleepFor(10ms);
    co_return code;
  };
  EXPECT_EQ(runUntilDone(loop, scenario()), url_error::cancelled);
}

// The same through the process's event loop and its tasks: Task::cancel() reaches the transfer,
// and a task cancelled before it asks for one sends nothing.
TEST(CurlURLSessionTaskTest, TaskCancellationReachesTheTransfer) {
  TestCertificateAuthority ca;
  TLSTestServer server(EventLoop::context(), ca, {"relay.tamrel.test"});
  server.route("GET", "/held", [](ServerRequest) -> asio::awaitable<ServerResponse> {
    co_await sleepFor(30s);
    co_return ServerResponse::text(200, "too late");
  });
  URLSessionConfiguration config;
  config.connectTo = {{"relay.tamrel.test", 443, server.port()}};
  config.additionalTrustedCertificatesPEM = ca.certificatePEM();
  CurlURLSession session(config);
  auto held = URLRequest(*URL::parse("https://relay.tamrel.test/held"));

  auto inFlight = spawn(session.data(held));
  EventLoop::runWhile([&] { return server.requests().empty(); }, 60, "server.requests().empty()");
  inFlight.cancel();
  EventLoop::runWhile([&] { return !inFlight.isFinished(); }, 60, "!inFlight.isFinished()");

  auto early = spawn([&]() -> asio::awaitable<std::pair<Bytes, HTTPResponse>> {
    co_await sleepFor(1ms);
    co_return co_await session.data(held);
  });
  early.cancel();
  EventLoop::runWhile([&] { return !early.isFinished(); }, 60, "!early.isFinished()");

  for (auto* task : {&inFlight, &early}) {
    try {
      runUntilComplete(task->value());
      ADD_FAILURE() << "a cancelled request succeeded";
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), url_error::cancelled);
    }
  }
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace tamrel
