#include "hosts/common/extension_process.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/async/background_work.hpp"
#include "platform/keychain/keychain.hpp"

namespace tamrel {

const char extensionOptionsUsage[] =
    "  --keychain DIR          the shared keychain (default ~/.local/share/tamrel/keychain)\n"
    "  --access-group GROUP    its access group\n"
    "  --connect-to HOST:PORT  send HOST (port 443) to 127.0.0.1:PORT (repeatable)\n"
    "  --ca-file PEM           trust that CA as well as the system's roots\n";

namespace {

ConnectTo parseConnectTo(const std::string& value) {
  std::size_t colon = value.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == value.size())
    throw std::invalid_argument("--connect-to wants HOST:PORT, not \"" + value + "\"");
  std::string digits = value.substr(colon + 1);
  unsigned long port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9' || port > 65535)
      throw std::invalid_argument("--connect-to: \"" + digits + "\" is not a port");
    port = port * 10 + static_cast<unsigned long>(c - '0');
  }
  if (port == 0 || port > 65535)
    throw std::invalid_argument("--connect-to: \"" + digits + "\" is not a port");
  return {value.substr(0, colon), 443, static_cast<std::uint16_t>(port)};
}

}  // namespace

ExtensionProcessOptions takeExtensionOptions(std::vector<std::string>& args) {
  ExtensionProcessOptions options;
  if (const char* home = std::getenv("HOME"))
    options.keychain = std::filesystem::path(home) / ".local/share/tamrel/keychain";
  std::vector<std::string> rest;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& flag = args[i];
    bool ours = flag == "--keychain" || flag == "--access-group" || flag == "--connect-to" ||
                flag == "--ca-file";
    if (!ours) {
      rest.push_back(flag);
      continue;
    }
    if (i + 1 >= args.size()) throw std::invalid_argument(flag + " wants a value");
    const std::string& value = args[++i];
    if (flag == "--keychain") {
      options.keychain = value;
    } else if (flag == "--access-group") {
      options.accessGroup = value;
    } else if (flag == "--connect-to") {
      options.connectTo.push_back(parseConnectTo(value));
    } else {
      std::ifstream in(value);
      std::stringstream text;
      text << in.rdbuf();
      options.caPEM = text.str();
      if (!in || options.caPEM.empty())
        throw std::invalid_argument("--ca-file: cannot read \"" + value + "\"");
    }
  }
  if (options.keychain.empty())
    throw std::invalid_argument("--keychain is needed when HOME is not set");
  args = std::move(rest);
  return options;
}

ExtensionProcess::ExtensionProcess(const ExtensionProcessOptions& options) {
  configureKeychain({options.keychain, {options.accessGroup}});
  transports_ = HostTransports::make(options.connectTo, options.caPEM);
  EncryptedTransport* transport = transports_.encrypted.get();
  routes_ = std::make_unique<TamrelNetwork::Routes>(
      [transport](URLRequest request) { return transport->data(std::move(request)); }, nullptr);
}

ExtensionProcess::~ExtensionProcess() {
  // The host ends the extension: what the engine started in the background finishes first, on
  // the transports it uses.
  finishBackgroundWork();
  routes_.reset();
  transports_.encrypted.reset();
  transports_.direct.reset();
  configureKeychain({});
}

EncryptedTransport& ExtensionProcess::transport() {
  return *transports_.encrypted;
}

}  // namespace tamrel
