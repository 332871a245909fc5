#pragma once
// The share extension's requests over the whole road (request engine, network switch, encrypted
// transport, service double over TLS) to the double's conversation runtime.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "core/client/api.hpp"
#include "core/client/encrypted_transport.hpp"
#include "core/client/tamrel_network.hpp"
#include "extensions/share/share_model.hpp"
#include "platform/json/json.hpp"
#include "platform/net/fake_url_session.hpp"
#include "testing/service_double/private_view_store.hpp"
#include "testing/service_double/share_runtime.hpp"
#include "tests/core/client/road_fixture.hpp"

namespace tamrel::testing {

class ShareRoad : public APIRoadCase {
 public:
  // The hint the page shows under every error.
  static constexpr const char* kHint =
      "Check Tailscale and that your PC is awake. Retrying keeps the same message ID to prevent "
      "a duplicate.";

  void SetUp() override {
    APIRoadCase::SetUp();
    share.addConversation({"K7Q2ZD", "Spring retreat", false, std::nullopt, 1});
    share.addConversation({"ARCH01", "Old plans", true, std::nullopt, 2});
    service->setRuntime(share.runtime());
    // The session travels over the standard route, which the runtime answers; the account's
    // preferences and the standard half of the conversation list come from the standard route's
    // own answers.
    service->serveStandardFromRuntime();
    service->standardRoutes().answer =
        [this](const ServerRequest& request) -> std::optional<ServerResponse> {
      std::optional<ServerResponse> response;
      if (request.target == "/api/mobile/v1/models/preferences")
        response = ServerResponse::text(200, R"({"tamrelAllowed":true})");
      if (request.target == "/api/mobile/v1/contexts?scope=standard" && standardListStatus)
        response = ServerResponse::text(*standardListStatus, R"({"error":"Unavailable"})");
      if (response) response->headers.set("Content-Type", "application/json");
      return response;
    };
    routeConversations();
  }

  // The routes as the host app leaves them for the extension: the runtime's conversations are
  // end-to-end encrypted, so the router lists them from the private catalogue the host app last
  // read (the conversation list's saved view holds the same list) and sends their requests
  // sealed over the private RPC. Called again after conversations are added.
  void routeConversations() {
    std::vector<std::string> codes;
    for (const ShareConversation& conversation : share.conversations())
      codes.push_back(conversation.id);
    boost::json::object table = privateConversationRoutes(device.record, codes);
    storeRoutingState(device.record, table, share.listing());
    service->publishRoutes(device.registration(), table);
    StoredView list;
    list.path = "contexts";
    list.body = json::write(share.listing());
    service->privateViews().put(device.registration(), std::move(list));
  }
  void TearDown() override {
    APIRoadCase::TearDown();
  }

  // One item with one attachment per name, its bytes "<name> bytes".
  static std::vector<ExtensionItem> items(const std::vector<std::string>& names) {
    std::vector<std::shared_ptr<ItemProvider>> providers;
    for (const std::string& name : names) {
      auto provider = ItemProvider::make();
      ItemProvider::Representation r;
      r.typeIdentifier = "public.png";
      r.fileContents = name + " bytes";
      provider->registerRepresentation(std::move(r));
      provider->suggestedName = name;
      providers.push_back(provider);
    }
    std::vector<ExtensionItem> list;
    if (!providers.empty()) list.push_back(ExtensionItem{std::nullopt, std::move(providers)});
    return list;
  }

  // A text item, then one item with an attachment per name (as items() makes them).
  static std::vector<InputItem> inputs(const std::string& text,
                                       const std::vector<std::string>& files) {
    std::vector<InputItem> list;
    list.push_back(ExtensionItem{text, std::nullopt});
    for (ExtensionItem& item : items(files)) list.push_back(std::move(item));
    return list;
  }

  // A model whose items were read and whose targets were loaded, with `text` typed.
  std::unique_ptr<ShareModel> model(const std::string& text,
                                    const std::vector<std::string>& names) {
    auto made = std::make_unique<ShareModel>(API(std::make_shared<FakeURLSession>()));
    run(made->load(items(names)));
    made->setText(text);
    return made;
  }

  // The runtime's log from entry `from` on: "METHOD path", the upload's file name or the
  // request identifier (as "create" or "message" when it is the model's), the status when it is
  // not 200, and "lost" for a lost answer.
  std::vector<std::string> log(const ShareModel& m, std::size_t from) {
    std::vector<std::string> lines;
    const auto requests = share.requests();
    for (std::size_t i = from; i < requests.size(); ++i) {
      const ShareRequest& r = requests[i];
      std::string line = r.method + " " + r.path;
      if (!r.filename.empty()) line += " " + r.filename;
      if (!r.requestId.empty())
        line += r.requestId == m.createID()    ? " create"
                : r.requestId == m.requestID() ? " message"
                                               : " " + r.requestId;
      if (r.status != 200) line += " " + std::to_string(r.status);
      if (r.answerLost) line += " lost";
      lines.push_back(line);
    }
    return lines;
  }

  ShareRuntime share;
  // When set, the standard half of the conversation list fails with this status.
  std::optional<unsigned> standardListStatus;
};

}  // namespace tamrel::testing
