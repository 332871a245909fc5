// The encrypted transport over TLS against the service double, where its checks meet what the
// service or another process does meanwhile: a reset while a reply or a pairing answer is on its
// way, an invitation answer that cannot be used, an acknowledgement that fails, and what the log
// line may carry.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/client/encrypted_transport.hpp"
#include "platform/async/sleep.hpp"
#include "platform/clock/clock.hpp"
#include "platform/log/logger.hpp"
#include "platform/net/fake_url_session.hpp"
#include "testing/direct_demo/test_invitation.hpp"
#include "tests/core/client/direct_fixture.hpp"

namespace tamrel::testing {
namespace {

namespace asio = boost::asio;

URLRequest workspaceRequest(std::string route, std::string method = "GET", std::string body = "") {
  URLRequest request(*URL::parse(std::string(built_in::workspaceBaseURL) + "/" + route));
  request.httpMethod = std::move(method);
  if (!body.empty()) {
    request.httpBody = Bytes(body.begin(), body.end());
    request.setValue("application/json", "Content-Type");
  }
  return request;
}

// Whether the runtime holds its requests, and how many it is answering.
struct Holding {
  bool hold = false;
  int answering = 0;
};

// Holds every request of `next` while `holding->hold` is true.
asio::awaitable<RuntimeResponse> heldWhile(std::shared_ptr<Holding> holding, Runtime next,
                                           RuntimeRequest request) {
  ++holding->answering;
  while (holding->hold) co_await tamrel::sleep(0.01);
  auto answer = next(std::move(request));
  std::optional<RuntimeResponse> response;
  try {
    response = co_await std::move(answer);
  } catch (...) {
    --holding->answering;
    throw;
  }
  --holding->answering;
  co_return std::move(*response);
}

asio::awaitable<RuntimeResponse> echoPath(RuntimeRequest request) {
  co_return RuntimeResponse{200, {{"Content-Type", "text/plain"}}, "workspace " + request.path};
}

// The direct transport of DirectCase behind an encrypted transport; the device is enrolled and
// its requests go over the private RPC to a runtime that the test can hold.
class TransportFaultCase : public DirectCase {
 protected:
  void SetUp() override {
    DirectCase::SetUp();
    device.record.enrolled = true;
    storeConnection(device.record);
    storePrivateRouteTable(device.record);
    encrypted =
        std::make_unique<EncryptedTransport>(std::make_shared<FakeURLSession>(), transport.get());
    service->setRuntime(held(echoPath));
  }
  void TearDown() override {
    // Requests the runtime still holds end before the double goes.
    holding->hold = false;
    EventLoop::runWhile([&] { return holding->answering > 0; }, 60, "the runtime's answers");
    encrypted.reset();
    DirectCase::TearDown();
  }

  Runtime held(Runtime next) {
    return [holding = holding, next](RuntimeRequest request) {
      return heldWhile(holding, next, std::move(request));
    };
  }

  // Runs the loop until `done` holds.
  static void until(const std::function<bool()>& done) {
    EventLoop::runWhile([&] { return !done(); }, 60, "the double to see the request");
  }

  std::shared_ptr<Holding> holding = std::make_shared<Holding>();
  std::unique_ptr<EncryptedTransport> encrypted;
};

TEST_F(TransportFaultCase, AReplyThatArrivesAfterAResetIsNeverDelivered) {
  // The reset happens while the runtime holds the reply; then the same connection is written
  // back (as another process that paired the same record would), so the direct transport's own
  // checks pass and it answers 200. The request still ends cancelled: it began before the reset.
  RoutingState routing = loadRoutingState(device.record);
  holding->hold = true;
  Task<EncryptedTransport::Reply> request = spawn(encrypted->data(workspaceRequest("work/notes")));
  until([&] { return !service->rpcs().empty(); });
  encrypted->reset();
  storeConnection(device.record);
  saveRoutingState(routing, device.record);
  holding->hold = false;
  until([&] { return request.isFinished(); });
  EXPECT_THROW(request.get(), CancellationError);

  // The same request sent now is answered.
  auto [body, response] = runUntilComplete(encrypted->data(workspaceRequest("work/notes")));
  EXPECT_EQ(textOf(body), "workspace /api/mobile/v1/work/notes");
}

TEST_F(TransportFaultCase, NoLogLineCarriesABodyATokenOrAPassword) {
  const std::string password = "correct-horse-7Q";
  const std::string body = R"({"action":"connect","host":"imap.example.org","username":"sam",)"
                           R"("password":")" +
                           password + R"("})";
  LogCapture capture;
  // Answered, refused by the workspace, and lost on the way.
  runUntilComplete(encrypted->data(workspaceRequest("connections/email", "POST", body)));
  service->setRuntime([](RuntimeRequest) -> asio::awaitable<RuntimeResponse> {
    co_return RuntimeResponse{500, {}, R"({"error":"Refused"})"};
  });
  runUntilComplete(encrypted->data(workspaceRequest("connections/email", "POST", body)));
  service->server().addFault(ServerFault{"/v1/private/rpc/", -1, {}, true});
  EXPECT_NE(failureOf(encrypted->data(workspaceRequest("connections/email", "POST", body))),
            "no error");

  // The service saw the password: the request did go out.
  bool sent = false;
  for (const ServiceRPC& rpc : service->rpcs())
    if (rpc.request.body.find(password) != std::string::npos) sent = true;
  EXPECT_TRUE(sent);
  std::vector<std::string> secrets = {body, password, "imap.example.org", device.record.token,
                                      device.record.privateKey};
  RoutingState routing = loadRoutingState(device.record);
  if (auto token = routing.find("token"); token != routing.end() && token->value().is_string())
    secrets.emplace_back(token->value().get_string());
  ASSERT_EQ(secrets.size(), 6u);
  std::vector<LogRecord> records = capture.records();
  EXPECT_EQ(records.size(), 3u);
  for (const LogRecord& record : records) {
    for (const std::string& secret : secrets)
      EXPECT_EQ(record.message.find(secret), std::string::npos) << record.message;
  }
}

// ---- Invitations -------------------------------------------------------------------------------

class InvitationFaultCase : public TransportFaultCase {
 protected:
  void SetUp() override {
    TransportFaultCase::SetUp();
    invitation = TestInvitation::make();
    service->addDevice(invitation.device);
    answer = std::make_shared<PairingAnswer>();
    invitation.storePrivateRouteTableForPairing();
    service->setRuntime(held(pairingRuntime(*service, invitation, answer, echoPath)));
  }

  std::string link() const { return invitation.link(clock::now() + 600); }

  std::size_t announcements() { return requestsTo("/v1/auth/bootstrap"); }

  TestInvitation invitation;
  std::shared_ptr<PairingAnswer> answer;
};

TEST_F(InvitationFaultCase, ARefusedFinalRecordIsNeverCompletedAgain) {
  const std::string refused = encryption("Pairing could not be completed.");
  answer->extraFields["psk"] = *invitation.device.psk;
  EXPECT_EQ(failureOf(encrypted->acceptInvitation(link())), refused);
  ASSERT_EQ(announcements(), 1u);

  // Three requests, one of them in another process: each fails at once, nothing is announced
  // or posted again.
  EXPECT_EQ(failureOf(encrypted->data(workspaceRequest("work/notes"))), refused);
  EXPECT_EQ(failureOf(encrypted->data(workspaceRequest("work/notes"))), refused);
  EncryptedTransport otherProcess(std::make_shared<FakeURLSession>(), transport.get());
  EXPECT_EQ(failureOf(otherProcess.data(workspaceRequest("work/notes"))), refused);
  EXPECT_EQ(announcements(), 1u);
  EXPECT_EQ(service->rpcs().size(), 1u);
  // The invitation record stays as it was.
  std::optional<EncryptedCredentials> stored = encrypted->storedCredentials();
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->psk);

  // A new invitation pairs as usual.
  *answer = PairingAnswer();
  service->addDevice(invitation.device);
  runUntilComplete(encrypted->acceptInvitation(link()));
  auto [body, response] = runUntilComplete(encrypted->data(workspaceRequest("work/notes")));
  EXPECT_EQ(textOf(body), "workspace /api/mobile/v1/work/notes");
}

TEST_F(InvitationFaultCase, AResetWhileACompletionPollsStoresNothing) {
  // A completion the host app runs itself, and one a request started: the reset finds both
  // polling for the answer, which the runtime holds.
  struct Case {
    const char* name;
    std::function<Task<void>(const EncryptedCredentials&)> start;
  } cases[] = {
      {"completion",
       [&](const EncryptedCredentials& pending) {
         return spawn([this, pending]() -> asio::awaitable<void> {
           co_await encrypted->completeInvitation(pending);
         });
       }},
      {"request",
       [&](const EncryptedCredentials&) {
         return spawn([this]() -> asio::awaitable<void> {
           co_await encrypted->data(workspaceRequest("work/notes"));
         });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service->addDevice(invitation.device);
    EncryptedCredentials pending = invitation.pendingRecord();
    storeConnection(pending);
    std::size_t before = service->rpcs().size();
    holding->hold = true;
    Task<void> completion = c.start(pending);
    until([&] {
      std::vector<ServiceRPC> rpcs = service->rpcs();
      return rpcs.size() > before && rpcs.back().polls >= 1;
    });
    encrypted->reset();
    holding->hold = false;
    until([&] { return completion.isFinished(); });
    try {
      completion.get();
      ADD_FAILURE() << "completed";
    } catch (const CancellationError&) {
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
    EXPECT_FALSE(encrypted->storedCredentials());
    EXPECT_EQ(service->rpcs().back().deletes, 0);
  }
}

TEST_F(InvitationFaultCase, AFailedAcknowledgementAfterTheRecordIsStoredDoesNotFailPairing) {
  service->server().addFault(
      ServerFault{"/v1/bootstrap/rpc/", -1, {}, true, std::nullopt, std::nullopt, "DELETE"});
  runUntilComplete(encrypted->acceptInvitation(link()));
  std::optional<EncryptedCredentials> stored = encrypted->storedCredentials();
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->psk);
  std::size_t deletes = 0;
  for (const ServerRequest& request : service->server().requests())
    if (request.method == "DELETE" && request.path.starts_with("/v1/bootstrap/rpc/")) ++deletes;
  EXPECT_GE(deletes, 1u);
  auto [body, response] = runUntilComplete(encrypted->data(workspaceRequest("work/notes")));
  EXPECT_EQ(textOf(body), "workspace /api/mobile/v1/work/notes");
}

}  // namespace
}  // namespace tamrel::testing
