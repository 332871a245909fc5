// TamrelLocalAutomation: the packet-tunnel extension in a process of its own, with a small host
// that plays the system's part. It creates the TUN device, attaches it to the provider, starts
// the tunnel, serves the host app's messages on a Unix-domain socket (mode 0600, same-user peers
// only), and stops the tunnel on SIGINT or SIGTERM. When the provider cancels the tunnel (its
// lab link ended), the host prints the cancel error as one JSON line, stops the tunnel as the
// system does, says why on standard error and exits with status 1.
//
//   TamrelLocalAutomation --socket /run/tamrel/tunnel.sock [--interface tamrel%d]
//                         [--connect-to HOST:PORT:LOOPBACK_PORT --ca-file CA.pem]
//
// --connect-to and --ca-file are the system's test seams: they send the lab server's host name
// to a port on 127.0.0.1 and trust one more CA; certificate and host-name checking stay on.
// --hop-trace FILE keeps timestamps of the first packets at each hop through the tunnel and
// writes them to FILE at exit (platform/trace), for the benchmark.

#include <malloc.h>
#include <sys/un.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include <boost/asio/signal_set.hpp>
#include <boost/json/object.hpp>

#include "extensions/tunnel/packet_tunnel_provider.hpp"
#include "platform/async/event_loop.hpp"
#include "platform/command_line/command_line.hpp"
#include "platform/encoding/utf8.hpp"
#include "platform/json/json.hpp"
#include "platform/trace/hop_trace.hpp"
#include "platform/tunnel/app_message_channel.hpp"
#include "platform/tunnel/tun_device.hpp"
#include "platform/tunnel/tun_tunnel_system.hpp"

namespace {

using namespace tamrel;

const char usage[] =
    "usage: TamrelLocalAutomation --socket PATH [--interface NAME]\n"
    "                             [--connect-to HOST:PORT:LOOPBACK_PORT --ca-file PEM]\n"
    "                             [--hop-trace FILE]\n"
    "  --socket PATH           the host app's message socket (made with mode 0600)\n"
    "  --interface NAME        the TUN device's name, 1 to 15 printable ASCII bytes without\n"
    "                          \"/\", \":\" or spaces; \"%d\" is the kernel's number (default\n"
    "                          tamrel%d)\n"
    "  --connect-to HOST:PORT:LOOPBACK_PORT\n"
    "                          send the lab server's HOST:PORT to 127.0.0.1:LOOPBACK_PORT\n"
    "  --ca-file PEM           trust the certificates of PEM as well as the system's roots\n"
    "  --hop-trace FILE        keep timestamps of the first packets at each hop, written at exit\n";

WebSocketConnectTo parseConnectTo(const std::string& value) {
  const std::size_t first = value.find(':');
  const std::size_t second = first == std::string::npos ? first : value.find(':', first + 1);
  const auto wrong = [&] {
    return cli::UsageError(
        "--connect-to needs HOST:PORT:LOOPBACK_PORT with ports from 1 to "
        "65535, not \"" +
        repairedUTF8(value) + "\"");
  };
  if (first == 0 || second == std::string::npos) throw wrong();
  const std::optional<std::uint16_t> port =
      cli::parsePort(std::string_view(value).substr(first + 1, second - first - 1));
  const std::optional<std::uint16_t> loopback =
      cli::parsePort(std::string_view(value).substr(second + 1));
  if (!port || !loopback) throw wrong();
  return WebSocketConnectTo{value.substr(0, first), *port, *loopback};
}

// The longest --socket path: the socket's temporary name, PATH.tmpPID (a process id has at most
// 7 digits), fits in an address of 107 bytes.
constexpr std::size_t longestSocketPath = sizeof(sockaddr_un{}.sun_path) - 1 - 11;

// A device name as a message shows it: quoted, its bytes outside printable ASCII as \xHH, and
// cut after 15 bytes (the longest name there is).
std::string shownName(const std::string& name) {
  std::string shown = "\"";
  for (std::size_t i = 0; i < name.size() && i < 15; ++i) {
    const auto byte = static_cast<unsigned char>(name[i]);
    if (byte < 0x20 || byte > 0x7E || byte == '"' || byte == '\\') {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", byte);
      shown += hex;
    } else {
      shown += name[i];
    }
  }
  return shown + (name.size() > 15 ? "...\"" : "\"");
}

std::string errorJSON(const Error& error) {
  boost::json::object o;
  o["domain"] = error.domain();
  o["code"] = error.code();
  o["message"] = error.message();
  o["userInfo"] = error.userInfo();
  return json::write(o);
}

}  // namespace

int main(int argc, char** argv) {
  // Packets pass through the process in short-lived buffers of about 1.3 KB, a few hundred at a
  // time while a transfer runs. With the allocator's defaults every burst grows the heap and
  // every drain gives the memory back to the system, each a system call and a flush of the
  // address space's cached translations on every CPU; a few MiB kept at the top of the heap
  // avoid both. Freed memory beyond that is still returned.
  ::mallopt(M_TRIM_THRESHOLD, 4 << 20);
  ::mallopt(M_TOP_PAD, 1 << 20);
  return cli::runProgram("TamrelLocalAutomation", usage, [&] {
    cli::CommandLine line(argc, argv);
    std::string socketPath;
    std::string interfaceName = "tamrel%d";
    std::optional<WebSocketConnectTo> connectTo;
    std::string trusted;
    std::string hopTrace;
    while (!line.done()) {
      if (line.option("--socket")) {
        socketPath = line.value("a path");
      } else if (line.option("--interface")) {
        interfaceName = line.value("a device name");
        // Checked as the kernel checks a name, before the device is made.
        if (std::optional<std::string> problem = interfaceNameProblem(interfaceName))
          throw cli::UsageError("--interface " + shownName(interfaceName) + " " + *problem);
      } else if (line.option("--connect-to")) {
        connectTo = parseConnectTo(line.value("HOST:PORT:LOOPBACK_PORT"));
      } else if (line.option("--ca-file")) {
        trusted = cli::readCertificateFile("--ca-file", line.value("a file name"));
      } else if (line.option("--hop-trace")) {
        hopTrace = line.value("a file name");
        cli::checkFolderOf("--hop-trace", hopTrace);
      } else {
        line.refuseNext();
      }
    }
    if (socketPath.empty()) throw cli::UsageError("--socket PATH is required");
    // The socket is bound under a temporary name beside it, PATH.tmpPID, which a socket's
    // address must hold (107 bytes): PATH has at most 96.
    if (socketPath.size() > longestSocketPath)
      throw cli::UsageError("--socket needs a path of at most " +
                            std::to_string(longestSocketPath) + " bytes, not one of " +
                            std::to_string(socketPath.size()));
    cli::checkFolderOf("--socket", socketPath);
    // Enough marks for a few thousand round trips; the buffer is fixed here.
    if (!hopTrace.empty()) hop_trace::start(hopTrace, 1 << 16);

    int exitStatus = 0;
    std::shared_ptr<PacketTunnelProvider> provider = std::make_shared<PacketTunnelProvider>(
        [connectTo, trusted](WebSocketSessionConfiguration c,
                             std::weak_ptr<WebSocketSessionDelegate> d) {
          if (connectTo) c.connectTo = {*connectTo};
          c.additionalTrustedCertificatesPEM = trusted;
          return makeWebSocketSession(std::move(c), std::move(d));
        });

    bool stopping = false;
    auto stopTunnel = [&](int status) {
      if (stopping) return;
      stopping = true;
      exitStatus = status;
      provider->stopTunnel(PacketTunnelStopReason::userInitiated, [] { EventLoop::stop(); });
    };

    std::shared_ptr<TunTunnelSystem> system;
    std::unique_ptr<AppMessageServer> messages;
    try {
      system = std::make_shared<TunTunnelSystem>(
          [&](std::optional<Error> error) {
            std::cout << "{\"event\":\"cancelled\",\"error\":"
                      << (error ? errorJSON(*error) : "null") << "}" << std::endl;
            std::cerr << "TamrelLocalAutomation: "
                      << cli::oneLine("the tunnel was cancelled: " +
                                      (error ? error->message() : "without an error"))
                      << "\n";
            stopTunnel(1);
          },
          interfaceName);
      provider->attach(system);
      try {
        messages = std::make_unique<AppMessageServer>(
            socketPath,
            [provider](std::vector<std::uint8_t> message, AppMessageServer::Reply reply) {
              provider->handleAppMessage(std::move(message), std::move(reply));
            });
      } catch (const Error& error) {
        cli::fail("--socket", socketPath, error.what());
      }
    } catch (const Error& error) {
      std::cerr << "TamrelLocalAutomation: " << cli::oneLine(error.what()) << "\n";
      return 1;
    }

    boost::asio::signal_set signals(EventLoop::context(), SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code& error, int) {
      if (!error) stopTunnel(0);
    });

    provider->startTunnel({}, [&](std::optional<Error> error) {
      if (error) {
        std::cerr << "TamrelLocalAutomation: "
                  << cli::oneLine(std::string("the tunnel did not start: ") + error->what())
                  << "\n";
        stopTunnel(1);
        return;
      }
      boost::json::object started;
      started["event"] = "started";
      // Names the user chose are shown as text; the socket keeps its real path.
      started["interface"] = repairedUTF8(system->device().name());
      started["socket"] = repairedUTF8(socketPath);
      std::cout << json::write(started) << std::endl;
    });

    EventLoop::run();
    signals.cancel();
    messages.reset();
    system.reset();
    provider.reset();
    EventLoop::runUntilIdle();
    if (!hop_trace::finish()) {
      const int error = errno;
      std::cerr << "TamrelLocalAutomation: "
                << cli::oneLine("--hop-trace " + hopTrace +
                                ": cannot be written: " + std::generic_category().message(error))
                << "\n";
      if (exitStatus == 0) exitStatus = 1;
    }
    return exitStatus;
  });
}
