#pragma once
// What every extension program does first: read the flags that say where its keychain and the
// service are, open that keychain, make the process's transports and route the request engine's
// relayed requests through them, as the extension's own process does on the phone.
//
//   --keychain DIR          the shared keychain (default ~/.local/share/tamrel/keychain)
//   --access-group GROUP    its access group (default the app group's)
//   --connect-to HOST:PORT  send HOST (port 443) to 127.0.0.1:PORT; repeatable
//   --ca-file PEM           trust that CA in addition to the system's roots

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/client/tamrel_network.hpp"
#include "hosts/host_app/host_app.hpp"

namespace tamrel {

struct ExtensionProcessOptions {
  std::filesystem::path keychain;
  std::string accessGroup = "TEAM.com.velmoran.tamrel.shared";
  std::vector<ConnectTo> connectTo;
  std::string caPEM;
};

// Takes the flags above out of `args` and leaves the program's own. Throws
// std::invalid_argument naming the flag when a value is missing or malformed, or the CA file
// cannot be read.
ExtensionProcessOptions takeExtensionOptions(std::vector<std::string>& args);

// The usage lines of those flags, for a program's own usage text.
extern const char extensionOptionsUsage[];

// Opens the keychain and installs the process's transports as the network switch's relay for
// the object's lifetime. Make one, on the main thread, before the first `API` request. Its end
// is the extension's end: the background work the engine started finishes first (at most 10 s,
// see platform/async/background_work.hpp).
class ExtensionProcess {
 public:
  explicit ExtensionProcess(const ExtensionProcessOptions& options);
  ~ExtensionProcess();
  ExtensionProcess(const ExtensionProcess&) = delete;
  ExtensionProcess& operator=(const ExtensionProcess&) = delete;

  EncryptedTransport& transport();

 private:
  HostTransports transports_;
  std::unique_ptr<TamrelNetwork::Routes> routes_;
};

}  // namespace tamrel
