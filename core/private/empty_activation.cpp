// Encrypting an empty conversation: the service confirms the switch of a still-empty standard
// conversation to end-to-end encryption, the pending activation is recorded in the routing
// state, and one background task per conversation completes it with the workspace runtime.

#include "core/client/direct_workspace_transport.hpp"

namespace tamrel {

boost::asio::awaitable<std::optional<DirectWorkspaceTransport::Reply>>
DirectWorkspaceTransport::activateEmptyEncryption(std::string context, std::int64_t revision,
                                                  EncryptedCredentials keys) {
  (void)context;
  (void)revision;
  (void)keys;
  co_return std::nullopt;
}

void DirectWorkspaceTransport::completeEmptyActivation(std::string context,
                                                       EncryptedCredentials keys) {
  (void)context;
  (void)keys;
}

boost::json::object DirectWorkspaceTransport::emptyActivations(const EncryptedCredentials& keys) {
  (void)keys;
  return {};
}

bool DirectWorkspaceTransport::activationPending(const boost::json::object& answer,
                                                 std::int64_t revision) {
  (void)answer;
  (void)revision;
  return false;
}

}  // namespace tamrel
