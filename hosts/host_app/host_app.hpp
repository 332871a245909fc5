#pragma once
// The host app's connection commands, run on the process's encrypted transport:
//
//   pair-owner                   pair this device as the workspace owner's
//   accept-invitation <link>     accept an invitation link and complete the pairing
//   provision <label>            make a device record when none is stored, then prepare an
//                                account for it (or read the account state once enrolled)
//   reset                        forget the connection
//   request <route> [method]     send one workspace request (a route under the mobile API)
//
// Output names devices and accounts, never keys or tokens.

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/client/encrypted_transport.hpp"
#include "platform/net/url_session.hpp"

namespace tamrel {

// The transports of a host process. Without seams they are the production ones; the demo and
// tests send the built-in host names to loopback doubles and trust their CA.
struct HostTransports {
  std::unique_ptr<DirectWorkspaceTransport> direct;
  std::unique_ptr<EncryptedTransport> encrypted;

  static HostTransports make(const std::vector<ConnectTo>& connectTo, const std::string& caPEM);
};

// Why `command` (its name and arguments) is not one of the commands above, naming the command
// or the argument; nothing when it is one.
std::optional<std::string> commandMistake(const std::vector<std::string>& command);

// Runs one command (its name and arguments); prints its outcome to `out`, or, when it failed,
// one line "NAME failed: cause" to `errors`, after `prefix` (the program's "tamrel-host-app: ").
// Returns 0 on success, 1 when the operation failed, 2 for a command that is not understood.
int runHostAppCommand(EncryptedTransport& transport, const std::vector<std::string>& command,
                      std::FILE* out, std::FILE* errors, std::string_view prefix = {});

// The demo of the host app's commands against the service and workspace-host doubles, in a
// throwaway keychain. Returns 0 on success.
int runHostAppDemo(std::FILE* out);

}  // namespace tamrel
