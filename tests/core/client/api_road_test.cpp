// A request of the engine over the whole road: API -> TamrelNetwork -> the encrypted transport
// -> its gate -> the direct transport -> the service double over TLS -> the scripted workspace
// runtime, and back into decoded records.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include "core/client/api.hpp"
#include "core/client/encrypted_transport.hpp"
#include "core/client/tamrel_network.hpp"
#include "platform/net/fake_url_session.hpp"
#include "tests/core/client/direct_fixture.hpp"

namespace tamrel::testing {
namespace {

namespace asio = boost::asio;

class RoadCase : public DirectCase {
 protected:
  void SetUp() override {
    DirectCase::SetUp();
    device.record.enrolled = true;
    storeConnection(device.record);
    API::resetCaches();
    encrypted =
        std::make_unique<EncryptedTransport>(std::make_shared<FakeURLSession>(), transport.get());
    auto* relay = encrypted.get();
    routes = std::make_unique<TamrelNetwork::Routes>(
        [relay](URLRequest request) { return relay->data(std::move(request)); }, nullptr);
    service->setRuntime([this](RuntimeRequest request) -> asio::awaitable<RuntimeResponse> {
      seen.push_back(request.method + " " + request.path + " " +
                     (request.headers.contains("X-Filename") ? request.headers["X-Filename"]
                                                             : std::string("-")) +
                     " " + request.body);
      if (request.path == "/api/mobile/v1/session") {
        co_return RuntimeResponse{
            200,
            {{"Content-Type", "application/json"}},
            R"({"token":"ws-token","online":true,"maxUploadBytes":1048576,"name":"Studio"})"};
      }
      if (request.path == "/api/mobile/v1/widgets") {
        co_return RuntimeResponse{200, {}, R"({"widgets":[{"id":"w1","title":"Today"}]})"};
      }
      co_return RuntimeResponse{404, {}, R"({"error":"No such route."})"};
    });
  }
  void TearDown() override {
    routes.reset();
    encrypted.reset();
    API::resetCaches();
    DirectCase::TearDown();
  }

  std::vector<std::string> seen;
  std::unique_ptr<EncryptedTransport> encrypted;
  std::unique_ptr<TamrelNetwork::Routes> routes;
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
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "GET /api/mobile/v1/session - ", "GET /api/mobile/v1/widgets - ",
                      R"(POST /api/mobile/v1/widgets/complete a%20b%3F.txt {"done":true})"}));
}

}  // namespace
}  // namespace tamrel::testing
