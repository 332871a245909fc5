// The host app's commands against the loopback doubles: owner pairing, a request as the owner,
// reset, an invitation accepted and completed over the bootstrap RPC, and a request as the
// invited device. Each device's routing authority is published as its saved view, so the router
// sends the account's routes over the standard route and the rest over the private RPC.

#include <stdlib.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>

#include "core/client/api.hpp"
#include "core/client/built_in.hpp"
#include "core/client/tamrel_network.hpp"
#include "core/model/coding.hpp"
#include "core/model/conversation_records.hpp"
#include "hosts/host_app/host_app.hpp"
#include "platform/async/background_work.hpp"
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

namespace {

// Seconds since 1970 as "2025-12-06 05:46 UTC".
std::string formatUTC(double seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &tm);
  return text;
}

// Publishes the account's routing authority as `device`'s saved view: the account-level routes
// and the one conversation of the demo are standard, the conversation catalogue is listed in
// clear.
void publishDemoAuthority(ServiceDouble& service, const ServiceDevice& device) {
  boost::json::object routes{{"version", 1},
                             {"owner", *device.accountID},
                             {"device", device.device},
                             {"contexts", {{"K7Q2ZD", "standard"}}},
                             {"shared", boost::json::object()},
                             {"projects", boost::json::object()},
                             {"projectParents", boost::json::object()},
                             {"catalogues", 1}};
  service.publishRoutes(device, std::move(routes));
}

}  // namespace

int runHostAppDemo(std::FILE* out) {
  TemporaryDirectory directory;
  configureKeychain({directory.path / "keychain", {"TEAM.com.velmoran.tamrel.shared"}});
  int result = 0;
  {
    TestCertificateAuthority ca;
    ServiceDouble service(EventLoop::context(), ca);
    WorkspaceHostDouble host(EventLoop::context(), ca);
    host.onPaired([&service](const OwnerPairing& pairing) {
      ServiceDevice owner{std::string(pairing.record.at("device").as_string()),
                          std::string(pairing.record.at("token").as_string()), pairing.publicKey,
                          std::string(pairing.record.at("accountID").as_string()), std::nullopt};
      service.addDevice(owner);
      publishDemoAuthority(service, owner);
    });
    TestInvitation invitation = TestInvitation::make("demo-account");
    service.addDevice(invitation.device);
    auto pairingAnswer = std::make_shared<PairingAnswer>();
    // The account's routes travel in clear over the standard route...
    service.standardRoutes().answer =
        [](const ServerRequest& request) -> std::optional<ServerResponse> {
      std::optional<std::string> body;
      if (request.target == "/api/mobile/v1/session")
        body = R"({"token":"demo-dashboard-token","online":true,"maxUploadBytes":20971520,)"
               R"("name":"Demo studio"})";
      if (request.target == "/api/mobile/v1/widgets")
        body = R"({"agenda":[{"title":"Stand-up","time":"09:30"}],"checklist":[]})";
      if (request.target == "/api/mobile/v1/models/preferences") body = R"({"tamrelAllowed":true})";
      if (!body) return std::nullopt;
      ServerResponse response = ServerResponse::text(200, *body);
      response.headers.set("Content-Type", "application/json");
      return response;
    };
    service.standardRoutes().conversations =
        boost::json::array{boost::json::object{{"id", "K7Q2ZD"},
                                               {"title", "Spring retreat"},
                                               {"updated", 1'765'000'000},
                                               {"archived", false},
                                               {"privacy", {{"mode", "standard"}}}}};
    // ...and everything else goes sealed to the workspace runtime.
    service.setRuntime(pairingRuntime(
        service, invitation, pairingAnswer,
        [](RuntimeRequest request) -> boost::asio::awaitable<RuntimeResponse> {
          const std::map<std::string, std::string> json{{"Content-Type", "application/json"}};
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
      int status = runHostAppCommand(transport, command, out, out);
      if (command[0] == "accept-invitation" && !pairingAnswer->offeredKeys.empty()) {
        // The invited device's own routing authority, now that the service knows its key.
        ServiceDevice invited = invitation.device;
        invited.publicKey = pairingAnswer->offeredKeys.back();
        invited.psk = std::nullopt;
        publishDemoAuthority(service, invited);
      }
      // The request right after the reset is expected to ask for sign-in.
      bool expectedFailure = &command == &commands[3];
      if (expectedFailure && status != 0)
        std::fprintf(out, "(expected: the reset forgot the connection)\n");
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
      CardValue widgets = runUntilComplete(api.request<CardValue>("widgets"));
      std::fprintf(out, "API widgets: %s\n", coding::encode(widgets).c_str());
      // The conversation list decoded as the share extension reads it, its dates as dates.
      auto conversations = runUntilComplete(api.request<std::vector<Conversation>>("contexts"));
      for (const Conversation& conversation : conversations)
        std::fprintf(out, "API contexts: \"%s\" (%s), %s, updated %s\n",
                     conversation.title.c_str(), conversation.id.c_str(),
                     conversation.privacy ? conversation.privacy->mode.c_str() : "no privacy mode",
                     formatUTC(conversation.updated).c_str());
      CardValue notes = runUntilComplete(api.request<CardValue>("work/notes"));
      std::fprintf(out, "API work/notes: %s\n", coding::encode(notes).c_str());
    } catch (const std::exception& e) {
      std::fprintf(out, "API request failed: %s\n", e.what());
      result = 1;
    }
    API::resetCaches();
    // Releases and saves the requests started in the background reach the doubles before they
    // stop.
    finishBackgroundWork();
  }
  EventLoop::runUntilIdle();
  configureKeychain({});
  return result;
}

}  // namespace tamrel
