// The host app's commands against the loopback doubles: owner pairing, a request as the owner,
// reset, an invitation accepted and completed over the bootstrap RPC, and a request as the
// invited device.

#include <stdlib.h>

#include <filesystem>
#include <map>
#include <string>
#include <stdexcept>

#include "core/client/api.hpp"
#include "core/client/built_in.hpp"
#include "core/client/tamrel_network.hpp"
#include "core/model/coding.hpp"
#include "hosts/host_app/host_app.hpp"
#include "platform/async/event_loop.hpp"
#include "platform/clock/clock.hpp"
#include "platform/json/json.hpp"
#include "platform/keychain/keychain.hpp"
#include "testing/direct_demo/temporary_directory.hpp"
#include "testing/direct_demo/test_invitation.hpp"
#include "testing/service_double/service_double.hpp"
#include "testing/tls_server/test_certificate_authority.hpp"
#include "testing/workspace_host/workspace_host_double.hpp"

namespace tamrel {

int runHostAppDemo(std::FILE* out) {
  TemporaryDirectory directory;
  configureKeychain({directory.path / "keychain", {"TEAM.com.velmoran.tamrel.shared"}});
  int result = 0;
  {
    TestCertificateAuthority ca;
    ServiceDouble service(EventLoop::context(), ca);
    WorkspaceHostDouble host(EventLoop::context(), ca);
    host.onPaired([&service](const OwnerPairing& pairing) {
      service.addDevice(
          ServiceDevice{std::string(pairing.record.at("device").as_string()),
                        std::string(pairing.record.at("token").as_string()), pairing.publicKey,
                        std::string(pairing.record.at("accountID").as_string()), std::nullopt});
    });
    TestInvitation invitation = TestInvitation::make("demo-account");
    service.addDevice(invitation.device);
    service.setRuntime(pairingRuntime(
        service, invitation, std::make_shared<PairingAnswer>(),
        [](RuntimeRequest request) -> boost::asio::awaitable<RuntimeResponse> {
          const std::map<std::string, std::string> json{{"Content-Type", "application/json"}};
          // The workspace runtime's answers to the engine's requests at the end of the demo.
          if (request.path == "/api/mobile/v1/session")
            co_return RuntimeResponse{
                200, json,
                R"({"token":"demo-dashboard-token","online":true,"maxUploadBytes":20971520,)"
                R"("name":"Demo studio"})"};
          if (request.path == "/api/mobile/v1/widgets")
            co_return RuntimeResponse{
                200, json,
                R"({"agenda":[{"title":"Stand-up","time":"09:30"}],"checklist":[]})"};
          if (request.path == "/api/mobile/v1/contexts")
            co_return RuntimeResponse{
                200, json, R"({"contexts":[{"context":"K7Q2ZD","title":"Spring retreat"}]})"};
          boost::json::object echo{{"device", request.device}, {"path", request.path}};
          co_return RuntimeResponse{200, json, json::write(echo)};
        }));
    std::fprintf(out, "workspace host double: %s via 127.0.0.1:%u\n",
                 std::string(built_in::workspaceOrigin).c_str(), host.port());

    HostTransports transports =
        HostTransports::make({{std::string(built_in::serviceHost), 443, service.port()},
                              {std::string(built_in::workspaceOrigin.substr(8)), 443, host.port()}},
                             ca.certificatePEM());
    EncryptedTransport& transport = *transports.encrypted;
    const std::vector<std::vector<std::string>> commands = {
        {"pair-owner"},
        {"request", "widgets"},
        {"reset"},
        {"request", "session"},
        {"accept-invitation", invitation.link(clock::now() + 600) + "\n"},
        {"request", "contexts"},
    };
    for (const auto& command : commands) {
      // A link is shown by its scheme and host only.
      std::string shown = command[0];
      if (command.size() > 1)
        shown += " " + (command[0] == "accept-invitation" ? std::string("tamrel://pair#...")
                                                          : command[1]);
      std::fprintf(out, "host app> %s\n", shown.c_str());
      int status = runHostAppCommand(transport, command, out);
      // The request right after the reset is expected to ask for sign-in.
      bool expectedFailure = &command == &commands[3];
      if ((status != 0) != expectedFailure) result = 1;
    }

    // The extensions' road: the request engine, through the network switch, into this
    // process's encrypted transport and on to the doubles.
    API::resetCaches();
    TamrelNetwork::Routes relay(
        [&transport](URLRequest request) { return transport.data(std::move(request)); }, nullptr);
    try {
      API api;
      Session session = runUntilComplete(api.loadSession());
      std::fprintf(out, "API session: name \"%s\", online %s, maxUploadBytes %lld\n",
                   session.name.c_str(), session.online ? "true" : "false",
                   static_cast<long long>(session.maxUploadBytes));
      for (const char* path : {"widgets", "contexts"}) {
        CardValue value = runUntilComplete(api.request<CardValue>(path));
        std::fprintf(out, "API %s: %s\n", path, coding::encode(value).c_str());
      }
    } catch (const std::exception& e) {
      std::fprintf(out, "API request failed: %s\n", e.what());
      result = 1;
    }
    API::resetCaches();
  }
  EventLoop::runUntilIdle();
  configureKeychain({});
  return result;
}

}  // namespace tamrel
