// Authorised requests, account-auth requests and the RPC's time budget on an in-process session
// and manual time: every request the transport makes is recorded, and the session's handler
// moves the clock to where a case needs it.

#include <gtest/gtest.h>

#include "platform/async/background_work.hpp"
#include "platform/async/manual_time.hpp"
#include "platform/encoding/uuid.hpp"
#include "platform/net/fake_url_session.hpp"
#include "tests/core/client/direct_fixture.hpp"

namespace tamrel::testing {
namespace {

using Reply = FakeURLSession::Reply;
using namespace std::chrono_literals;
// The transport's path prefix as a string, so suffixes can be appended; the URL checks below show
// it is the URL path /api/mobile/v1/ on the service host.
const std::string transportPrefix(DirectWorkspaceTransport::prefix);

// A status reply labelled as JSON, used for account-auth answers and for the 202 progress bodies
// the transport parses while polling.
Reply jsonReply(int status, std::string_view body) {
  Reply reply = Reply::status(status, body);
  reply.headers.set("Content-Type", "application/json");
  return reply;
}

// Like DirectCase, but with no service double and no TLS: a fake session records every request and
// answers through a handler the case sets, and time is manual. Members are destroyed in reverse
// order, so the ManualTime outlives the transport and the session.
class DirectRequestTest : public KeychainCase {
 protected:
  void SetUp() override {
    KeychainCase::SetUp();
    device = TestDevice::make();
    storeConnection(device.record);
    // The transport shares the fake session, which is built by its member initializer before SetUp
    // runs.
    transport = std::make_unique<DirectWorkspaceTransport>(session);
  }
  void TearDown() override {
    // Background work ends while the transport still exists; only then is the transport dropped,
    // the loop drained, and the keychain directory removed.
    finishBackgroundWork();
    transport.reset();
    EventLoop::runUntilIdle();
    KeychainCase::TearDown();
  }
  template <class T>
  T run(boost::asio::awaitable<T> operation) {
    return runUntilComplete(std::move(operation));
  }
  // Gives an empty string both when no body was set and when the body is empty.
  std::string bodyOf(const URLRequest& request) {
    return request.httpBody ? textOf(*request.httpBody) : std::string();
  }

  ManualTime time;
  TestDevice device;
  std::shared_ptr<FakeURLSession> session = std::make_shared<FakeURLSession>();
  std::unique_ptr<DirectWorkspaceTransport> transport;
};

// Pins the production session settings, the proof domain's length and trailing zero byte, the
// allowed fields of each account action, the default server key's decoded length, and the
// lowercase two-digit hex form of a 32-byte digest.
TEST_F(DirectRequestTest, TheProductionSessionIsConfiguredOnce) {
  URLSessionConfiguration c = DirectWorkspaceTransport::sessionConfiguration();
  EXPECT_EQ(c.timeoutIntervalForRequest, 35s);
  EXPECT_EQ(c.timeoutIntervalForResource, 95s);
  EXPECT_EQ(c.httpMaximumConnectionsPerHost, 8);
  EXPECT_EQ(c.redirects, RedirectPolicy::never);
  EXPECT_EQ(c.maximumReplyBytes, 33'554'480u);
  EXPECT_EQ(DirectWorkspaceTransport::proofDomain().size(), 24u);
  EXPECT_EQ(DirectWorkspaceTransport::proofDomain().back(), 0);
  const std::map<std::string, std::vector<std::string>> accountFields{
      {"start", {"read", "send", "allowChanges"}},
      {"complete", {"state", "code", "error"}},
      {"cancel", {}},
      {"disconnect", {"confirmGoogleRevocation"}},
      {"connect-imap", {"host", "username", "password"}},
      {"connect-icloud", {"username", "password", "send"}},
      {"icloud-sending", {}},
      {"connect-sending", {"from", "host", "port", "username", "password"}},
      {"disconnect-sending", {}},
      {"connect-token", {"token", "creator", "creatorType"}},
  };
  EXPECT_EQ(DirectWorkspaceTransport::accountFields(), accountFields);
  EXPECT_EQ(base64Decode(EnrollmentKey::defaultServerKey)->size(), 32u);
  std::uint8_t digest[32];
  // Byte i is i*8+7, so the first byte is 7 ("07"), the second is 15 ("0f") and the last is 255
  // ("ff"); every byte fits, and both hex digits vary across the array.
  for (int i = 0; i < 32; ++i) digest[i] = static_cast<std::uint8_t>(i * 8 + 7);
  EXPECT_EQ(DirectWorkspaceTransport::hexDigits(digest),
            "070f171f272f373f474f575f676f777f878f979fa7afb7bfc7cfd7dfe7eff7ff");
}

// Each refused path fails with the bad-URL error: wrong version, no leading slash, outside the
// service, fragment, dot segment, backslash, ".." in the query, CR/LF, tab, DEL, a truncated UTF-8
// sequence, empty, and a raw space in the query.
TEST_F(DirectRequestTest, PathsOutsideTheServiceOrThatCouldChangeTheRequestAreRefused) {
  session->setHandler([](const URLRequest&) { return Reply::status(200); });
  const char* refused[] = {
      "/v2/auth/session", "v1/auth/session", "/api/other/v1/x", "/v1/a#b",
      "/v1/a/../b",       "/v1/a\\b",        "/v1/x?q=..",      "/v1/a\r\nHost: x",
      "/v1/a\tb",         "/v1/a\x7f",       "/v1/caf\xc3",     "",
      "/v1/a?q=a b",
  };
  for (const char* path : refused) {
    EXPECT_EQ(failureOf(transport->authorizedRequest(path, device.record, "t", "GET", std::nullopt,
                                                     {}, std::nullopt)),
              badURL)
        << path;
  }
  // A header value holding CR/LF is refused in the same way, even on an allowed path.
  HTTPHeaders splitting;
  splitting.set("X-Note", "a\r\nX-Injected: 1");
  EXPECT_EQ(failureOf(transport->authorizedRequest("/v1/auth/session", device.record, "t", "GET",
                                                   std::nullopt, splitting, std::nullopt)),
            badURL);
  // Every refusal happened before sending, so the fake session recorded nothing.
  EXPECT_TRUE(session->requests().empty());

  // Paths are decoded text: what a path may not hold unencoded is encoded, the query is sent as
  // written.
  for (std::string path : {std::string("/v1/auth/session"), transportPrefix + "workspace",
                           transportPrefix + "files/my report 100%/caf\xc3\xa9?q=a%20b&x=%25"}) {
    // Each accepted path reaches the session and returns the handler's 200.
    auto [body, response] = run(transport->authorizedRequest(path, device.record, "t", "GET",
                                                             std::nullopt, {}, std::nullopt));
    EXPECT_EQ(response.statusCode, 200);
  }
  ASSERT_EQ(session->requests().size(), 3u);
  EXPECT_EQ(session->requests()[1].url->absoluteString(),
            "https://service.tamrel.test/api/mobile/v1/workspace");
  // In the path, a space becomes %20, "%" becomes %25 and the bytes of é become %C3%A9; the query
  // "q=a%20b&x=%25" goes out unchanged rather than being encoded again.
  EXPECT_EQ(session->requests()[2].url->absoluteString(),
            "https://service.tamrel.test/api/mobile/v1/files/my%20report%20100%25/"
            "caf%C3%A9?q=a%20b&x=%25");
  // The URL's path() gives back the decoded text the caller passed.
  EXPECT_EQ(session->requests()[2].url->path(),
            transportPrefix + "files/my report 100%/caf\xc3\xa9");
}

// A caller's Authorization header wins over the generated bearer. Header names are matched without
// regard to case: it was set as "authorization" and is read as "Authorization".
TEST_F(DirectRequestTest, BuildsTheRequestWithBearerHeadersAndTimeOut) {
  session->setHandler([](const URLRequest&) { return Reply::status(500, "broken"); });
  HTTPHeaders headers;
  headers.set("authorization", "Bearer replaced");
  headers.set("X-Tamrel-Request", "r1");
  // A 500 does not throw; the body and response come back as they are.
  auto [body, response] = run(transport->authorizedRequest("/v1/standard/admit", device.record,
                                                           "tok", "POST", bytesOf("{}"), headers, 30.0));
  // The status is the caller's to judge.
  EXPECT_EQ(response.statusCode, 500);
  EXPECT_EQ(textOf(body), "broken");
  run(transport->authorizedRequest("/v1/auth/session", device.record, "tok", "GET", std::nullopt,
                                   {}, std::nullopt));
  const URLRequest& first = session->requests()[0];
  EXPECT_EQ(first.httpMethod, "POST");
  EXPECT_EQ(first.value("Authorization"), "Bearer replaced");
  EXPECT_EQ(first.value("X-Tamrel-Request"), "r1");
  // The explicit 30.0 seconds becomes the request's 30 s timeout.
  EXPECT_EQ(first.timeoutInterval, 30s);
  EXPECT_EQ(bodyOf(first), "{}");
  const URLRequest& second = session->requests()[1];
  EXPECT_EQ(second.value("Authorization"), "Bearer tok");
  // With no timeout given, the request gets 60 s.
  EXPECT_EQ(second.timeoutInterval, 60s);
  EXPECT_FALSE(second.httpBody.has_value());
}

// The three queued replies are served in order: exactly maximumReply bytes passes, one byte more
// is refused, and the session's own dataLengthExceedsMaximum error becomes the same workspace
// message instead of passing through as a URL error.
TEST_F(DirectRequestTest, RepliesAboveTheLimitAreRefused) {
  session->respond(Reply::status(200, std::string(DirectWorkspaceTransport::maximumReply, 'x')));
  session->respond(Reply::status(200, std::string(DirectWorkspaceTransport::maximumReply + 1, 'x')));
  // A session that stops the transfer at its cap reports it as a URL error.
  session->respond(Reply::failure(url_error::make(url_error::dataLengthExceedsMaximum)));
  // Builds a fresh awaitable on each call, because a coroutine awaitable can run only once.
  auto send = [&] {
    return transport->authorizedRequest("/v1/auth/session", device.record, "t", "GET",
                                        std::nullopt, {}, std::nullopt);
  };
  EXPECT_EQ(failureOf(send()), "no error");
  EXPECT_EQ(failureOf(send()), encryption("Invalid workspace response."));
  EXPECT_EQ(failureOf(send()), encryption("Invalid workspace response."));
}

// An account request goes to /account-auth as JSON carrying the device, its public key, the
// action, the method and the parsed body; the empty body is sent as the value {}.
TEST_F(DirectRequestTest, AccountRequestsCarryTheDeviceAndPickTheLiveToken) {
  session->setHandler([](const URLRequest&) { return jsonReply(200, "{}"); });
  auto account = [&](std::string body) {
    return run(transport->accountAuthRequest("state", "GET", bytesOf(body), device.record));
  };
  account("");
  const URLRequest& sent = session->requests().back();
  EXPECT_EQ(sent.url->absoluteString(), "https://service.tamrel.test/api/mobile/v1/account-auth");
  EXPECT_EQ(sent.value("Content-Type"), "application/json");
  EXPECT_EQ(sent.value("Authorization"), "Bearer " + device.record.token);
  EXPECT_EQ(json::parse(bodyOf(sent)),
            json::parse(R"({"device":")" + device.record.device + R"(","public":")" +
                        device.publicKey + R"(","action":"state","method":"GET","value":{}})"));

  // A stored token is used only while its expiry lies ahead.
  struct Case {
    double ahead;
    std::string bearer;
  } cases[] = {{0, device.record.token}, {-5, device.record.token}, {0.5, "session"}};
  for (const auto& c : cases) {
    // Each iteration overwrites the stored routing state, so each case starts from its own token
    // and expiry.
    saveRoutingState({{"token", "session"}, {"expires", time.clock().now() + c.ahead}}, device.record);
    account(R"({"x":1})");
    EXPECT_EQ(session->requests().back().value("Authorization"), "Bearer " + c.bearer) << c.ahead;
  }
  // A body that is valid JSON but not an object is refused, and malformed JSON fails with a
  // TamrelJSON error.
  EXPECT_EQ(failureOf(transport->accountAuthRequest("state", "GET", bytesOf("[1]"), device.record)),
            encryption("Invalid workspace response."));
  EXPECT_TRUE(failureOf(transport->accountAuthRequest("state", "GET", bytesOf("{"), device.record))
                  .starts_with("TamrelJSON:"));
}

// The 16 KiB limit applies to the whole serialized request, envelope included. The base length is
// measured with an empty pad, so padding with total - base bytes gives a body of exactly total
// bytes; for example, a base of 120 needs 16,264 'p's to reach 16,384.
TEST_F(DirectRequestTest, AccountRequestsAreLimitedTo16KiB) {
  session->setHandler([](const URLRequest&) { return jsonReply(200, "{}"); });
  run(transport->accountAuthRequest("start", "POST", bytesOf(R"({"pad":""})"), device.record));
  std::size_t base = bodyOf(session->requests().back()).size();
  auto withPad = [&](std::size_t total) {
    std::string body = R"({"pad":")" + std::string(total - base, 'p') + "\"}";
    return transport->accountAuthRequest("start", "POST", bytesOf(body), device.record);
  };
  EXPECT_EQ(failureOf(withPad(16'384)), "no error");
  // The accepted request was sent exactly at the limit.
  EXPECT_EQ(bodyOf(session->requests().back()).size(), 16'384u);
  std::size_t sent = session->requests().size();
  EXPECT_EQ(failureOf(withPad(16'385)), encryption("Account request is too large."));
  // The request one byte over is refused before sending: the request count is unchanged.
  EXPECT_EQ(session->requests().size(), sent);
}

// The RPC's time budget: the posting's handler moves the clock so that a given time is left
// when the first poll is made.
class RPCBudgetTest : public DirectRequestTest {
 protected:
  void SetUp() override {
    DirectRequestTest::SetUp();
    // The stored token expired a second ago, yet the postings below still carry it. Without it the
    // transport would report that it is not ready, because this fixture never enrolls.
    saveRoutingState({{"token", "session"}, {"expires", time.clock().now() - 1}}, device.record);
  }
  // Runs one private RPC with `timeout`, leaving `left` seconds after the posting; `poll`
  // answers the polls.
  std::string rpcWith(double timeout, double left, std::function<Reply(const URLRequest&)> poll) {
    // The posting moves the clock forward by timeout - left and answers 202 "queued", so the
    // transport polls next. For example, timeout 30 and left 7.9 advance the clock by 22.1 s. GETs
    // are polls and go to `poll`.
    session->setHandler([this, timeout, left, poll](const URLRequest& request) {
      if (request.httpMethod == "POST") {
        time.clock().advance(timeout - left);
        return jsonReply(202, R"({"status":"queued"})");
      }
      return poll(request);
    });
    return failureOf(transport->rpcRequest(transportPrefix + "workspace", "GET", std::nullopt, {},
                                           device.record, timeout, false));
  }
  // The polls, which are the recorded GETs; the log spans every earlier call in the case.
  std::vector<URLRequest> polls() {
    std::vector<URLRequest> found;
    for (const auto& r : session->requests())
      if (r.httpMethod == "GET") found.push_back(r);
    return found;
  }
};

// The cases show the hold header is the whole seconds left, capped at 25 and at least 1 (7.9 gives
// 7, 0.5 gives 1). The poll timeout is the time left, but never below 100 ms: 0.05 s gives 100 ms.
TEST_F(RPCBudgetTest, ThePollHoldAndTimeOutShrinkWithTheTimeLeft) {
  struct Case {
    double timeout;
    double left;
    const char* hold;
    std::chrono::milliseconds pollTimeout;
  } cases[] = {
      {200, 100, "25", 100'000ms}, {90, 90, "25", 90'000ms}, {30, 7.9, "7", 7'900ms},
      {30, 1.99, "1", 1'990ms},    {30, 0.5, "1", 500ms},    {30, 0.05, "1", 100ms},
  };
  for (const auto& c : cases) {
    std::size_t before = polls().size();
    // A 503 poll ends the RPC with the unavailable message after exactly one poll.
    std::string failure =
        rpcWith(c.timeout, c.left, [](const URLRequest&) { return Reply::status(503); });
    EXPECT_EQ(failure, encryption("The service is temporarily unavailable. Please try again shortly."));
    ASSERT_EQ(polls().size(), before + 1) << c.left;
    URLRequest poll = polls().back();
    EXPECT_EQ(poll.value("X-Tamrel-Wait"), c.hold) << c.left;
    EXPECT_EQ(poll.timeoutInterval, c.pollTimeout) << c.left;
    // The poll sends only the bearer and the hold, with no other headers.
    EXPECT_EQ(poll.allHTTPHeaderFields.size(), 2u);  // the bearer and the hold
  }
  // The posting carried the whole timeout and the expired session token.
  const URLRequest& posting = session->requests().front();
  // front() is the first case's posting, so it carries that case's whole 200 s timeout.
  EXPECT_EQ(posting.timeoutInterval, 200'000ms);
  EXPECT_EQ(posting.value("Authorization"), "Bearer session");
}

TEST_F(RPCBudgetTest, AnAnswerThatNeverComesEndsAtTheDeadlineWithoutDelete) {
  // With 15 s left the hold is 15, so the poll uses up the whole budget and the transport cannot
  // poll again.
  std::string failure = rpcWith(15, 15, [this](const URLRequest& poll) {
    // The service holds every poll as long as it asks, then says it is still running.
    time.clock().advance(std::stod(poll.value("X-Tamrel-Wait").value()));
    return jsonReply(202, R"({"status":"running"})");
  });
  EXPECT_EQ(failure, encryption("The request is taking longer than expected. Check its outcome before retrying."));
  EXPECT_EQ(polls().size(), 1u);
  // The posting moved the clock 0 s and the poll moved it 15 s, so the clock stands exactly one
  // timeout past its start.
  EXPECT_EQ(time.clock().now() - 1'700'000'000.0, 15.0);
  for (const auto& r : session->requests()) EXPECT_NE(r.httpMethod, "DELETE");
}

TEST_F(RPCBudgetTest, APollTimeOutAfterTheDeadlineReadsAsTheDeadline) {
  // The last poll holds a second while its time-out is half of that.
  std::string late = rpcWith(30, 0.5, [this](const URLRequest& poll) {
    // With 0.5 s left, advancing 0.5 s reaches the deadline, so the time-out is reported as the
    // deadline.
    time.clock().advance(0.5);
    return Reply::failure(url_error::make(url_error::timedOut));
  });
  EXPECT_EQ(late, encryption("The request is taking longer than expected. Check its outcome before retrying."));
  // A time-out with time still left is the transport's own failure.
  std::string early = rpcWith(30, 10, [this](const URLRequest&) {
    // With 10 s left, 9 remain after this poll, so the URL time-out passes through with its code,
    // -1001.
    time.clock().advance(1);
    return Reply::failure(url_error::make(url_error::timedOut));
  });
  EXPECT_EQ(early, "NSURLErrorDomain:-1001:" + std::string(url_error::describe(url_error::timedOut)));
}

// A fixed UUID and manual time keep the envelope's length constant between postings, so the
// overhead measured from a 10-byte body holds for every size.
TEST_F(RPCBudgetTest, PostingsAreLimitedByMode) {
  // Fixed identifier and time make the envelope's length known: learn it from one posting.
  ScopedUUIDSource fixedID([] { return *UUID::parse("01234567-89ab-cdef-0123-456789abcdef"); });
  // A posting that passes the size check is answered 200 and the poll 500, so "could not complete
  // (500)" shows the size was accepted.
  auto sizeOf = [this](bool bootstrap, std::size_t bodyBytes) {
    session->setHandler([](const URLRequest& request) {
      if (request.httpMethod == "POST") return jsonReply(200, "{}");
      return Reply::status(500);
    });
    std::string path = transportPrefix + (bootstrap ? "auth/state" : "workspace");
    std::string failure = failureOf(transport->rpcRequest(path, "POST", Bytes(bodyBytes, 'b'), {},
                                                          device.record, 30, bootstrap));
    return failure;
  };
  struct Mode {
    bool bootstrap;
    std::size_t limit;
  } modes[] = {{false, 33'554'432}, {true, 16'496}};
  for (const auto& mode : modes) {
    sizeOf(mode.bootstrap, 10);
    std::size_t overhead = 0;
    // Only /rpc/ POSTs count, which leaves out the bootstrap announcement. The loop keeps the last
    // match in the accumulating log, so the second mode measures its own posting.
    for (const auto& r : session->requests())
      if (r.url->path().find("/rpc/") != std::string::npos && r.httpMethod == "POST")
        overhead = r.httpBody->size() - 10;
    ASSERT_GT(overhead, 0u);
    // The payload size that fills the posting exactly to its limit; one byte more must be refused.
    std::size_t exact = mode.limit - overhead;
    EXPECT_EQ(sizeOf(mode.bootstrap, exact),
              encryption("The workspace request could not complete (500)."));
    std::size_t sent = session->requests().size();
    EXPECT_EQ(sizeOf(mode.bootstrap, exact + 1), encryption("Use a smaller attachment chunk."));
    // Only the bootstrap announcement goes out for the refused posting.
    EXPECT_EQ(session->requests().size(), sent + (mode.bootstrap ? 1 : 0));
  }
}

}  // namespace
}  // namespace tamrel::testing
