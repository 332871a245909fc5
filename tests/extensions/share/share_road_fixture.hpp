#pragma once
// The share extension's requests over the whole road (request engine, network switch, encrypted
// transport, service double over TLS) to the double's conversation runtime.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/client/api.hpp"
#include "core/client/encrypted_transport.hpp"
#include "core/client/tamrel_network.hpp"
#include "extensions/share/share_model.hpp"
#include "platform/net/fake_url_session.hpp"
#include "testing/service_double/share_runtime.hpp"
#include "tests/core/client/direct_fixture.hpp"

namespace tamrel::testing {

class ShareRoad : public DirectCase {
 public:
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
    share.addConversation({"K7Q2ZD", "Spring retreat", false, std::nullopt, 1});
    share.addConversation({"ARCH01", "Old plans", true, std::nullopt, 2});
    service->setRuntime(share.runtime());
  }
  void TearDown() override {
    routes.reset();
    encrypted.reset();
    API::resetCaches();
    DirectCase::TearDown();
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

  std::unique_ptr<EncryptedTransport> encrypted;
  std::unique_ptr<TamrelNetwork::Routes> routes;
  ShareRuntime share;
};

}  // namespace tamrel::testing
