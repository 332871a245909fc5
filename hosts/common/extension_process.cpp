#include "hosts/common/extension_process.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <system_error>

#include "platform/async/background_work.hpp"
#include "platform/encoding/utf8.hpp"
#include "platform/keychain/keychain.hpp"

namespace tamrel {

const char extensionOptionsUsage[] =
    "  --keychain DIR          the shared keychain (default ~/.local/share/tamrel/keychain)\n"
    "  --access-group GROUP    its access group\n"
    "  --connect-to HOST:PORT  send HOST (port 443) to 127.0.0.1:PORT (repeatable)\n"
    "  --ca-file PEM           trust that CA as well as the system's roots\n";

namespace {

ConnectTo parseConnectTo(const std::string& value) {
  const std::size_t colon = value.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == value.size())
    throw cli::UsageError("--connect-to needs HOST:PORT, not \"" + repairedUTF8(value) + "\"");
  // The host goes into the URL session's connect-to entry, HOST:443:127.0.0.1:PORT, and is
  // matched against the hosts of URLs: a name, with nothing (a ":", a space, a byte that is
  // not ASCII) that would split the entry otherwise or never match.
  const std::string host = value.substr(0, colon);
  if (!std::all_of(host.begin(), host.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.';
      }))
    throw cli::UsageError(
        "--connect-to needs HOST:PORT with a host name of letters, digits, "
        "hyphens and dots, not \"" +
        repairedUTF8(value) + "\"");
  const std::string digits = value.substr(colon + 1);
  const std::optional<std::uint16_t> port = cli::parsePort(digits);
  if (!port)
    throw cli::UsageError("--connect-to: \"" + repairedUTF8(digits) +
                          "\" is not a port (1 to 65535)");
  return {host, 443, *port};
}

}  // namespace

ExtensionProcessOptions defaultExtensionOptions() {
  ExtensionProcessOptions options;
  if (const char* home = std::getenv("HOME"); home && *home)
    options.keychain = std::filesystem::path(home) / ".local/share/tamrel/keychain";
  return options;
}

bool readExtensionOption(cli::CommandLine& line, ExtensionProcessOptions& options) {
  if (line.option("--keychain")) {
    options.keychain = line.value("a folder");
  } else if (line.option("--access-group")) {
    options.accessGroup = line.text("an access group");
  } else if (line.option("--connect-to")) {
    options.connectTo.push_back(parseConnectTo(line.value("HOST:PORT")));
  } else if (line.option("--ca-file")) {
    options.caPEM = cli::readCertificateFile("--ca-file", line.value("a file name"));
  } else {
    return false;
  }
  return true;
}

ExtensionProcessOptions readExtensionOptions(std::vector<std::string> flags) {
  cli::CommandLine line(std::move(flags));
  ExtensionProcessOptions options = defaultExtensionOptions();
  while (!line.done())
    if (!readExtensionOption(line, options)) line.refuseNext();
  return options;
}

namespace {

// The keychain folder must be there already: the host app makes it.
const ExtensionProcessOptions& checkedKeychain(const ExtensionProcessOptions& options) {
  if (options.keychain.empty())
    throw cli::UsageError("--keychain DIR is needed when HOME is not set");
  std::error_code error;
  const auto status = std::filesystem::status(options.keychain, error);
  if (error == std::errc::no_such_file_or_directory)
    cli::fail("--keychain", options.keychain,
              "no such folder (the host app makes it when it pairs)");
  // Any other cause is the system's: a file on the way ("Not a directory"), a folder it may not
  // search, a loop of links.
  if (error) cli::fail("--keychain", options.keychain, "cannot be used: " + error.message());
  if (status.type() != std::filesystem::file_type::directory)
    cli::fail("--keychain", options.keychain, "is not a folder");
  return options;
}

}  // namespace

ExtensionProcess::ExtensionProcess(const ExtensionProcessOptions& options) {
  checkedKeychain(options);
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
