// Standard admission and release against the service double's standard route over TLS.

#include <gtest/gtest.h>

#include "core/client/direct_workspace_transport.hpp"
#include "core/routing/routing_state_store.hpp"
#include "core/routing/standard_route_rules.hpp"
#include "platform/clock/clock.hpp"
#include "platform/encoding/uuid.hpp"
#include "platform/json/json.hpp"
#include "tests/core/client/direct_fixture.hpp"
#include "tests/core/routing/routing_fixture.hpp"

namespace tamrel::testing {
namespace {

using Reply = DirectWorkspaceTransport::Reply;
// The numeric account from the fixture, the form from which conversation codes, design identities
// and shared ids are derived below.
const std::string owner = numericAccount;
// The one conversation that the table set up in SetUp marks standard; contexts not listed there
// are refused.
const std::string c = "ABC123";
const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
// The uppercase form is sent in the shared-project test, and the recorded id uses the lowercase
// one.
const std::string upperUUID = "0F8FAD5B-D9CB-469F-A165-70867728950E";
const std::string note = "notes/" + std::string(36, 'a');
const std::string privacyMoved =
    "The privacy setting changed. Reopen this conversation before sending.";

class StandardAdmissionTest : public NumericAccountCase {
 protected:
  // The route table is written straight into the stored state. It names this owner and device,
  // marks `c` standard, permits creation and names the double's authority.
  void SetUp() override {
    NumericAccountCase::SetUp();
    RoutingState stored = state();
    stored["routes"] = {{"owner", owner},
                        {"device", device.record.device},
                        {"contexts", {{c, "standard"}}},
                        {"creation", 1},
                        {"proofAuthority", service->routingAuthority().proofAuthority()}};
    saveRoutingState(stored, device.record);
  }
  // Releases run detached on the transport: they end before it goes.
  void TearDown() override {
    // Waits for detached releases before the transport is destroyed, or they would be cut off and
    // release counts would be off.
    settle();
    DirectCase::TearDown();
  }

  // Runs the request to completion and returns the body and response; failure() instead returns
  // the error text.
  Reply admitted(std::string route, std::string method, std::string body = "",
                 HTTPHeaders headers = {}) {
    return run(transport->admittedRequest(std::move(route), std::move(method), bytesOf(body),
                                          std::move(headers), device.record));
  }
  std::string failure(std::string route, std::string method, std::string body = "") {
    return failureOf(transport->admittedRequest(std::move(route), std::move(method), bytesOf(body),
                                                {}, device.record));
  }
  StandardRoutesDouble& standard() { return service->standardRoutes(); }
  // Lets detached releases reach the double: runs the loop until every admission whose request
  // reached the double was released, however long a loaded machine takes, then a little longer
  // for any release that should not come. (A request whose answer is lost is not released: a
  // test of one would wait here for the whole limit.)
  void settle() {
    runLoopUntil([&] {
      for (const StandardExchange& exchange : standard().exchanges) {
        if (!exchange.admission) continue;
        for (const StandardAdmission& admission : standard().admissions)
          if (admission.id == *exchange.admission && admission.releases == 0) return false;
      }
      return true;
    });
    // The extra 150 ms lets a second, unwanted release arrive so that a count of exactly one means
    // something.
    runLoopFor(std::chrono::milliseconds(150));
  }
  int releases() {
    int n = 0;
    for (const auto& admission : standard().admissions) n += admission.releases;
    return n;
  }
  boost::json::object routes() { return state().at("routes").as_object(); }
  // Only POST requests get the given status and body; other requests return nullopt and are left
  // to the double.
  void answerWith(unsigned status, std::string body) {
    standard().answer = [=](const ServerRequest& request) -> std::optional<ServerResponse> {
      if (request.method != "POST") return std::nullopt;
      return ServerResponse::text(status, body);
    };
  }
};

TEST_F(StandardAdmissionTest, AGetGoesWithoutAdmissionOrRelease) {
  HTTPHeaders headers;
  headers.set("Accept", "application/json");
  // A GET needs no admission: nothing is announced or released, and only the bearer token and the
  // caller's own headers go out.
  auto [body, response] = admitted("widgets", "GET", "", headers);
  settle();
  EXPECT_EQ(response.statusCode, 200);
  EXPECT_EQ(textOf(body), R"({"route":"widgets","method":"GET"})");
  EXPECT_TRUE(standard().admissions.empty());
  EXPECT_EQ(requestsTo("/v1/standard/release"), 0u);
  ASSERT_EQ(standard().exchanges.size(), 1u);
  const ServerRequest& sent = standard().exchanges[0].request;
  EXPECT_EQ(sent.headers.value("Accept"), "application/json");
  EXPECT_FALSE(sent.headers.value("X-Tamrel-Request"));
  EXPECT_FALSE(sent.headers.value("X-Tamrel-Admission"));
  EXPECT_EQ(sent.headers.value("Authorization"),
            "Bearer " + std::string(state().at("token").as_string()));
}

TEST_F(StandardAdmissionTest, AnAdmittedRequestCarriesItsAdmissionAndIsReleasedOnce) {
  HTTPHeaders headers;
  // The caller's admission header must not survive, since the double compares it against the id it
  // granted.
  headers.set("X-Tamrel-Admission", "stale");
  auto [body, response] = admitted(note, "PUT", "", headers);
  settle();
  EXPECT_EQ(response.statusCode, 200);
  ASSERT_EQ(standard().admissions.size(), 1u);
  const StandardAdmission& admission = standard().admissions[0];
  const boost::json::object& announced = admission.announcement;
  EXPECT_EQ(announced.at("method"), "PUT");
  EXPECT_EQ(announced.at("path"), boost::json::value("/api/mobile/v1/" + note));
  // The announcement carries the digest of the empty body; the double later checks it against the
  // bytes it receives.
  EXPECT_EQ(announced.at("bodySHA256"), boost::json::value(sha256Hex(std::string_view())));
  EXPECT_EQ(announced.at("resource"), boost::json::object());
  std::string requestId(announced.at("requestId").as_string());
  // Parsing and then lowercasing give back the same text, so the request id is a lowercase UUID.
  EXPECT_EQ(UUID::parse(requestId)->lowercaseString(), requestId);

  // The double accepted it: same request id, method, path and body digest; the caller's stale
  // admission header was replaced.
  ASSERT_EQ(standard().exchanges.size(), 1u);
  EXPECT_EQ(standard().exchanges[0].admission, admission.id);
  EXPECT_EQ(standard().exchanges[0].request.headers.value("X-Tamrel-Request"), requestId);
  EXPECT_TRUE(standard().refusals.empty());
  EXPECT_EQ(admission.releases, 1);
}

// With the wall clock frozen, an expiry exactly 70 s ahead is refused and 70.001 s is accepted, so
// it must lie strictly more than 70 s ahead. An admission id must be 64 lowercase characters over
// https.
TEST_F(StandardAdmissionTest, AdmissionRepliesMustBeFreshHTTPSAndLowerCase) {
  auto reply = [](std::string transport, std::string id, double expires) {
    return json::write(
        boost::json::object{{"transport", transport}, {"admission", id}, {"expires", expires}});
  };
  std::string id(64, 'a');
  double now = clock::now();
  struct Restore {
    std::shared_ptr<Clock> previous;
    ~Restore() { clock::install(previous); }
  } restore{clock::install(std::make_shared<FrozenWallClock>(now))};
  struct Case {
    std::string text, outcome;
  };
  const std::vector<Case> cases = {
      {reply("https", id, now + 70), encryption(privacyMoved)},
      {reply("https", id, now + 70.001), "no error"},
      {reply("https", id, now + 71), "no error"},
      {reply("https", std::string(64, 'A'), now + 600), encryption(privacyMoved)},
      {reply("https", std::string(63, 'a'), now + 600), encryption(privacyMoved)},
      {reply("http", id, now + 600), encryption(privacyMoved)},
      {R"({"transport":"https","admission":")" + id + R"(","expires":"9999999999"})",
       encryption(privacyMoved)},
      {"[1]", encryption("Invalid workspace response.")},
  };
  for (const Case& k : cases) {
    standard().admissionReply = k.text;
    EXPECT_EQ(failure(note, "PUT"), k.outcome) << k.text;
  }
  // None of the refused admissions let the request go out.
  settle();
  // Only the two accepted replies led to a request, so exchanges and refusals together number two.
  EXPECT_EQ(standard().exchanges.size() + standard().refusals.size(), 2u);
}

TEST_F(StandardAdmissionTest, RefusalsBeforeAndAfterAdmission) {
  // Not allowed by the rules as they stand: nothing is sent.
  EXPECT_EQ(failure("contexts/ZZZ999/messages", "POST", "{}"),
            encryption("This request needs encrypted transport."));
  EXPECT_EQ(requestsTo("/v1/standard/admit"), 0u);

  // The route table vanishes while the admission is under way: nothing is sent and the
  // admission is not released.
  standard().onAdmit = [this](const StandardAdmission&) {
    RoutingState stored = state();
    stored.erase("routes");
    saveRoutingState(stored, device.record);
  };
  EXPECT_EQ(failure("contexts/" + c + "/messages", "POST", R"({"text":"hi"})"),
            encryption("Conversation privacy changed."));
  settle();
  EXPECT_EQ(standard().admissions.size(), 1u);
  EXPECT_TRUE(standard().exchanges.empty());
  EXPECT_EQ(releases(), 0);
}

TEST_F(StandardAdmissionTest, CreationsAreRecordedUnderTheirPredictedIds) {
  // The conversation's id is predicted from owner and requestId before the reply, and the reply
  // must match it to be recorded.
  std::string code = conversationCode(owner, uuid);
  std::string body =
      R"({"requestId":")" + uuid + R"(","encryptionMode":"standard","designTitle":"Logo"})";
  auto [reply, response] = admitted("contexts", "POST", body);
  settle();
  EXPECT_EQ(response.statusCode, 201);
  EXPECT_EQ(releases(), 1);
  boost::json::object table = routes();
  EXPECT_EQ(table.at("contexts").at(code), "standard");
  EXPECT_EQ(table.at("contexts").at(c), "standard");
  std::string design = designIdentity(owner, code);
  EXPECT_EQ(table.at("projects").at(design), "standard");
  // The designTitle makes the creation record a design and add a project under designIdentity. The
  // resource sent to the service keeps requestId and mode and turns the title into `design: true`.
  EXPECT_EQ(state().at("creations").at(code),
            (boost::json::object{{"kind", "contexts"}, {"requestId", uuid}, {"design", "true"}}));
  // The filtered creation body went to the service as the resource.
  EXPECT_EQ(
      standard().admissions[0].announcement.at("resource"),
      (boost::json::object{{"requestId", uuid}, {"encryptionMode", "standard"}, {"design", true}}));

  // A fork of a standard conversation.
  std::string forkRequest = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
  admitted("contexts/" + c + "/fork", "POST", R"({"requestId":")" + forkRequest + R"("})");
  // A fork's code is derived from a "fork:owner:source:" prefix and the fork's requestId.
  std::string fork = conversationCode("fork:" + owner + ":" + c + ":", forkRequest);
  EXPECT_EQ(routes().at("contexts").at(fork), "standard");
  EXPECT_EQ(state().at("creations").at(fork),
            (boost::json::object{{"kind", "contexts"}, {"source", c}, {"requestId", forkRequest}}));
}

TEST_F(StandardAdmissionTest, ASharedProjectCarriesTheSignersProofAndIsRecordedLowerCase) {
  // The signer must be stored before a shared-project creation can carry a proof.
  transport->ensureStandardSigner(routes(), device.record);
  runLoopUntil([&] { return state().contains("standardSigner"); });
  ASSERT_TRUE(state().contains("standardSigner"));

  auto [reply, response] =
      admitted("shared-projects", "POST",
               R"({"action":"create","requestId":")" + upperUUID + R"(","title":"T"})");
  settle();
  EXPECT_EQ(response.statusCode, 201) << textOf(reply);
  // The double checked the digest against the bytes it received, proof included.
  ASSERT_EQ(standard().exchanges.size(), 1u);
  EXPECT_TRUE(standard().exchanges[0].proofVerified);
  EXPECT_EQ(json::parse(standard().exchanges[0].request.body).at("title"), "T");
  // The id uses the lowercase UUID even though the body carried the uppercase one.
  std::string id = sha256Hex(owner + ":" + uuid).substr(0, 32);
  EXPECT_EQ(routes().at("shared").at(id), "standard");
  EXPECT_EQ(state().at("creations").at(id),
            (boost::json::object{{"kind", "shared"}, {"requestId", uuid}}));
  EXPECT_EQ(releases(), 1);
}

// A 500 reply is returned to the caller as it is. A reply with the wrong mode, an unexpected id or
// a non-object body is refused. Every case is released once and nothing is recorded.
TEST_F(StandardAdmissionTest, RepliesThatDoNotMatchAreReturnedOrRefusedButNeverRecorded) {
  std::string body = R"({"requestId":")" + uuid + R"(","encryptionMode":"standard"})";
  std::string code = conversationCode(owner, uuid);
  struct Case {
    unsigned status;
    std::string reply, outcome;
  };
  const std::vector<Case> cases = {
      {500, R"({"error":"broken"})", "no error"},
      {201, R"({"id":")" + code + R"(","privacy":{"mode":"e2ee"}})",
       encryption("Created content did not match its privacy choice.")},
      {201, R"({"id":"ZZZZZZ","privacy":{"mode":"standard"}})",
       encryption("Created content did not match its privacy choice.")},
      {201, "[]", encryption("Invalid workspace response.")},
  };
  int expectedReleases = 0;
  for (const Case& k : cases) {
    answerWith(k.status, k.reply);
    EXPECT_EQ(failure("contexts", "POST", body), k.outcome) << k.reply;
    settle();
    EXPECT_EQ(releases(), ++expectedReleases) << k.reply;
    EXPECT_FALSE(state().contains("creations")) << k.reply;
    EXPECT_FALSE(routes().at("contexts").as_object().contains(code)) << k.reply;
  }

  // AAAAAA is not the fork id predicted from the source and requestId, so the fork is refused; a
  // requestId that is not a UUID fails earlier.
  answerWith(201, R"({"id":"AAAAAA","privacy":{"mode":"standard"}})");
  EXPECT_EQ(failure("contexts/" + c + "/fork", "POST", R"({"requestId":")" + uuid + R"("})"),
            encryption("Fork did not match its source privacy."));
  EXPECT_EQ(failure("contexts/" + c + "/fork", "POST", R"({"requestId":"x"})"),
            encryption("Invalid fork identity."));
}

TEST_F(StandardAdmissionTest, ProjectListingsCarryRouteProofsThatVerify) {
  RoutingState stored = state();
  // The table's projectCatalogues entry is what allows a standard project listing at all.
  stored["routes"].as_object()["projectCatalogues"] = 1;
  saveRoutingState(stored, device.record);
  RoutingAuthorityDouble& authority = service->routingAuthority();
  std::string direct(32, 'd');
  standard().routeProofs = {authority.projectRouteProof(direct),
                            authority.delegatedProjectRouteProof(owner, uuid)};

  auto [body, response] = admitted("shared-projects?scope=standard", "GET");
  ASSERT_EQ(response.statusCode, 200);
  boost::json::value listing = json::parse(textOf(body));
  const boost::json::array& proofs = listing.at("routeProofs").as_array();
  ASSERT_EQ(proofs.size(), 2u);
  std::string key = authority.proofAuthority();
  // The first proof yields the direct id and the second the id derived from owner and uuid.
  EXPECT_EQ(DirectWorkspaceTransport::verifiedProjectRoute(proofs[0].as_object(), key), direct);
  EXPECT_EQ(DirectWorkspaceTransport::verifiedProjectRoute(proofs[1].as_object(), key),
            sha256Hex(owner + ":" + uuid).substr(0, 32));
  // Without the table's permission the listing stays private.
  stored["routes"].as_object().erase("projectCatalogues");
  saveRoutingState(stored, device.record);
  EXPECT_EQ(failure("shared-projects?scope=standard", "GET"),
            encryption("This request needs encrypted transport."));
}

}  // namespace
}  // namespace tamrel::testing
