#pragma once
// A paired device whose requests take the extensions' whole road: the request engine (`API`),
// the network switch, the encrypted transport and its gate, the direct transport and its router,
// and the service double over TLS.

#include <memory>

#include "core/client/api.hpp"
#include "core/client/encrypted_transport.hpp"
#include "core/client/tamrel_network.hpp"
#include "platform/net/fake_url_session.hpp"
#include "tests/core/client/direct_fixture.hpp"

namespace tamrel::testing {

class APIRoadCase : public DirectCase {
 protected:
  void SetUp() override {
    DirectCase::SetUp();
    // The host app marks the record enrolled when the pairing completes.
    device.record.enrolled = true;
    storeConnection(device.record);
    API::resetCaches();
    encrypted =
        std::make_unique<EncryptedTransport>(std::make_shared<FakeURLSession>(), transport.get());
    auto* relay = encrypted.get();
    routes = std::make_unique<TamrelNetwork::Routes>(
        [relay](URLRequest request) { return relay->data(std::move(request)); }, nullptr);
  }
  void TearDown() override {
    finishBackgroundWork();
    routes.reset();
    encrypted.reset();
    API::resetCaches();
    DirectCase::TearDown();
  }

  std::unique_ptr<EncryptedTransport> encrypted;
  std::unique_ptr<TamrelNetwork::Routes> routes;
};

}  // namespace tamrel::testing
