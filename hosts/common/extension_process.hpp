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
#include "platform/command_line/command_line.hpp"

namespace tamrel {

struct ExtensionProcessOptions {
  std::filesystem::path keychain;
  std::string accessGroup = "TEAM.com.velmoran.tamrel.shared";
  std::vector<ConnectTo> connectTo;
  std::string caPEM;
};

// The options before any flag: the keychain under $HOME (none when HOME is not set).
ExtensionProcessOptions defaultExtensionOptions();

// Reads one of the flags above at the command line's position into `options`; false when the
// next argument is none of them. A missing or malformed value is a cli::UsageError naming the
// flag; a CA file that cannot be read or holds no certificate is a failure naming the file.
bool readExtensionOption(cli::CommandLine& line, ExtensionProcessOptions& options);
// The options of a list of nothing but those flags (as the loopback doubles hand them out).
ExtensionProcessOptions readExtensionOptions(std::vector<std::string> flags);

// The usage lines of those flags, for a program's own usage text.
extern const char extensionOptionsUsage[];

// Opens the keychain and installs the process's transports as the network switch's relay for
// the object's lifetime. Make one, on the main thread, before the first `API` request. The
// keychain folder is the host app's to make: one that does not exist is a failure naming it
// (nothing is created), as is a missing HOME without --keychain. Its end is the extension's
// end: the background work the engine started finishes first (at most 10 s, see
// platform/async/background_work.hpp).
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
