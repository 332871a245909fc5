// The encrypted transport end to end over TLS: requests through the gate and the direct
// transport against the service double, the log line, invitation pairing in PSK mode, owner
// pairing against the workspace-host double, provisioning, account requests and reset.

#include "core/client/encrypted_transport.hpp"

#include <gtest/gtest.h>

#include <regex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/client/app_cipher.hpp"
#include "platform/async/background_work.hpp"
#include "platform/async/manual_time.hpp"
#include "platform/log/logger.hpp"
#include "platform/net/fake_url_session.hpp"
#include "platform/process/process_info.hpp"
#include "testing/direct_demo/test_invitation.hpp"
#include "testing/workspace_host/workspace_host_double.hpp"
#include "tests/core/client/direct_fixture.hpp"

namespace tamrel::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Expected failure text for every owner-pairing failure, including a reset during pairing; it is
// compared with what `failureOf` reports, so `encryption` must produce the same text the transport
// raises.
const std::string ownerOnly = encryption(
    "Your owner-only private connection is unavailable. Use a pairing QR or Discord login "
    "instead.");

// Suspends only the calling coroutine on a steady timer bound to its own executor, so the event
// loop keeps serving other work while a runtime reply is held back for the given time.
asio::awaitable<void> pauseFor(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// Appends the route to the built-in workspace base URL and dereferences the parse result, so a
// route that does not parse cannot be used here; a query such as `?fresh=1` stays part of the path
// the runtime receives.
URLRequest apiRequest(std::string route, std::string method = "GET") {
  URLRequest request(*URL::parse(std::string(built_in::workspaceBaseURL) + "/" + route));
  request.httpMethod = std::move(method);
  return request;
}

// Returns the raw keychain bytes under that name, or an empty optional when no item exists; the
// reset test checks deletions with it.
std::optional<Bytes> storedItem(std::string_view name) {
  return EncryptedKeychain::load(name);
}

// Saves the characters of `text` as bytes under `name`, without any encoding step, so any item
// name can be seeded with a marker value.
void saveItem(std::string_view name, std::string_view text) {
  EncryptedKeychain::save(std::span<const std::uint8_t>(
                              reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                          name);
}

// Derives the public key a record offers: the stored private key is base64-decoded (and assumed
// valid), turned into an X25519 key, and its raw public key is base64-encoded again, matching the
// form in which keys are compared with pairings and postings.
std::string publicKeyOf(const EncryptedCredentials& record) {
  Bytes raw = *base64Decode(record.privateKey);
  return base64Encode(crypto::X25519PrivateKey::fromRaw(raw).publicKey().rawRepresentation());
}

// The service double, the workspace-host double and a transport whose sessions send the built-in
// host names to them.
class TransportCase : public KeychainCase {
 protected:
  // The keychain base is set up first; the two doubles come next because both session
  // configurations need their ports.
  void SetUp() override {
    KeychainCase::SetUp();
    service = std::make_unique<ServiceDouble>(EventLoop::context(), ca);
    host = std::make_unique<WorkspaceHostDouble>(EventLoop::context(), ca);

    URLSessionConfiguration direct = DirectWorkspaceTransport::sessionConfiguration();
    // Only the built-in service host on port 443 is redirected to the double's local port, and the
    // test CA is added to trust, so TLS is real but stays on the machine.
    direct.connectTo = {{std::string(built_in::serviceHost), 443, service->port()}};
    direct.additionalTrustedCertificatesPEM = ca.certificatePEM();
    directSession = std::make_shared<CurlURLSession>(EventLoop::context(), direct);
    directTransport = std::make_unique<DirectWorkspaceTransport>(directSession);

    URLSessionConfiguration owner = EncryptedTransport::sessionConfiguration();
    // The owner session reaches the workspace host under its own name, mapped to the
    // workspace-host double in the same way the direct session reaches the service.
    owner.connectTo = {{"studio.tamrel.internal", 443, host->port()}};
    owner.additionalTrustedCertificatesPEM = ca.certificatePEM();
    ownerSession = std::make_shared<CurlURLSession>(EventLoop::context(), owner);
    // The encrypted transport takes the direct transport as a raw pointer, which is why teardown
    // resets `transport` before `directTransport`.
    transport = std::make_unique<EncryptedTransport>(ownerSession, directTransport.get());
  }
  // Teardown order matters: background work is finished and the transport is destroyed before the
  // objects it points to, and then the loop runs until idle so the handlers of destroyed objects
  // drain before the keychain is cleared.
  void TearDown() override {
    finishBackgroundWork();
    transport.reset();
    directTransport.reset();
    directSession.reset();
    ownerSession.reset();
    host.reset();
    service.reset();
    EventLoop::runUntilIdle();
    // Clears any thermal-state source a test installed, so the next test reads the real process
    // state.
    process_info::setThermalStateSource({});
    KeychainCase::TearDown();
  }

  // Drives the event loop until the awaitable finishes, then returns its value or rethrows its
  // failure.
  template <class T>
  T run(asio::awaitable<T> operation) {
    return runUntilComplete(std::move(operation));
  }

  // A device enrolled in an account, stored and known to the service.
  TestDevice enrolledDevice() {
    // Marked enrolled before storing, so the transport treats the device as belonging to an
    // account; registering it with the service lets the service authenticate its requests.
    TestDevice device = TestDevice::make();
    device.record.enrolled = true;
    storeConnection(device.record);
    service->addDevice(device.registration());
    // A route table of no account and device: the router sends every request of these tests
    // over the private RPC.
    RoutingState routing;
    // An empty `routes` object is saved under the record's routing key before any request runs.
    routing["routes"] = boost::json::object();
    saveRoutingState(routing, device.record);
    return device;
  }

  std::size_t requestsTo(std::string_view method, std::string_view prefix) {
    std::size_t n = 0;
    for (const auto& r : service->server().requests())
      if (r.method == method && r.path.starts_with(prefix)) ++n;
    return n;
  }

  // Keeps only the log records in the `transport-health` category, which is where each request's
  // single completion line is written.
  std::vector<LogRecord> requestLines(const LogCapture& capture) {
    std::vector<LogRecord> lines;
    for (const auto& r : capture.records())
      if (r.category == "transport-health") lines.push_back(r);
    return lines;
  }

  // One authority issues the certificates of both doubles and is trusted by both sessions.
  TestCertificateAuthority ca;
  std::unique_ptr<ServiceDouble> service;
  std::unique_ptr<WorkspaceHostDouble> host;
  std::shared_ptr<CurlURLSession> directSession;
  std::shared_ptr<CurlURLSession> ownerSession;
  std::unique_ptr<DirectWorkspaceTransport> directTransport;
  std::unique_ptr<EncryptedTransport> transport;
};

// ---- Requests ----------------------------------------------------------------------------------

TEST_F(TransportCase, WithoutARecordEveryRequestAsksToSignInAndLogsAFailure) {
  // With no stored connection, the request fails before any network traffic. It is still logged
  // exactly once with `completed=false`, and the gate ends with no active slots.
  LogCapture capture;
  EXPECT_EQ(failureOf(transport->data(apiRequest("session"))),
            encryption("Sign in to Tamrel first."));
  auto lines = requestLines(capture);
  ASSERT_EQ(lines.size(), 1u);
  // The log subsystem and level are part of the contract checked here, not only the message text.
  EXPECT_EQ(lines[0].subsystem, "com.velmoran.tamrel");
  EXPECT_EQ(lines[0].level, LogLevel::info);
  EXPECT_TRUE(std::regex_match(
      lines[0].message,
      std::regex("App request completed=false duration_ms=[0-9]+ thermal_state=[0-3]")))
      << lines[0].message;
  EXPECT_TRUE(service->server().requests().empty());
  EXPECT_EQ(transport->gate().active(), 0);
}

// This test follows a full successful path: gate slot, direct transport, private RPC to the
// runtime, reply, and then one log line.
TEST_F(TransportCase, ARequestTravelsTheGateAndTheDirectTransportAndIsLoggedOnce) {
  TestDevice device = enrolledDevice();
  // `serious` is logged as `thermal_state=2`, as the pattern below requires.
  process_info::setThermalStateSource([] { return ThermalState::serious; });
  service->setRuntime([](RuntimeRequest request) -> asio::awaitable<RuntimeResponse> {
    co_await pauseFor(30ms);
    co_return RuntimeResponse{
        200, {{"Content-Type", "application/json"}}, R"({"path":")" + request.path + "\"}"};
  });
  LogCapture capture;
  auto [body, response] = run(transport->data(apiRequest("session?fresh=1")));
  EXPECT_EQ(response.statusCode, 200);
  // The runtime echoes the path it received, which shows that the base path and the query both
  // reach it unchanged.
  EXPECT_EQ(textOf(body), R"({"path":"/api/mobile/v1/session?fresh=1"})");
  auto lines = requestLines(capture);
  ASSERT_EQ(lines.size(), 1u);
  std::smatch match;
  ASSERT_TRUE(std::regex_match(
      lines[0].message, match,
      std::regex("App request completed=true duration_ms=([0-9]+) thermal_state=2")))
      << lines[0].message;
  // The runtime pauses 30 ms before answering, so the logged duration must cover at least that
  // time.
  EXPECT_GE(std::stol(match[1]), 30);
  EXPECT_EQ(transport->gate().active(), 0);
}

TEST_F(TransportCase, AResetWhileTheReplyIsPendingCancelsTheRequest) {
  TestDevice device = enrolledDevice();
  HeldReplies held;
  service->setRuntime([&held](RuntimeRequest) -> asio::awaitable<RuntimeResponse> {
    co_await held.wait();
    co_return RuntimeResponse{200, {}, "late"};
  });
  LogCapture capture;
  // The request is spawned rather than run so the test can act while the runtime holds the reply,
  // which is never released here.
  Task<EncryptedTransport::Reply> request = spawn(transport->data(apiRequest("session")));
  // Waiting for the service to see the RPC makes sure the reset lands while the reply is pending,
  // not before sending.
  EventLoop::runWhile([&] { return service->rpcs().empty(); });
  transport->reset();
  EventLoop::runWhile([&] { return !request.isFinished(); });
  EXPECT_THROW(request.get(), CancellationError);
  // A fresh transport starts at generation 0, and each reset adds one.
  EXPECT_EQ(transport->currentGeneration(), 1);
  ASSERT_EQ(requestLines(capture).size(), 1u);
  EXPECT_TRUE(requestLines(capture)[0].message.starts_with("App request completed=false"));
}

// A request that receives its gate slot after a reset must fail with cancellation and must never
// reach the service.
TEST_F(TransportCase, ARequestGrantedAfterAResetFailsWithoutBeingSent) {
  TestDevice device = enrolledDevice();
  // Fill the gate's six places with requests that wait at the runtime; a seventh waits at the
  // gate while the reset happens.
  HeldReplies held;
  service->setRuntime([&held](RuntimeRequest) -> asio::awaitable<RuntimeResponse> {
    co_await held.wait();
    co_return RuntimeResponse{200, {}, "ok"};
  });
  std::vector<Task<EncryptedTransport::Reply>> running;
  for (int i = 0; i < 6; ++i) running.push_back(spawn(transport->data(apiRequest("session"))));
  // All six slots are taken before the seventh request is spawned, so the seventh is sure to wait
  // at the gate.
  EventLoop::runWhile([&] { return transport->gate().active() < 6; });
  Task<EncryptedTransport::Reply> waiting = spawn(transport->data(apiRequest("contexts")));
  EventLoop::runWhile([&] { return transport->gate().waitingCount() < 1; });
  transport->reset();
  EventLoop::runWhile([&] { return !waiting.isFinished(); });
  EXPECT_THROW(waiting.get(), CancellationError);
  // Releasing the held replies lets the six running requests finish, so the gate count can return
  // to zero.
  held.release();
  for (auto& t : running) EventLoop::runWhile([&] { return !t.isFinished(); });
  // No RPC for the `contexts` route ever reached the service.
  for (const auto& rpc : service->rpcs()) EXPECT_NE(rpc.request.path, "/api/mobile/v1/contexts");
  EXPECT_EQ(transport->gate().active(), 0);
}

TEST_F(TransportCase, TheOwnerSessionReturnsARedirectWithoutFollowingIt) {
  host->server().route("GET", "/moved", [](ServerRequest) -> asio::awaitable<ServerResponse> {
    // The double answers with a redirect whose target lies on the same host. A session that
    // followed redirects would then request `/target`.
    co_return ServerResponse::redirect(302, "https://studio.tamrel.internal/target");
  });
  URLRequest request(*URL::parse("https://studio.tamrel.internal/moved"));
  auto [body, response] = run(ownerSession->data(std::move(request)));
  EXPECT_EQ(response.statusCode, 302);
  EXPECT_EQ(response.value("Location"), "https://studio.tamrel.internal/target");
  for (const auto& r : host->server().requests()) EXPECT_NE(r.path, "/target");

  // The redirect behaviour comes from this configuration: the redirect policy is `never`,
  // alongside the fixed timeouts and the per-host connection limit.
  URLSessionConfiguration c = EncryptedTransport::sessionConfiguration();
  EXPECT_EQ(c.timeoutIntervalForRequest, 25s);
  EXPECT_EQ(c.timeoutIntervalForResource, 180s);
  EXPECT_EQ(c.httpMaximumConnectionsPerHost, 8);
  EXPECT_EQ(c.redirects, RedirectPolicy::never);
}

// ---- Invitation pairing ------------------------------------------------------------------------

class InvitationTest : public TransportCase {
 protected:
  void SetUp() override {
    TransportCase::SetUp();
    invitation = TestInvitation::make();
    service->addDevice(invitation.device);
    // The answer object is shared with the pairing runtime, so each test shapes the workspace's
    // reply by changing its fields before pairing.
    answer = std::make_shared<PairingAnswer>();
    // A route table of no account for the invited device's connection, stored before the
    // connection exists: the router sends the device's requests over the private RPC.
    EncryptedCredentials paired;
    paired.device = invitation.device.device;
    paired.accountID = invitation.device.accountID;
    std::string routing = R"({"routes":{}})";
    // The routing item's key is computed from a record that holds only the device and its account.
    // A request after pairing therefore finds the routing item as soon as the real connection is
    // stored.
    EncryptedKeychain::save(bytesOf(routing), routingStateKey(paired));
    // The pairing runtime handles the bootstrap exchange. Any other request is passed to the inner
    // runtime, which echoes the path with a `workspace ` prefix.
    service->setRuntime(
        pairingRuntime(*service, invitation, answer,
                       [](RuntimeRequest request) -> asio::awaitable<RuntimeResponse> {
                         co_return RuntimeResponse{200, {}, "workspace " + request.path};
                       }));
  }

  // A valid link that expires 600 past `clock::now()`, far enough ahead that the test never
  // reaches its expiry.
  std::string link() const { return invitation.link(clock::now() + 600); }

  // Dereferences the stored record, so it may only be called once a connection has been stored.
  EncryptedCredentials stored() { return *transport->storedCredentials(); }

  // The bootstrap postings, in order.
  std::vector<ServerRequest> postings() {
    // Keeps server requests in arrival order, so retry tests can compare the first and second
    // packets by index.
    std::vector<ServerRequest> found;
    for (const auto& r : service->server().requests())
      if (r.method == "POST" && r.path.starts_with("/v1/bootstrap/rpc/")) found.push_back(r);
    return found;
  }

  TestInvitation invitation;
  std::shared_ptr<PairingAnswer> answer;
};

TEST_F(InvitationTest, AnInvitationLinkPairsTheDeviceInPSKModeAndRequestsThenWork) {
  // A trailing line break and an unpadded fragment are fine; a key in the link is never used.
  boost::json::object fields = invitation.linkFields(clock::now() + 600);
  // A random key placed in the link must not become the device's key; the device creates its own
  // key pair.
  std::string foreignKey = base64Encode(crypto::randomBytes(32));
  fields["privateKey"] = foreignKey;
  std::string text = TestInvitation::link(fields) + "\n";
  // The link plus the line break is not a multiple of 4 characters long, so an unpadded fragment
  // must be accepted.
  ASSERT_NE(text.size() % 4, 0u);
  run(transport->acceptInvitation(text));

  EncryptedCredentials record = stored();
  // After a successful pairing the stored record carries no PSK, which is what separates a final
  // record from a pending invitation.
  EXPECT_FALSE(record.psk);
  EXPECT_NE(record.privateKey, foreignKey);
  EXPECT_EQ(record.device, invitation.device.device);
  EXPECT_EQ(record.enrolled, true);
  EXPECT_EQ(record.accountID, "acct-1");
  // The final record carries a token different from the invitation's connection token.
  EXPECT_NE(record.token, invitation.device.connectionToken);
  ASSERT_EQ(answer->offeredKeys.size(), 1u);
  EXPECT_EQ(answer->offeredKeys[0], publicKeyOf(record));

  // On the wire: the announcement, one posting under the device identifier with the bootstrap
  // preamble, and one acknowledgement after the record was stored.
  auto rpcs = service->rpcs();
  ASSERT_EQ(rpcs.size(), 1u);
  EXPECT_EQ(rpcs[0].rpcPath, "/v1/bootstrap/rpc/" + record.device);
  EXPECT_EQ(rpcs[0].request.path, "/pair");
  EXPECT_FALSE(rpcs[0].request.envelope.contains("acceptBodyEncoding"));
  EXPECT_EQ(rpcs[0].request.envelope.at("headers"), boost::json::object());
  std::string id = rpcs[0].request.id;
  // The RPC id is the device identifier grouped 8-4-4-4-rest with hyphens, in the same letter case
  // as the identifier.
  EXPECT_EQ(id, record.device.substr(0, 8) + "-" + record.device.substr(8, 4) + "-" +
                    record.device.substr(12, 4) + "-" + record.device.substr(16, 4) + "-" +
                    record.device.substr(20));
  // One delete of the RPC is the acknowledgement, sent only after the record has been stored.
  EXPECT_EQ(rpcs[0].deletes, 1);
  auto posting = postings();
  ASSERT_EQ(posting.size(), 1u);
  // The comparison holds only if preamble, identifier and key together make exactly 93 characters,
  // for example 17 for `TAMREL-AUTH-RPC1` plus its line break, 32 for the identifier and 44 for
  // the base64 key.
  EXPECT_EQ(posting[0].body.substr(0, 93),
            "TAMREL-AUTH-RPC1\n" + record.device + publicKeyOf(record));
  EXPECT_EQ(posting[0].headers.value("Content-Type"), "application/octet-stream");

  // The device's key is the one the workspace registered: a request goes through enrollment
  // and the private RPC.
  auto [body, response] = run(transport->data(apiRequest("work/notes")));
  EXPECT_EQ(textOf(body), "workspace /api/mobile/v1/work/notes");
}

TEST_F(InvitationTest, ConcurrentRequestsWithAPendingInvitationCompleteItOnce) {
  // The invitation record is stored, as after a completion that was cut short.
  EncryptedCredentials pending;
  // These are the fields of a pending invitation record: the built-in relay and server key, the
  // invitation's token and PSK, and a freshly made private key.
  pending.version = 1;
  pending.device = invitation.device.device;
  pending.relay = std::string(built_in::relayAddress);
  pending.token = invitation.device.connectionToken;
  pending.serverKey = std::string(built_in::defaultServerKey);
  pending.privateKey = base64Encode(crypto::X25519PrivateKey::generate().rawRepresentation());
  pending.psk = invitation.device.psk;
  storeConnection(pending);

  Task<EncryptedTransport::Reply> first = spawn(transport->data(apiRequest("work/notes")));
  Task<EncryptedTransport::Reply> second = spawn(transport->data(apiRequest("work/drafts")));
  // Both requests are spawned before either finishes, so both meet the pending invitation at the
  // same time.
  EventLoop::runWhile([&] { return !first.isFinished() || !second.isFinished(); });
  EXPECT_EQ(textOf(first.get().first), "workspace /api/mobile/v1/work/notes");
  EXPECT_EQ(textOf(second.get().first), "workspace /api/mobile/v1/work/drafts");
  // The two requests share one completion: one answer, one posting, and the pending private key is
  // kept rather than replaced.
  EXPECT_EQ(answer->answered, 1);
  EXPECT_EQ(postings().size(), 1u);
  EXPECT_EQ(stored().privateKey, pending.privateKey);
  EXPECT_FALSE(transport->isPairing());
}

TEST_F(InvitationTest, ARequestArrivingDuringAcceptJoinsItsCompletion) {
  // Status 200 is set explicitly, so the workspace accepts and the completion succeeds.
  answer->status = 200;
  Task<void> accept = spawn(transport->acceptInvitation(link()));
  // The request arrives while accept's completion waits for the workspace.
  EventLoop::runWhile([&] { return postings().empty(); });
  EXPECT_TRUE(transport->isPairing());
  Task<EncryptedTransport::Reply> request = spawn(transport->data(apiRequest("work/notes")));
  EventLoop::runWhile([&] { return !accept.isFinished() || !request.isFinished(); });
  accept.get();
  EXPECT_EQ(textOf(request.get().first), "workspace /api/mobile/v1/work/notes");
  EXPECT_EQ(answer->answered, 1);
  EXPECT_EQ(postings().size(), 1u);
}

TEST_F(InvitationTest, ARetriedCompletionResendsTheStoredPacketByteForByte) {
  // The first answer is refused, so the invitation record stays stored.
  answer->status = 500;
  EXPECT_EQ(failureOf(transport->acceptInvitation(link())),
            encryption("Pairing could not be completed."));
  EncryptedCredentials pending = stored();
  ASSERT_TRUE(pending.psk);
  EXPECT_EQ(service->rpcs().at(0).deletes, 0);

  answer->status = 200;
  // The retry passes the stored pending record directly and posts exactly the packet the first
  // attempt posted.
  EXPECT_EQ(failureOf(transport->completeInvitation(pending)),
            encryption("Pairing could not be completed."));  // the service still holds the answer
  auto posting = postings();
  ASSERT_EQ(posting.size(), 2u);
  EXPECT_EQ(posting[1].body, posting[0].body);
}

TEST_F(InvitationTest, ARepeatedInvitationSendsAPacketForTheNewKeys) {
  // The first attempt is refused, leaving a stored invitation record whose key the repeated link
  // must not reuse.
  answer->status = 500;
  EXPECT_EQ(failureOf(transport->acceptInvitation(link())),
            encryption("Pairing could not be completed."));
  EncryptedCredentials first = stored();

  // The same link again: a new key pair, and a packet that offers it.
  answer->status = 200;
  run(transport->acceptInvitation(link()));
  EncryptedCredentials paired = stored();
  // A repeated acceptance of the same link makes a new key pair; both offered keys are kept in
  // order, and requests work with the second.
  EXPECT_NE(paired.privateKey, first.privateKey);
  ASSERT_EQ(answer->offeredKeys.size(), 2u);
  EXPECT_EQ(answer->offeredKeys[0], publicKeyOf(first));
  EXPECT_EQ(answer->offeredKeys[1], publicKeyOf(paired));
  auto [body, response] = run(transport->data(apiRequest("work/notes")));
  EXPECT_EQ(textOf(body), "workspace /api/mobile/v1/work/notes");
}

TEST_F(InvitationTest, AnAnswerThatIsNotAFinalRecordFailsAndKeepsTheInvitation) {
  // Each case changes one part of the answer. Every case must fail and keep the invitation record
  // with its PSK. Only a record that fails validation gives the invalid-invitation message.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string failure;
  } cases[] = {
      {"inner status 201", [&] { answer->status = 201; },
       encryption("Pairing could not be completed.")},
      {"id in upper case",
       [&] {
         // The answer id is the upper-case form of the expected id; only the letter case differs,
         // and the answer is still refused.
         std::string id = invitation.device.device;
         for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         service->knobs().answerID =
             boost::json::value(id.substr(0, 8) + "-" + id.substr(8, 4) + "-" + id.substr(12, 4) +
                                "-" + id.substr(16, 4) + "-" + id.substr(20));
       },
       encryption("Pairing could not be completed.")},
      {"record still carrying psk", [&] { answer->extraFields["psk"] = *invitation.device.psk; },
       encryption("Pairing could not be completed.")},
      {"body not an object", [&] { answer->body = "[1]"; },
       encryption("Pairing could not be completed.")},
      {"record failing validation",
       [&] { answer->extraFields["relay"] = "https://elsewhere.test/relay"; },
       encryption("This invitation is invalid.")},
  };
  for (auto& c : cases) {
    *answer = PairingAnswer();
    service->knobs().answerID.reset();
    service->addDevice(invitation.device);  // a pairing answered before re-keyed the device
    c.arrange();
    EXPECT_EQ(failureOf(transport->acceptInvitation(link())), c.failure) << c.name;
    std::optional<EncryptedCredentials> record = transport->storedCredentials();
    ASSERT_TRUE(record) << c.name;
    EXPECT_TRUE(record->psk) << c.name;
  }
}

TEST_F(InvitationTest, TheFinalRecordKeepsTheDevicesOwnKey) {
  // A private key that the workspace puts in its final record is ignored: the stored key still
  // matches the one the device offered.
  answer->extraFields["privateKey"] = base64Encode(crypto::randomBytes(32));
  run(transport->acceptInvitation(link()));
  EXPECT_EQ(publicKeyOf(stored()), answer->offeredKeys.at(0));
}

TEST_F(InvitationTest, InvitationLinksThatAreNotValidAreRefusedBeforeAnyTraffic) {
  // Every case below must fail before any posting is made, and all link-format failures share this
  // one message.
  const std::string refused = encryption("This invitation has expired or is invalid.");
  double now = clock::now();
  auto with = [&](std::function<void(boost::json::object&)> change) {
    boost::json::object fields = invitation.linkFields(now + 600);
    change(fields);
    return TestInvitation::link(fields);
  };
  // `good` starts with the six-character scheme, so `https` plus `substr(6)` changes only the
  // scheme; the next cases change the host to `invite`, drop the fragment, and use a fragment that
  // is not base64.
  std::string good = invitation.link(now + 600);
  struct Case {
    std::string link;
    std::string failure;
  } cases[] = {
      {"https" + good.substr(6), refused},
      {"tamrel://invite#" + good.substr(good.find('#') + 1), refused},
      {good.substr(0, good.find('#')), refused},
      {"tamrel://pair#%%%", refused},
      {"tamrel://pair#" + base64URLEncode(std::string("[1,2]")), refused},
      {with([&](auto& f) { f["expires"] = now - 1; }), refused},
      {with([&](auto& f) { f["expires"] = "2999-01-01"; }), refused},
      {with([&](auto& f) { f.erase("expires"); }), refused},
      {with([&](auto& f) { f.erase("psk"); }), refused},
      {with([&](auto& f) { f["psk"] = 7; }), refused},
      {with([&](auto& f) { f["serverKey"] = "short"; }), encryption("Invalid encryption key.")},
      {with([&](auto& f) { f["psk"] = ""; }), "no error"},
  };
  // The last case passes the link checks; its empty key fails at sealing.
  cases[std::size(cases) - 1].failure = encryption("Invalid encryption key.");
  for (const auto& c : cases) {
    EXPECT_EQ(failureOf(transport->acceptInvitation(c.link)), c.failure) << c.link;
    EXPECT_TRUE(postings().empty()) << c.link;
  }
  // The fragment decodes but is not JSON: the parser's own error.
  std::string notJSON = failureOf(
      transport->acceptInvitation("tamrel://pair#" + base64URLEncode(std::string("not json"))));
  // A fragment that decodes but is not JSON fails with the parser's own error, not with one of the
  // transport's encryption messages.
  EXPECT_FALSE(notJSON.starts_with("TamrelEncryption")) << notJSON;
  EXPECT_NE(notJSON, "no error");
}

// A link that expires exactly at the current manual time counts as expired.
TEST(InvitationExpiry, ALinkThatExpiresNowIsRefused) {
  ManualTime time;
  TestInvitation invitation = TestInvitation::make();
  // No direct transport is given; this is safe only because the link is refused before anything is
  // sent.
  EncryptedTransport transport(std::make_shared<FakeURLSession>(), nullptr);
  EXPECT_EQ(failureOf(transport.acceptInvitation(invitation.link(time.clock().now()))),
            encryption("This invitation has expired or is invalid."));
}

// The 90-second window of the bootstrap exchange, on the manual clock.
class PairingWindowTest : public KeychainCase {
 protected:
  ManualTime time;
  std::shared_ptr<FakeURLSession> session = std::make_shared<FakeURLSession>();
};

TEST_F(PairingWindowTest, NoAnswerWithinNinetySecondsOfThePostingEndsThePairing) {
  TestInvitation invitation = TestInvitation::make();
  EncryptedCredentials record;
  record.version = 1;
  record.device = invitation.device.device;
  record.relay = std::string(built_in::relayAddress);
  record.token = invitation.device.connectionToken;
  record.serverKey = std::string(built_in::defaultServerKey);
  record.privateKey = base64Encode(crypto::X25519PrivateKey::generate().rawRepresentation());
  record.psk = invitation.device.psk;
  storeConnection(record);
  DirectWorkspaceTransport direct(session);

  int polls = 0;
  // The handler moves the manual clock forward: 5 seconds per posting and 30 seconds per poll.
  // Each poll answers `running`, so the pairing can only end when its window runs out.
  session->setHandler([&](const URLRequest& request) {
    FakeURLSession::Reply reply;
    reply.headers.set("Content-Type", "application/json");
    if (request.httpMethod == "POST") {
      time.clock().advance(5);  // the posting itself takes a while
      // The bootstrap path is answered with 200; any other posting gets 202 and the `queued`
      // status.
      reply.statusCode = request.url->path() == "/v1/auth/bootstrap" ? 200 : 202;
      reply.body = bytesOf(R"({"status":"queued"})");
      return reply;
    }
    ++polls;
    // Each poll must ask the server to wait 25 seconds.
    EXPECT_EQ(request.value("X-Tamrel-Wait"), "25");
    time.clock().advance(30);
    reply.statusCode = 202;
    reply.body = bytesOf(R"({"status":"running"})");
    return reply;
  });
  // The id is the device identifier grouped 8-4-4-4-rest, matching the form the invitation tests
  // expect on the wire.
  std::string id =
      invitation.device.device.substr(0, 8) + "-" + invitation.device.device.substr(8, 4) + "-" +
      invitation.device.device.substr(12, 4) + "-" + invitation.device.device.substr(16, 4) + "-" +
      invitation.device.device.substr(20);
  EXPECT_EQ(failureOf(direct.completePairing(bytesOf("packet"), record, id)),
            encryption("Pairing has not completed yet. Check that Tamrel is online."));
  // Polls at 0, 30 and 60 seconds after the posting; at 90 the window is closed.
  EXPECT_EQ(polls, 3);
}

// ---- Owner pairing, provisioning, account requests, reset --------------------------------------

TEST_F(TransportCase, OwnerPairingStoresTheWorkspacesRecordWithThePendingKey) {
  ServiceDevice registered;
  // When the workspace host records a pairing, the device is registered with the service under the
  // record's device and token and the key the client offered, with account `owner`, so later
  // requests can authenticate.
  host->onPaired([&](const OwnerPairing& pairing) {
    registered = ServiceDevice{std::string(pairing.record.at("device").as_string()),
                               std::string(pairing.record.at("token").as_string()),
                               pairing.publicKey, std::string("owner"), std::nullopt};
    service->addDevice(registered);
  });
  // The workspace's record also carries a private key. The stored record must still use the
  // pending key instead.
  host->knobs().extraFields["privateKey"] = base64Encode(crypto::randomBytes(32));
  EncryptedCredentials record = run(transport->pairOwner());

  EXPECT_EQ(*transport->storedCredentials(), record);
  // The stored pending key, base64-encoded, equals the record's private key, so the key offered
  // during pairing is the one kept.
  Bytes pending = *storedItem(keychain_item::pendingKey);
  EXPECT_EQ(record.privateKey, base64Encode(pending));
  ASSERT_EQ(host->pairings().size(), 1u);
  EXPECT_EQ(host->pairings()[0].label, "Tamrel iPhone");
  EXPECT_EQ(host->pairings()[0].publicKey, publicKeyOf(record));
  EXPECT_EQ(record.accountID, "owner");

  auto requests = host->server().requests();
  // Two requests reach the host: the session lookup and then the pairing post, which carries the
  // dashboard token obtained from the session and the host's own origin.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/api/mobile/v1/session");
  EXPECT_EQ(requests[1].headers.value("X-Dashboard-Token"), host->dashboardToken());
  EXPECT_EQ(requests[1].headers.value("Origin"), "https://studio.tamrel.internal");

  // The owner's device then sends requests like any other (here all over the private RPC).
  RoutingState routing = loadRoutingState(record);
  routing["routes"] = boost::json::object();
  saveRoutingState(routing, record);
  service->setRuntime([](RuntimeRequest) -> asio::awaitable<RuntimeResponse> {
    co_return RuntimeResponse{200, {}, "owner ok"};
  });
  EXPECT_EQ(textOf(run(transport->data(apiRequest("session"))).first), "owner ok");
}

// Each case fails one step of owner pairing in a different way; every case must end in the same
// owner-only message with nothing stored.
TEST_F(TransportCase, EveryLaterOwnerPairingFailureReadsTheOwnerOnlyMessage) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
  } cases[] = {
      {"session 201",
       [&] {
         // The session lookup answers 201 once, which counts as failure even though it is in the
         // 2xx range.
         host->server().addFault({"/api/mobile/v1/session", 1, 0ms, false, {}, 201});
       }},
      {"pair 201",
       [&] {
         host->server().addFault({"/api/mobile-pair/pair", 1, 0ms, false, {}, 201});
       }},
      {"session without token", [&] { host->knobs().sessionBody = R"({"online":true})"; }},
      {"session not JSON", [&] { host->knobs().sessionBody = "<html>"; }},
      {"pair not an object", [&] { host->knobs().pairBody = "[]"; }},
      {"record failing validation", [&] { host->knobs().pairBody = R"({"version":2})"; }},
      // Two drops: the client resends once on a kept-alive connection that was found closed.
      {"connection dropped",
       [&] {
         host->server().addFault({"/api/mobile-pair/pair", 2, 0ms, true, {}, {}});
       }},
  };
  // This collects the public key from every pairing post that was sent. Cases that fail at the
  // session step post nothing.
  std::set<std::string> offered;
  for (auto& c : cases) {
    // The host knobs are reset so that only the current case's change applies.
    host->knobs() = WorkspaceHostKnobs();
    c.arrange();
    std::size_t before = host->server().requests().size();
    EXPECT_EQ(failureOf(transport->pairOwner()), ownerOnly) << c.name;
    EXPECT_FALSE(transport->storedCredentials()) << c.name;
    std::vector<ServerRequest> requests = host->server().requests();
    // Only requests added during this case are scanned, so keys from earlier cases are not counted
    // twice.
    for (std::size_t i = before; i < requests.size(); ++i) {
      const ServerRequest& r = requests[i];
      if (r.path == "/api/mobile-pair/pair")
        offered.insert(std::string(json::parse(r.body).at("publicKey").as_string()));
    }
  }
  // Every attempt offered the same key.
  EXPECT_EQ(offered.size(), 1u);
}

TEST_F(TransportCase, AResetDuringOwnerPairingFailsItWithTheOwnerOnlyMessage) {
  // The pairing's answer is held far longer than the test takes (the server's stop ends the
  // wait), so the reset lands while it is pending.
  host->server().addFault({"/api/mobile-pair/pair", 1, 600s, false, {}, {}});
  Task<EncryptedCredentials> pairing = spawn(transport->pairOwner());
  // The second host request is the held pairing post, so the reset lands while its answer is
  // pending.
  EventLoop::runWhile([&] { return host->server().requests().size() < 2; });
  transport->reset();
  EventLoop::runWhile([&] { return !pairing.isFinished(); });
  // A reset ends the pending pairing with the owner-only message and leaves no record stored.
  EXPECT_EQ(failureOf(pairing.value()), ownerOnly);
  EXPECT_FALSE(transport->storedCredentials());
}

TEST_F(TransportCase, ProvisioningMakesARecordThenPreparesAnAccount) {
  // Nothing stored: a device-made record, not enrolled, then "prepare" with the label; the
  // service does not know the device yet and says so.
  EXPECT_EQ(failureOf(transport->provision("Kitchen iPad")), encryption("Unknown device"));
  EncryptedCredentials made = *transport->storedCredentials();
  // The device-made record has a 32-character lowercase-hex identifier, is not enrolled, has no
  // PSK and no account, and uses the built-in server key.
  EXPECT_TRUE(std::regex_match(made.device, std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(made.token.size(), 43u);
  EXPECT_EQ(made.enrolled, false);
  EXPECT_FALSE(made.psk);
  EXPECT_FALSE(made.accountID);
  EXPECT_EQ(made.serverKey, built_in::defaultServerKey);
  EXPECT_NO_THROW(made.validate());

  ServiceDevice known{made.device, made.token, publicKeyOf(made), std::nullopt, std::nullopt};
  service->addDevice(known);
  std::vector<std::string> seen;
  // Builds an account-action handler that records the action and value as compact JSON text, then
  // returns the given body.
  auto record = [&seen](std::string answer) {
    return [&seen, answer](const boost::json::object& request) {
      seen.push_back(json::write(request.at("action")) + json::write(request.at("value")));
      ServerResponse response;
      response.body = answer;
      return response;
    };
  };
  service->setAccountAction("prepare", record(R"({"prepared":true})"));
  service->setAccountAction("state", record(R"({"state":"ready"})"));
  EXPECT_EQ(textOf(run(transport->provision("Kitchen iPad"))), R"({"prepared":true})");
  // A successful prepare leaves the stored record unchanged.
  EXPECT_EQ(*transport->storedCredentials(), made);

  // Once enrolled, provisioning asks for the state (the device is first enrolled for its
  // session token in that account).
  transport->markEnrolled("acct-9");
  known.accountID = "acct-9";
  service->addDevice(known);
  EncryptedCredentials enrolled = *transport->storedCredentials();
  EXPECT_EQ(enrolled.enrolled, true);
  EXPECT_EQ(enrolled.accountID, "acct-9");
  EXPECT_EQ(textOf(run(transport->provision("Kitchen iPad"))), R"({"state":"ready"})");
  // The prepare call sends the label; the state call sends an empty object.
  EXPECT_EQ(seen,
            (std::vector<std::string>{R"("prepare"{"label":"Kitchen iPad"})", R"("state"{})"}));
}

TEST_F(TransportCase, AccountRequestFailuresCarryTheServicesMessage) {
  TestDevice device = enrolledDevice();
  // A 409 with a JSON `error` field passes the service's message on, wrapped by `encryption`.
  service->setAccountAction("start", [](const boost::json::object&) {
    ServerResponse r;
    r.status = 409;
    r.body = R"({"error":"Already connected."})";
    return r;
  });
  // A 500 with an HTML body has no message to pass on, so the failure is the generic one.
  service->setAccountAction("complete", [](const boost::json::object&) {
    return ServerResponse::text(500, "<html>down</html>");
  });
  EXPECT_EQ(
      failureOf(transport->accountRequest("start", "POST", boost::json::object{{"read", true}})),
      encryption("Already connected."));
  EXPECT_EQ(failureOf(transport->accountRequest("complete", "POST", std::nullopt)),
            encryption("Could not complete account request."));

  // An action that could change the path is refused before anything is sent.
  std::size_t before = service->server().requests().size();
  // Actions containing a path step, a query, upper case, a slash or a space, and the empty action,
  // fail with `badURL`, and the request count shows nothing was sent.
  for (std::string action : {"../renew", "state?x=1", "State", "", "a/b", "st ate"})
    EXPECT_EQ(failureOf(transport->accountRequest(action, "GET", std::nullopt)), badURL) << action;
  EXPECT_EQ(service->server().requests().size(), before);
}

TEST_F(TransportCase, MarkingEnrolmentWithoutARecordNeedsAuthentication) {
  // Without a stored record, marking enrolment throws a URL error of kind
  // `userAuthenticationRequired`.
  try {
    transport->markEnrolled("acct-1");
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_TRUE(url_error::is(e, url_error::userAuthenticationRequired));
  }
}

TEST_F(TransportCase, ResetDeletesTheConnectionsItemsAndNothingElse) {
  struct Case {
    std::optional<std::string> accountID;
    bool stored;
  } cases[] = {{std::string("acct-1"), true}, {std::nullopt, true}, {std::nullopt, false}};
  for (const auto& c : cases) {
    TestDevice device = TestDevice::make(c.accountID);
    if (c.stored) storeConnection(device.record);
    // These are the items belonging to this connection: the pending key, the invite packet, the
    // widget snapshot, the device's pair packet and its routing states. The account's routing
    // state is added only when the case has an account.
    std::vector<std::string> connectionItems = {
        std::string(keychain_item::pendingKey), std::string(keychain_item::invitePacket),
        std::string(keychain_item::widgetSnapshot), keychain_item::pairPacket(device.record.device),
        keychain_item::routingState(device.record.device, std::nullopt)};
    if (c.accountID)
      connectionItems.push_back(keychain_item::routingState(device.record.device, c.accountID));
    // Items of another device identifier must survive the reset.
    std::vector<std::string> others = {
        keychain_item::routingState("0123456789abcdef0123456789abcdef", std::nullopt),
        keychain_item::pairPacket("0123456789abcdef0123456789abcdef")};
    for (const auto& name : connectionItems) saveItem(name, "x");
    for (const auto& name : others) saveItem(name, "x");

    std::int64_t generation = transport->currentGeneration();
    transport->reset();
    // Every reset moves the generation forward by exactly one, whether or not a record was stored.
    EXPECT_EQ(transport->currentGeneration(), generation + 1);
    EXPECT_FALSE(storedItem(keychain_item::connection));
    for (const auto& name : connectionItems) {
      // Without a stored record only the four fixed items are known.
      bool fixed = !name.starts_with("pair-packet-") && !name.starts_with("direct-workspace-v1:");
      EXPECT_EQ(storedItem(name).has_value(), !c.stored && !fixed) << name;
    }
    for (const auto& name : others) EXPECT_TRUE(storedItem(name)) << name;
  }
}

}  // namespace
}  // namespace tamrel::testing
