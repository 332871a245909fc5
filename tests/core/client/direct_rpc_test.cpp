// The framed encrypted RPC against the service double over TLS.

#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/client/app_cipher.hpp"
#include "tests/core/client/direct_fixture.hpp"

namespace tamrel::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The transport's path prefix, used to build inner request paths.
const std::string prefix(DirectWorkspaceTransport::prefix);

// Waits on a real steady timer on the current executor; the double runs on the real event loop, so
// runtimes use it to delay in wall time.
asio::awaitable<void> pause(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// Runs against the service double over real TLS. rpc() defaults to a GET with no body, a 90 s
// budget and private (not bootstrap) mode, and returns the decrypted inner reply.
class DirectRPCTest : public DirectCase {
 protected:
  DirectWorkspaceTransport::Reply rpc(std::string path, std::string method = "GET",
                                      std::optional<Bytes> body = std::nullopt,
                                      HTTPHeaders headers = {}, double timeout = 90,
                                      bool bootstrap = false) {
    return run(transport->rpcRequest(std::move(path), std::move(method), std::move(body),
                                     std::move(headers), device.record, timeout, bootstrap));
  }
  // Copies the raw HTTP requests the double's server saw with the given method, in arrival order.
  std::vector<ServerRequest> requestsWithMethod(std::string_view method) {
    std::vector<ServerRequest> found;
    for (auto& r : service->server().requests())
      if (r.method == method) found.push_back(r);
    return found;
  }
};

TEST_F(DirectRPCTest, RoundTripCarriesTheEnvelopeAndReturnsTheInnerStatus) {
  // Enrolling stores a session token, which the private posting then carries as its bearer.
  enroll();
  std::string token = std::string(json::asString(state().at("token")).value());
  // The runtime's 404 and its headers come back as the reply; its body echoes the inner request
  // body, so the round trip through the cipher can be checked.
  service->setRuntime([](RuntimeRequest request) -> asio::awaitable<RuntimeResponse> {
    co_return RuntimeResponse{404,
                              {{"Content-Type", "application/json"}, {"X-Tamrel-Trace", "t-1"}},
                              R"({"error":"missing )" + request.body + "\"}"};
  });
  HTTPHeaders headers;
  headers.set("X-Dashboard-Token", "dash");
  // The query stays part of the inner path rather than the outer RPC URL.
  auto [body, response] = rpc(prefix + "workspace?view=all", "POST", bytesOf("ping"), headers);

  // The inner 404 comes back as the response's status, with its headers and body.
  EXPECT_EQ(response.statusCode, 404);
  EXPECT_EQ(response.value("X-Tamrel-Trace"), "t-1");
  // The reply's URL is the public form of the inner path, not the /rpc/ path it travelled on.
  EXPECT_EQ(response.url.absoluteString(), "https://service.tamrel.test/api/mobile/v1/workspace?view=all");
  EXPECT_EQ(textOf(body), R"({"error":"missing ping"})");

  auto rpcs = service->rpcs();
  ASSERT_EQ(rpcs.size(), 1u);
  const ServiceRPC& seen = rpcs[0];
  std::string id = seen.request.id;
  // The id is UUID text: 36 characters with four dashes. The RPC path uses the same id with the
  // dashes removed.
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(std::count(id.begin(), id.end(), '-'), 4);
  std::string hex = id;
  std::erase(hex, '-');
  EXPECT_EQ(seen.rpcPath, "/v1/private/rpc/" + hex);
  // The preamble is 52 bytes: the marker line followed by the device identifier, as the body check
  // below shows.
  EXPECT_EQ(seen.preambleBytes, 52u);
  EXPECT_EQ(seen.request.path, prefix + "workspace?view=all");
  EXPECT_EQ(seen.request.method, "POST");
  // The inner headers hold only the caller's; the bearer and other transport headers do not enter
  // the envelope.
  EXPECT_EQ(seen.request.headers, (std::map<std::string, std::string>{{"X-Dashboard-Token", "dash"}}));
  // The envelope asks for raw-deflate bodies and stamps the time as a JSON double.
  EXPECT_EQ(seen.request.envelope.at("acceptBodyEncoding"), "deflate-raw");
  EXPECT_TRUE(seen.request.envelope.at("timestamp").is_double());
  EXPECT_EQ(seen.request.body, "ping");

  // On the wire: the preamble in clear, the private session token as bearer, one poll that
  // holds up to 25 s, and exactly one DELETE.
  auto posts = requestsWithMethod("POST");
  ASSERT_FALSE(posts.empty());
  const ServerRequest& posting = posts.back();
  // The preamble travels in clear; the sealed envelope follows it.
  EXPECT_EQ(posting.body.substr(0, 52), "TAMREL-PRIVATE-RPC1\n" + device.record.device);
  EXPECT_EQ(posting.headers.value("Content-Type"), "application/octet-stream");
  // The bearer is the session token from enrollment, not the connection record's token.
  EXPECT_EQ(posting.headers.value("Authorization"), "Bearer " + token);
  auto polls = requestsWithMethod("GET");
  ASSERT_EQ(polls.size(), 1u);
  EXPECT_EQ(polls[0].headers.value("X-Tamrel-Wait"), "25");
  auto deletes = requestsWithMethod("DELETE");
  ASSERT_EQ(deletes.size(), 1u);
  // The acknowledgement DELETE targets the same RPC path, and the double counted it.
  EXPECT_EQ(deletes[0].path, seen.rpcPath);
  EXPECT_EQ(seen.deletes, 1);
}

TEST_F(DirectRPCTest, PollsThroughQueuedAndRunningUntilTheAnswer) {
  enroll();
  // The first two polls read "queued", and each poll holds at most 100 ms, so polls keep coming
  // while the runtime waits.
  service->knobs().queuedPolls = 2;
  service->knobs().holdCap = 100ms;
  // The answer comes once a poll has found the work running, however slowly the polls come.
  service->setRuntime([this](RuntimeRequest) -> asio::awaitable<RuntimeResponse> {
    auto running = [this] {
      const auto rpcs = service->rpcs();
      return !rpcs.empty() && std::ranges::count(rpcs[0].progress, "running") > 0;
    };
    while (!running()) co_await pause(10ms);
    co_return RuntimeResponse{200, {}, "done"};
  });
  auto [body, response] = rpc(prefix + "workspace");
  EXPECT_EQ(response.statusCode, 200);
  EXPECT_EQ(textOf(body), "done");
  // The runtime gave no headers, so the reply has none either.
  EXPECT_TRUE(response.allHeaderFields.empty());

  // The progress each poll reported, in order: two queued, then running.
  auto seen = service->rpcs().at(0).progress;
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[0], "queued");
  EXPECT_EQ(seen[1], "queued");
  EXPECT_EQ(seen[2], "running");
  EXPECT_EQ(service->rpcs().at(0).deletes, 1);
}

TEST_F(DirectRPCTest, LargeRepliesArriveCompressedAndInflateExactly) {
  enroll();
  std::string large;
  // About 300 KB of repetitive lines, which compresses well under raw deflate.
  for (int i = 0; large.size() < 300'000; ++i) large += "line " + std::to_string(i) + "\n";
  service->setRuntime([large](RuntimeRequest) -> asio::awaitable<RuntimeResponse> {
    co_return RuntimeResponse{200, {{"Content-Type", "text/plain"}}, large};
  });
  auto [body, response] = rpc(prefix + "workspace");
  EXPECT_EQ(textOf(body), large);
  EXPECT_TRUE(service->rpcs().at(0).compressed);
  // The sealed reply travelled compressed at under half the plain size, and the inflated body
  // above equals the original exactly.
  EXPECT_LT(service->rpcs().at(0).replyBytes, large.size() / 2);
}

// Every case fails inside the transport, before the double sees any request. There is no
// enrollment here, so a case that passes every other check reaches "not ready".
TEST_F(DirectRPCTest, AdmissionChecksFailBeforeAnyTraffic) {
  EncryptedCredentials withPSK = device.record;
  withPSK.psk = "AAAA";
  EncryptedCredentials badKey = device.record;
  badKey.privateKey = "not base64!";
  HTTPHeaders splitting;
  splitting.set("X-Note", "a\r\nX-Injected: 1");
  const std::string notReady = encryption("Direct connection is not ready.");
  struct Case {
    std::string path;
    std::string method;
    EncryptedCredentials keys;
    HTTPHeaders headers;
    bool bootstrap;
    std::string failure;
  } cases[] = {
      {prefix + "workspace", "get", device.record, {}, false, encryption("Reconnect this device to Tamrel.")},
      {prefix + "workspace", "OPTIONS", device.record, {}, false, encryption("Reconnect this device to Tamrel.")},
      {"/v1/auth/session", "GET", device.record, {}, false, encryption("Reconnect this device to Tamrel.")},
      {prefix + "workspace", "GET", withPSK, {}, false, encryption("Reconnect this device to Tamrel.")},
      {prefix + "a\r\nHost: x", "GET", device.record, {}, false, badURL},
      {prefix + "a\tb", "GET", device.record, {}, false, badURL},
      {prefix + "a\x7f", "GET", device.record, {}, false, badURL},
      {prefix + "caf\xc3", "GET", device.record, {}, false, badURL},
      // Decoded text of file and project names travels as text.
      {prefix + "work space/100%/caf\xc3\xa9", "GET", device.record, {}, false, notReady},
      {prefix + "workspace", "GET", device.record, splitting, false, badURL},
      {prefix + "workspace", "GET", badKey, {}, false, encryption("Invalid encryption key.")},
      {prefix + "workspace", "GET", device.record, {}, true, encryption("Sign in first.")},
      // No session token stored yet.
      {prefix + "workspace", "GET", device.record, {}, false, encryption("Direct connection is not ready.")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failureOf(transport->rpcRequest(c.path, c.method, std::nullopt, c.headers, c.keys,
                                              90, c.bootstrap)),
              c.failure)
        << c.path << " " << c.method;
  }
  // Nothing reached the double's server.
  EXPECT_TRUE(service->server().requests().empty());
}

// Bootstrap mode needs no enrollment. It first posts the device's announcement to
// /v1/auth/bootstrap, then posts under /v1/bootstrap/rpc/ with the connection record's token as
// bearer.
TEST_F(DirectRPCTest, BootstrapModeAnnouncesTheDeviceAndUsesTheConnectionToken) {
  service->setRuntime([](RuntimeRequest request) -> asio::awaitable<RuntimeResponse> {
    co_return RuntimeResponse{200, {}, request.bootstrap ? "bootstrap" : "private"};
  });
  auto [body, response] = rpc(prefix + "auth/state", "GET", std::nullopt, {}, 90, true);
  EXPECT_EQ(textOf(body), "bootstrap");
  EXPECT_EQ(service->announcements().at(device.record.device), device.publicKey);
  ServiceRPC seen = service->rpcs().at(0);
  // The auth preamble is 93 bytes: the marker line, then the device, then the public key, as the
  // body check below shows.
  EXPECT_EQ(seen.preambleBytes, 93u);
  EXPECT_TRUE(seen.rpcPath.starts_with("/v1/bootstrap/rpc/"));
  auto posts = requestsWithMethod("POST");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].path, "/v1/auth/bootstrap");
  EXPECT_EQ(posts[1].body.substr(0, 93),
            "TAMREL-AUTH-RPC1\n" + device.record.device + device.publicKey);
  EXPECT_EQ(posts[1].headers.value("Authorization"), "Bearer " + device.record.token);
}

TEST_F(DirectRPCTest, ARequestThatRunsOutOfTimeEndsWithTheDeadlineAndNoDelete) {
  enroll();
  // The runtime stays parked until `held` is destroyed at the end of the test, which lets its
  // coroutine finish before TearDown.
  HeldReplies held;  // past the deadline, whenever it fires
  service->setRuntime([&held](RuntimeRequest) -> asio::awaitable<RuntimeResponse> {
    co_await held.wait();
    co_return RuntimeResponse{200, {}, "late"};
  });
  // A 2 s budget in real time; the deadline ends the RPC while the runtime is still held.
  EXPECT_EQ(failureOf(transport->rpcRequest(prefix + "workspace", "GET", std::nullopt, {},
                                            device.record, 2.0, false)),
            encryption("The request is taking longer than expected. Check its outcome before retrying."));
  // No answer was received, so nothing is acknowledged.
  EXPECT_TRUE(requestsWithMethod("DELETE").empty());
}

TEST_F(DirectRPCTest, ServiceFaultsEndTheRequestWithTheirMessages) {
  enroll();
  service->setRuntime([](RuntimeRequest) -> asio::awaitable<RuntimeResponse> {
    co_return RuntimeResponse{200, {}, "fine"};
  });
  // The message for a progress body that neither says queued or running nor gives an answer; both
  // "done" and a status-less object lead to it.
  const std::string interrupted =
      encryption("This request was interrupted. Check its outcome before retrying.");
  struct Case {
    std::string name;
    std::function<void(ServiceDouble&)> arrange;
    std::string failure;
  } cases[] = {
      {"posting 503", [](ServiceDouble& s) { s.server().addFault({"/v1/private/rpc/", 1, {}, false, {}, 503u}); },
       encryption("The service is temporarily unavailable. Please try again shortly.")},
      {"posting 409", [](ServiceDouble& s) { s.server().addFault({"/v1/private/rpc/", 1, {}, false, {}, 409u}); },
       encryption("The workspace request could not complete (409).")},
      {"202 done", [](ServiceDouble& s) { s.knobs().queuedPolls = 1; s.knobs().progressBody = R"({"status":"done"})"; }, interrupted},
      {"202 empty object", [](ServiceDouble& s) { s.knobs().queuedPolls = 1; s.knobs().progressBody = "{}"; }, interrupted},
      {"202 array", [](ServiceDouble& s) { s.knobs().queuedPolls = 1; s.knobs().progressBody = "[1]"; },
       encryption("Invalid workspace response.")},
      {"202 not JSON", [](ServiceDouble& s) { s.knobs().queuedPolls = 1; s.knobs().progressBody = "queued"; },
       "TamrelJSON:1:"},
      {"wrong content type", [](ServiceDouble& s) { s.knobs().answerContentType = "application/json"; },
       encryption("Expected an encrypted response.")},
      {"wrong id", [](ServiceDouble& s) { s.knobs().answerID = boost::json::value("0-0"); },
       encryption("The response did not match.")},
      {"no status", [](ServiceDouble& s) { s.knobs().answerStatus = boost::json::value(nullptr); },
       encryption("The response did not match.")},
      {"status as text", [](ServiceDouble& s) { s.knobs().answerStatus = boost::json::value("200"); },
       encryption("The response did not match.")},
      {"status 700", [](ServiceDouble& s) { s.knobs().answerStatus = boost::json::value(700); },
       encryption("Invalid encrypted response.")},
      {"oversize poll reply", [](ServiceDouble& s) {
         // The oversize limit applies to poll replies too, not only to the first posting.
         s.server().addFault({"/v1/private/rpc/", -1, {}, false, DirectWorkspaceTransport::maximumReply + 1, std::nullopt});
       }, encryption("Invalid workspace response.")},
  };
  for (auto& c : cases) {
    // Knobs are reset before each case, so one case's settings do not carry into the next.
    service->knobs() = ServiceKnobs();
    c.arrange(*service);
    std::string failure = failureOf(transport->rpcRequest(prefix + "workspace", "GET", std::nullopt,
                                                          {}, device.record, 30, false));
    // Checks a prefix, so "TamrelJSON:1:" matches whatever parser message follows.
    EXPECT_TRUE(failure.starts_with(c.failure)) << c.name << ": " << failure;
  }
}

TEST_F(DirectRPCTest, AFailedAcknowledgementDoesNotChangeTheAnswer) {
  enroll();
  service->setRuntime([](RuntimeRequest) -> asio::awaitable<RuntimeResponse> {
    co_return RuntimeResponse{201, {}, "made"};
  });
  // The DELETE is answered 500, but the RPC still returns the runtime's 201 and body.
  service->knobs().acknowledgementStatus = 500;
  auto [body, response] = rpc(prefix + "workspace");
  EXPECT_EQ(response.statusCode, 201);
  EXPECT_EQ(textOf(body), "made");
}

TEST_F(DirectRPCTest, AnOctetStreamAnswerWithParametersIsAccepted) {
  enroll();
  service->setRuntime([](RuntimeRequest) -> asio::awaitable<RuntimeResponse> {
    co_return RuntimeResponse{200, {}, "sealed"};
  });
  // Parameters after the octet-stream media type do not cause the answer to be rejected.
  service->knobs().answerContentType = "application/octet-stream; charset=binary";
  auto [body, response] = rpc(prefix + "workspace");
  EXPECT_EQ(response.statusCode, 200);
  EXPECT_EQ(textOf(body), "sealed");
}

TEST_F(DirectRPCTest, AnAcknowledgementLostInTransportDoesNotFailTheRequest) {
  enroll();
  service->setRuntime([](RuntimeRequest) -> asio::awaitable<RuntimeResponse> {
    co_return RuntimeResponse{201, {}, "made"};
  });
  // The DELETE's connection closes without an answer: a transport error, not a status.
  // Every DELETE: the session retries a request whose reused connection died.
  service->server().addFault({"/v1/private/rpc/", -1, {}, true, {}, {}, "DELETE"});
  // Even when the acknowledgement's exchange fails in transport, the runtime's answer is returned.
  auto [body, response] = rpc(prefix + "workspace");
  EXPECT_EQ(response.statusCode, 201);
  EXPECT_EQ(textOf(body), "made");
  EXPECT_FALSE(requestsWithMethod("DELETE").empty()) << "the acknowledgement was sent";
  EXPECT_EQ(service->rpcs().at(0).deletes, 0) << "and never reached the service";
}

TEST_F(DirectRPCTest, CancellingTheCallerWhileItPollsEndsWithCancellationAndNoDelete) {
  enroll();
  bool answered = false;
  service->setRuntime([&answered](RuntimeRequest) -> asio::awaitable<RuntimeResponse> {
    co_await pause(1500ms);
    answered = true;
    co_return RuntimeResponse{200, {}, "late"};
  });
  // Spawned as a task so the test can cancel it while it polls.
  Task<DirectWorkspaceTransport::Reply> request = spawn(transport->rpcRequest(
      prefix + "workspace", "GET", std::nullopt, {}, device.record, 30, false));
  // Runs the loop until the first poll reaches the server, so the cancel lands during or after
  // that poll.
  EventLoop::runWhile([&] { return requestsWithMethod("GET").empty(); }, 20, "the first poll");
  request.cancel();
  EventLoop::runWhile([&] { return !request.isFinished(); }, 20, "the cancelled request's end");
  // Cancelled in the middle of the poll's exchange the session reports its own cancellation
  // (the URL error cancelled); cancelled between polls, the task's check reports it.
  try {
    // get() rethrows how the request ended; returning a value is itself a failure here.
    request.get();
    ADD_FAILURE() << "the cancelled request returned an answer";
  } catch (const CancellationError&) {
  } catch (const Error& e) {
    EXPECT_TRUE(url_error::is(e, url_error::cancelled)) << e.domain() << " " << e.code();
  }
  // Once the runtime has answered, nothing acknowledges the answer either.
  EventLoop::runWhile([&] { return !answered; }, 20, "the runtime's answer");
  EventLoop::runUntilIdle();
  EXPECT_TRUE(requestsWithMethod("DELETE").empty());
  // Only the one poll made before cancelling exists; nothing polled after the cancel.
  EXPECT_EQ(requestsWithMethod("GET").size(), 1u);
}

TEST_F(DirectRPCTest, AConnectionReplacedMidRequestCancelsItAndSavesNothing) {
  enroll();
  RoutingState before = state();
  TestDevice other = TestDevice::make();
  // The double is set to rewrite, on the posting path, the stored record to another device's
  // encoded record.
  service->knobs().rewritePathPrefix = "/v1/private/rpc/";
  service->knobs().rewriteRecord = coding::encode(other.record);
  EXPECT_EQ(failureOf(transport->rpcRequest(prefix + "workspace", "GET", std::nullopt, {},
                                            device.record, 30, false)),
            "cancelled");
  // The routing state is unchanged, so the cancelled request saved nothing.
  EXPECT_EQ(loadRoutingState(device.record), before);
  // The request was cancelled before its first poll.
  EXPECT_TRUE(requestsWithMethod("GET").empty());
}

}  // namespace
}  // namespace tamrel::testing

namespace tamrel::testing {
namespace {

// An invitation's request sealed in PSK mode by the client's envelope opens at the double (whose
// HPKE set-up is its own), and the double's auth-mode reply opens with the client's envelope.
TEST_F(DirectRPCTest, TheDoubleOpensPSKModeRequestsOfARegisteredInvitation) {
  EncryptedCredentials invited = device.record;
  // A random 32-byte key, base64-encoded, gives the invited device its PSK; the double's
  // registration shares it so both sides can seal and open.
  invited.psk = base64Encode(crypto::randomBytes(32));
  ServiceDevice registration = device.registration();
  registration.psk = invited.psk;
  service->addDevice(registration);
  service->setRuntime([](RuntimeRequest request) -> asio::awaitable<RuntimeResponse> {
    co_return RuntimeResponse{200, {}, "joined " + request.body};
  });

  // Sends raw requests through the session, bypassing the transport: each carries a bearer and an
  // optional hold header, and only a POST carries a body.
  auto post = [&](std::string path, std::string token, Bytes body, std::string method = "POST",
                  std::optional<std::string> wait = std::nullopt) {
    URLRequest request(*URL::parse("https://service.tamrel.test" + path));
    request.httpMethod = method;
    if (method == "POST") request.httpBody = std::move(body);
    request.setValue("Bearer " + token, "Authorization");
    if (wait) request.setValue(*wait, "X-Tamrel-Wait");
    return run(session->data(std::move(request)));
  };
  boost::json::object announcement{{"device", invited.device}, {"public", device.publicKey}};
  std::string text = json::write(announcement);
  // The invitation's device is announced with the invitation token before any auth RPC.
  EXPECT_EQ(post("/v1/auth/bootstrap", invited.token, bytesOf(text)).second.statusCode, 200);

  // A fixed id; the RPC path below is the same id with its dashes removed.
  std::string id = "0123abcd-0000-4000-8000-00000000cafe";
  boost::json::object envelope{{"id", id}, {"timestamp", 1.5}, {"path", prefix + "auth/pair"},
                               {"method", "POST"}, {"headers", boost::json::object()},
                               {"acceptBodyEncoding", "deflate-raw"}};
  // The envelope and body are framed, then sealed under the id with the invited credentials, which
  // include the PSK.
  Bytes sealed = AppCipher::seal(AppCipher::frame(envelope, bytesOf("please")), id, invited);
  // The auth preamble, as in bootstrap mode: marker line, device, public key.
  std::string preamble = "TAMREL-AUTH-RPC1\n" + invited.device + device.publicKey;
  Bytes posting(preamble.begin(), preamble.end());
  posting.insert(posting.end(), sealed.begin(), sealed.end());
  std::string rpcPath = "/v1/bootstrap/rpc/0123abcd000040008000" "00000000cafe";
  // 202 means the double accepted the posting and queued the work.
  EXPECT_EQ(post(rpcPath, invited.token, posting).second.statusCode, 202);

  // One poll that holds up to 5 s brings the sealed answer, which opens with the same id and
  // credentials.
  auto [reply, response] = post(rpcPath, invited.token, {}, "GET", "5");
  ASSERT_EQ(response.statusCode, 200);
  AppCipher::Unframed answer = AppCipher::unframe(AppCipher::open(reply, id, invited));
  EXPECT_EQ(answer.metadata.at("status"), 200);
  EXPECT_EQ(textOf(answer.body), "joined please");
  EXPECT_EQ(service->rpcs().at(0).request.path, prefix + "auth/pair");
}

}  // namespace
}  // namespace tamrel::testing
