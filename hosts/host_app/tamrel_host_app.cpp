// The host app's connection commands as a program of its own, on the user's keychain.
//
//   tamrel-host-app [--keychain DIR] [--access-group GROUP] [--connect-to HOST:PORT]...
//                   [--ca-file PEM] COMMAND [ARGUMENTS]
//
// COMMAND is one of pair-owner, accept-invitation <link>, provision <label>, reset,
// request <route> [method] (see hosts/host_app/host_app.hpp). --connect-to sends HOST (port 443)
// to 127.0.0.1:PORT and --ca-file trusts that CA in addition to the system's: the seams of a
// run against the loopback doubles.

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "hosts/common/extension_process.hpp"
#include "hosts/host_app/host_app.hpp"
#include "platform/keychain/keychain.hpp"

namespace {

int usage() {
  std::fputs(
      "usage: tamrel-host-app [--keychain DIR] [--access-group GROUP] [--connect-to HOST:PORT]...\n"
      "                       [--ca-file PEM] pair-owner | accept-invitation LINK |\n"
      "                       provision LABEL | reset | request ROUTE [METHOD]\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Lines reach a pipe (the demo, a log) as they are written, not when the buffer fills.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  using namespace tamrel;
  std::vector<std::string> args(argv + 1, argv + argc);
  ExtensionProcessOptions options;
  try {
    options = takeExtensionOptions(args);
  } catch (const std::invalid_argument& e) {
    std::fprintf(stderr, "tamrel-host-app: %s\n", e.what());
    return usage();
  }
  if (args.empty() || args[0].starts_with("--")) return usage();

  configureKeychain({options.keychain, {options.accessGroup}});
  HostTransports transports = HostTransports::make(options.connectTo, options.caPEM);
  int status = runHostAppCommand(*transports.encrypted, args, stdout);
  return status == 2 ? usage() : status;
}
