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
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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
  using namespace tamrel;
  std::string keychain;
  if (const char* home = std::getenv("HOME"))
    keychain = std::string(home) + "/.local/share/tamrel/keychain";
  std::string accessGroup = "TEAM.com.velmoran.tamrel.shared";
  std::vector<ConnectTo> connectTo;
  std::string caPEM;
  std::vector<std::string> command;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    bool hasValue = i + 1 < argc;
    if (arg == "--keychain" && hasValue) {
      keychain = argv[++i];
    } else if (arg == "--access-group" && hasValue) {
      accessGroup = argv[++i];
    } else if (arg == "--connect-to" && hasValue) {
      std::string value = argv[++i];
      std::size_t colon = value.rfind(':');
      if (colon == std::string::npos) return usage();
      int port = std::atoi(value.c_str() + colon + 1);
      if (port <= 0 || port > 65535) return usage();
      connectTo.push_back({value.substr(0, colon), 443, static_cast<std::uint16_t>(port)});
    } else if (arg == "--ca-file" && hasValue) {
      std::ifstream in(argv[++i]);
      std::stringstream text;
      text << in.rdbuf();
      caPEM = text.str();
      if (caPEM.empty()) return usage();
    } else if (arg.starts_with("--")) {
      return usage();
    } else {
      command.assign(argv + i, argv + argc);
      break;
    }
  }
  if (command.empty() || keychain.empty()) return usage();

  configureKeychain({keychain, {accessGroup}});
  HostTransports transports = HostTransports::make(connectTo, caPEM);
  int status = runHostAppCommand(*transports.encrypted, command, stdout);
  return status == 2 ? usage() : status;
}
