// Requests of the engine over the whole road: API -> TamrelNetwork -> the encrypted transport
// -> its gate -> the direct transport and its router -> the service double over TLS (its
// standard route, the scripted workspace runtime behind the private RPC, or a saved view), and
// back into decoded records.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include "core/client/api.hpp"
#include "core/client/encrypted_transport.hpp"
#include "core/client/tamrel_network.hpp"
#include "platform/net/fake_url_session.hpp"
#include "testing/service_double/private_view_store.hpp"
#include "tests/core/client/road_fixture.hpp"

namespace tamrel::testing {
namespace {

namespace asio = boost::asio;

class RoadCase : public APIRoadCase {
 protected:
  void SetUp() override {
    APIRoadCase::SetUp();
    // The account's saved routing authority: one standard and one end-to-end encrypted
    // conversation. The router reads it before the first signed-in request.
    boost::json::object routes{{"version", 1},
                               {"owner", *device.record.accountID},
                               {"device", device.record.device},
                               {"contexts", {{"STD123", "standard"}, {"PRV456", "e2ee"}}},
                               {"shared", boost::json::object()},
                               {"projects", boost::json::object()},
                               {"projectParents", boost::json::object()}};
    service->publishRoutes(device.registration(), routes);
    // The standard route answers the account's routes.
    service->standardRoutes().answer =
        [this](const ServerRequest& request) -> std::optional<ServerResponse> {
      seen.push_back("standard " + request.method + " " + request.target + " " +
                     request.headers.value("X-Filename").value_or("-") + " " + request.body);
      if (request.target == "/api/mobile/v1/session") {
        ServerResponse response = ServerResponse::text(
            200, R"({"token":"ws-token","online":true,"maxUploadBytes":1048576,"name":"Studio"})");
        response.headers.set("Content-Type", "application/json");
        return response;
      }
      if (request.target == "/api/mobile/v1/widgets")
        return ServerResponse::text(200, R"({"widgets":[{"id":"w1","title":"Today"}]})");
      return ServerResponse::text(404, R"({"error":"No such route."})");
    };
    // The workspace runtime answers what goes over the private RPC.
    service->setRuntime([this](RuntimeRequest request) -> asio::awaitable<RuntimeResponse> {
      seen.push_back("rpc " + request.method + " " + request.path + " " + request.body);
      co_return RuntimeResponse{200, {}, R"({"id":"m1","status":"queued"})"};
    });
    // A saved view of the encrypted conversation.
    StoredView media;
    media.path = "contexts/PRV456/media";
    media.body = R"([{"id":"f1"}])";
    service->privateViews().put(device.registration(), media);
  }
  void TearDown() override {
    APIRoadCase::TearDown();
  }

  std::vector<std::string> seen;
};

TEST_F(RoadCase, RequestsTravelTheWholeRoadAndDecode) {
  API api(std::make_shared<FakeURLSession>());
  Session session = run(api.loadSession());
  EXPECT_EQ(session.token, "ws-token");
  EXPECT_EQ(session.name, "Studio");
  EXPECT_EQ(api.token(), "ws-token");

  CardValue widgets = run(api.request<CardValue>("widgets"));
  EXPECT_EQ(coding::encode(widgets), R"({"widgets":[{"id":"w1","title":"Today"}]})");

  RequestOptions post;
  post.method = "POST";
  post.json = boost::json::object{{"done", true}};
  post.filename = "a b?.txt";
  try {
    run(api.request<Empty>("widgets/complete", post));
    FAIL() << "an unknown route succeeded";
  } catch (const Error& e) {
    EXPECT_EQ(e.domain(), "Tamrel");
    EXPECT_EQ(e.code(), 404);
    EXPECT_EQ(e.message(), "No such route.");
  }

  // The encrypted conversation: a message over the private RPC, its media from the saved view.
  RequestOptions message;
  message.method = "POST";
  message.json = boost::json::object{{"text", "hi"}};
  CardValue accepted = run(api.request<CardValue>("contexts/PRV456/messages", message));
  EXPECT_EQ(coding::encode(accepted), R"({"id":"m1","status":"queued"})");
  CardValue media = run(api.request<CardValue>("contexts/PRV456/media"));
  EXPECT_EQ(coding::encode(media), R"([{"id":"f1"}])");

  EXPECT_EQ(seen,
            (std::vector<std::string>{
                "standard GET /api/mobile/v1/session - ", "standard GET /api/mobile/v1/widgets - ",
                R"(standard POST /api/mobile/v1/widgets/complete a%20b%3F.txt {"done":true})",
                R"(rpc POST /api/mobile/v1/contexts/PRV456/messages {"text":"hi"})"}));
}

}  // namespace
}  // namespace tamrel::testing
