#include "testing/extension_doubles/extension_doubles.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "core/client/built_in.hpp"
#include "platform/clock/clock.hpp"
#include "platform/command_line/command_line.hpp"
#include "platform/encoding/utf8.hpp"
#include "platform/json/json.hpp"
#include "platform/keychain/keychain.hpp"

namespace tamrel {

namespace {

// The end of the chain: answers the request engine's session load and the account's
// preferences, and echoes every other request's method, path and body as JSON.
boost::asio::awaitable<RuntimeResponse> echo(RuntimeRequest request) {
  if (request.method == "GET" && request.path == "/api/mobile/v1/session") {
    co_return RuntimeResponse{
        200,
        {{"Content-Type", "application/json"}},
        R"({"token":"extensions-dashboard-token","online":true,"maxUploadBytes":20971520,)"
        R"("name":"Loopback studio"})"};
  }
  if (request.method == "GET" && request.path == "/api/mobile/v1/models/preferences")
    co_return RuntimeResponse{
        200, {{"Content-Type", "application/json"}}, R"({"tamrelAllowed":true})"};
  // A body that is not UTF-8 (a picture, say) is echoed with U+FFFD for its bad bytes.
  boost::json::object body{
      {"method", request.method}, {"path", request.path}, {"body", repairedUTF8(request.body)}};
  co_return RuntimeResponse{200, {{"Content-Type", "application/json"}}, json::write(body)};
}

}  // namespace

ExtensionDoubles::ExtensionDoubles(std::filesystem::path directory)
    : directory_(std::move(directory)),
      work_(loop_.get_executor()),
      device_(TestDevice::make("extensions")),
      log_(std::make_shared<std::vector<LoggedRequest>>()) {
  std::filesystem::create_directories(directory_);
  configureKeychain({directory_ / "keychain", {"TEAM.com.velmoran.tamrel.shared"}});
  // A paired device: the host app marks the record enrolled when the pairing completes.
  device_.record.enrolled = true;
  storeConnection(device_.record);
  cli::writeUserFile("", directory_ / "ca.pem", ca_.certificatePEM());

  service_ = std::make_unique<ServiceDouble>(loop_, ca_);
  service_->addDevice(device_.registration());
  Runtime chain = echo;
  // The share sheet's targets: two conversations to pick from, and one archived that it hides.
  share_ = std::make_unique<ShareRuntime>(chain);
  share_->addConversation({"K7Q2ZD", "Spring retreat", false, std::nullopt, 1'781'000'000});
  share_->addConversation({"P4M8XW", "Kitchen renovation", false, std::nullopt, 1'781'000'100});
  share_->addConversation({"A1RCH0", "Last year's taxes", true, std::nullopt, 1'700'000'000});
  chain = share_->runtime();
  widgets_ = std::make_unique<WidgetsRuntime>(chain);
  chain = widgets_->runtime();
  screen_ = std::make_unique<ScreenShareRuntime>(chain);
  // The host app has prepared screen sharing for a conversation, good for an hour.
  screen_->prepare(
      ScreenShareSession{"screen-demo", "DEMO42", clock::now() + 3600, clock::now(), 0});
  chain = screen_->runtime();
  service_->setRuntime([log = log_, chain](RuntimeRequest request) {
    log->push_back({request.method, request.path, request.body.size()});
    return chain(std::move(request));
  });
  // The account's routes, as the host app left them for its extensions: the workspace's
  // conversations are end-to-end encrypted, so the router lists them from the private catalogue
  // (stored, and refreshed from the conversation list's saved view, which the runtimes render at
  // each read) and sends their requests sealed over the private RPC; the session, the account's
  // preferences and the widgets travel over the standard route, which the same runtimes answer.
  std::vector<std::string> conversations;
  for (const ShareConversation& conversation : share_->conversations())
    conversations.push_back(conversation.id);
  boost::json::object routes = privateConversationRoutes(device_.record, conversations);
  storeRoutingState(device_.record, routes, share_->listing());
  service_->publishRoutes(device_.registration(), std::move(routes));
  service_->serveStandardFromRuntime();
  service_->renderViewsFromRuntime(device_.registration(), {"contexts"});
  port_ = service_->port();
  thread_ = std::thread([this] { loop_.run(); });
}

ExtensionDoubles::~ExtensionDoubles() {
  onLoop([this] {
    screen_.reset();
    share_.reset();
    widgets_.reset();
    service_.reset();
  });
  work_.reset();
  loop_.stop();
  thread_.join();
}

std::vector<std::string> ExtensionDoubles::arguments() const {
  return {"--keychain",   (directory_ / "keychain").string(),
          "--connect-to", std::string(built_in::serviceHost) + ":" + std::to_string(port_),
          "--ca-file",    (directory_ / "ca.pem").string()};
}

}  // namespace tamrel
