// TamrelLocalAutomation: the packet-tunnel extension in a process of its own, with a small host
// that plays the system's part. It creates the TUN device, attaches it to the provider, starts
// the tunnel, serves the host app's messages on a Unix-domain socket (mode 0600, same-user peers
// only), and stops the tunnel on SIGINT or SIGTERM. When the provider cancels the tunnel (its
// lab link ended), the host prints the cancel error as one JSON line, stops the tunnel as the
// system does and exits with status 3.
//
//   TamrelLocalAutomation --socket /run/tamrel/tunnel.sock [--interface tamrel%d]
//                         [--connect-to HOST:PORT:LOOPBACK_PORT --ca-file CA.pem]
//
// --connect-to and --ca-file are the system's test seams: they send the lab server's host name
// to a port on 127.0.0.1 and trust one more CA; certificate and host-name checking stay on.
// --hop-trace FILE keeps timestamps of the first packets at each hop through the tunnel and
// writes them to FILE at exit (platform/trace), for the benchmark.

#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include <boost/asio/signal_set.hpp>
#include <boost/json/object.hpp>

#include "extensions/tunnel/packet_tunnel_provider.hpp"
#include "platform/async/event_loop.hpp"
#include "platform/json/json.hpp"
#include "platform/tunnel/app_message_channel.hpp"
#include "platform/tunnel/tun_device.hpp"
#include "platform/trace/hop_trace.hpp"
#include "platform/tunnel/tun_tunnel_system.hpp"

namespace {

using namespace tamrel;

int usage(const char* message) {
  std::cerr << "TamrelLocalAutomation: " << message << "\n"
            << "usage: TamrelLocalAutomation --socket PATH [--interface NAME] "
               "[--connect-to HOST:PORT:LOOPBACK_PORT] [--ca-file PEM] [--hop-trace FILE]\n";
  return 64;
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
  // Lines reach a pipe (the demo, a log) as they are written, not when the buffer fills.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Packets pass through the process in short-lived buffers of about 1.3 KB, a few hundred at a
  // time while a transfer runs. With the allocator's defaults every burst grows the heap and
  // every drain gives the memory back to the system, each a system call and a flush of the
  // address space's cached translations on every CPU; a few MiB kept at the top of the heap
  // avoid both. Freed memory beyond that is still returned.
  ::mallopt(M_TRIM_THRESHOLD, 4 << 20);
  ::mallopt(M_TOP_PAD, 1 << 20);
  std::string socketPath;
  std::string interfaceName = "tamrel%d";
  std::optional<WebSocketConnectTo> connectTo;
  std::string trusted;
  std::string hopTrace;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    if (arg == "--socket") {
      auto v = value();
      if (!v) return usage("--socket needs a path");
      socketPath = *v;
    } else if (arg == "--interface") {
      auto v = value();
      if (!v) return usage("--interface needs a name");
      interfaceName = *v;
    } else if (arg == "--connect-to") {
      auto v = value();
      const auto first = v ? v->find(':') : std::string::npos;
      const auto second = v && first != std::string::npos ? v->find(':', first + 1) : std::string::npos;
      if (second == std::string::npos) return usage("--connect-to needs HOST:PORT:LOOPBACK_PORT");
      try {
        connectTo = WebSocketConnectTo{v->substr(0, first),
                                       static_cast<std::uint16_t>(std::stoul(v->substr(first + 1, second - first - 1))),
                                       static_cast<std::uint16_t>(std::stoul(v->substr(second + 1)))};
      } catch (const std::exception&) {
        return usage("--connect-to needs numeric ports");
      }
    } else if (arg == "--ca-file") {
      auto v = value();
      if (!v) return usage("--ca-file needs a path");
      std::ifstream file(*v);
      std::stringstream text;
      text << file.rdbuf();
      if (!file) return usage("--ca-file cannot be read");
      trusted = text.str();
    } else if (arg == "--hop-trace") {
      auto v = value();
      if (!v) return usage("--hop-trace needs a path");
      hopTrace = *v;
    } else {
      return usage(("unknown argument " + arg).c_str());
    }
  }
  if (socketPath.empty()) return usage("--socket is required");
  // Enough marks for a few thousand round trips; the buffer is fixed here.
  if (!hopTrace.empty()) hop_trace::start(hopTrace, 1 << 16);

  int exitStatus = 0;
  std::shared_ptr<PacketTunnelProvider> provider = std::make_shared<PacketTunnelProvider>(
      [connectTo, trusted](WebSocketSessionConfiguration c, std::weak_ptr<WebSocketSessionDelegate> d) {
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
          std::cout << "{\"event\":\"cancelled\",\"error\":" << (error ? errorJSON(*error) : "null") << "}"
                    << std::endl;
          stopTunnel(3);
        },
        interfaceName);
    provider->attach(system);
    messages = std::make_unique<AppMessageServer>(
        socketPath, [provider](std::vector<std::uint8_t> message, AppMessageServer::Reply reply) {
          provider->handleAppMessage(std::move(message), std::move(reply));
        });
  } catch (const Error& error) {
    std::cerr << "TamrelLocalAutomation: " << error.what() << "\n";
    return 1;
  }

  boost::asio::signal_set signals(EventLoop::context(), SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& error, int) {
    if (!error) stopTunnel(0);
  });

  provider->startTunnel({}, [&](std::optional<Error> error) {
    if (error) {
      std::cerr << "TamrelLocalAutomation: the tunnel did not start: " << error->what() << "\n";
      stopTunnel(1);
      return;
    }
    boost::json::object started;
    started["event"] = "started";
    started["interface"] = system->device().name();
    started["socket"] = socketPath;
    std::cout << json::write(started) << std::endl;
  });

  EventLoop::run();
  signals.cancel();
  messages.reset();
  system.reset();
  provider.reset();
  EventLoop::runUntilIdle();
  if (!hop_trace::finish()) std::cerr << "TamrelLocalAutomation: cannot write " << hopTrace << "\n";
  return exitStatus;
}
