// The host app's connection commands as a program of its own, on the user's keychain.
//
//   tamrel-host-app [--keychain DIR] [--access-group GROUP] [--connect-to HOST:PORT]...
//                   [--ca-file PEM] COMMAND [ARGUMENTS]
//
// COMMAND is one of pair-owner, accept-invitation <link>, provision <label>, reset,
// request <route> [method] (see hosts/host_app/host_app.hpp). --connect-to sends HOST (port 443)
// to 127.0.0.1:PORT and --ca-file trusts that CA in addition to the system's: the seams of a
// run against the loopback doubles. The host app makes its keychain folder when it is missing.

#include <cstdio>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "hosts/common/extension_process.hpp"
#include "hosts/host_app/host_app.hpp"
#include "platform/async/background_work.hpp"
#include "platform/command_line/command_line.hpp"
#include "platform/keychain/keychain.hpp"

namespace {

const std::string usage =
    std::string(
        "usage: tamrel-host-app [--keychain DIR] [--access-group GROUP] [--connect-to "
        "HOST:PORT]...\n"
        "                       [--ca-file PEM] COMMAND\n"
        "Commands:\n"
        "  pair-owner               pair this device as the workspace owner's\n"
        "  accept-invitation LINK   accept an invitation link and complete the pairing\n"
        "  provision LABEL          make a device record and prepare an account for it\n"
        "  reset                    forget the connection\n"
        "  request ROUTE [METHOD]   send one workspace request through the encrypted transport\n"
        "Options:\n") +
    tamrel::extensionOptionsUsage;

}  // namespace

int main(int argc, char** argv) {
  using namespace tamrel;
  return cli::runProgram("tamrel-host-app", usage, [&] {
    cli::CommandLine line(argc, argv);
    ExtensionProcessOptions options = defaultExtensionOptions();
    std::vector<std::string> command;
    while (!line.done()) {
      if (readExtensionOption(line, options)) continue;
      std::optional<std::string> operand = line.operand();
      if (!operand) line.refuseNext();
      // The command and its arguments are texts the host app sends or shows: refused unless
      // they are text, rather than sent repaired as another route or label than the one given.
      command.push_back(cli::checkedText("an argument", std::move(*operand)));
    }
    if (std::optional<std::string> mistake = commandMistake(command))
      throw cli::UsageError(*mistake);
    if (options.keychain.empty())
      throw cli::UsageError("--keychain DIR is needed when HOME is not set");

    // The host app makes its keychain folder; one it cannot use is named here rather than left
    // to every keychain call's refusal.
    if (std::error_code error = makeKeychainDirectory(options.keychain))
      cli::fail("--keychain", options.keychain,
                "cannot be the keychain folder: " + error.message());
    configureKeychain({options.keychain, {options.accessGroup}});
    HostTransports transports = HostTransports::make(options.connectTo, options.caPEM);
    // Its outcome on standard output; a failure, as every program's, on standard error.
    const int status =
        runHostAppCommand(*transports.encrypted, command, stdout, stderr, "tamrel-host-app: ");
    finishBackgroundWork();
    return status;
  });
}
