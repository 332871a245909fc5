#pragma once
// The packet-tunnel provider as the system sees it, and what the system does for one.
//
// A provider (a subclass of PacketTunnelProviderBase) is created by a host that plays the
// operating system: the host attaches a PacketTunnelSystem, then calls startTunnel, stopTunnel
// and handleAppMessage. The provider asks the system to apply its interface settings, reads and
// writes packets through the system's packet flow, and may cancel the whole tunnel with an
// error. Every call and completion happens on the process's event loop.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/errors/error.hpp"

namespace tamrel {

// One route of the tunnel interface: a destination address and its mask, dotted-quad text.
struct IPv4Route {
  std::string destinationAddress;
  std::string destinationSubnetMask;
};

struct IPv4Settings {
  std::vector<std::string> addresses;
  std::vector<std::string> subnetMasks;
  std::vector<IPv4Route> includedRoutes;
  std::vector<IPv4Route> excludedRoutes;
};

// The interface settings a provider asks for. Nothing that is not set here is configured: no
// DNS, and IPv6 stays off on the interface.
struct PacketTunnelNetworkSettings {
  std::string tunnelRemoteAddress;
  std::optional<IPv4Settings> ipv4Settings;
  std::optional<int> mtu;
};

// Protocol family numbers that go with each packet.
inline constexpr int protocolFamilyIPv4 = 2;
inline constexpr int protocolFamilyIPv6 = 10;

// The packets of the tunnel interface: what the phone sends into it is read here, and what is
// written here arrives at the phone.
class PacketFlow {
 public:
  using Packets = std::vector<std::vector<std::uint8_t>>;
  using ReadCompletion = std::function<void(Packets packets, std::vector<int> protocols)>;

  virtual ~PacketFlow() = default;
  // Calls `completion` once, on a later turn of the loop, with the next batch of at least one
  // packet and the protocol family of each. One read at a time.
  virtual void readPackets(ReadCompletion completion) = 0;
  // Writes every packet to the interface; false when any of them could not be written.
  virtual bool writePackets(const Packets& packets, const std::vector<int>& protocols) = 0;
  // Writes one packet, handing it over: a flow that keeps packets before writing them keeps
  // this one without a copy.
  virtual bool writePacket(std::vector<std::uint8_t> packet, int protocol) {
    Packets one;
    one.push_back(std::move(packet));
    return writePackets(one, {protocol});
  }
};

// The system's side of a running tunnel.
class PacketTunnelSystem {
 public:
  using SettingsCompletion = std::function<void(std::optional<Error> error)>;

  virtual ~PacketTunnelSystem() = default;
  // Applies the settings to the interface; `completion` runs on a later turn of the loop with
  // nothing or the error of the step that failed.
  virtual void setTunnelNetworkSettings(const PacketTunnelNetworkSettings& settings,
                                        SettingsCompletion completion) = 0;
  virtual PacketFlow& packetFlow() = 0;
  // The provider ends the tunnel on its own, with the error the host app will see.
  virtual void cancelTunnelWithError(std::optional<Error> error) = 0;
};

// Why the system stops a tunnel.
enum class PacketTunnelStopReason { none, userInitiated, providerFailed, superceded };

// Settings errors of the system (domain of the tunnel provider errors).
namespace tunnel_provider_error {
inline constexpr const char* domain = "NETunnelProviderErrorDomain";
inline constexpr long networkSettingsInvalid = 1;
inline constexpr long networkSettingsCanceled = 2;
inline constexpr long networkSettingsFailed = 3;
}  // namespace tunnel_provider_error

class PacketTunnelProviderBase {
 public:
  using StartCompletion = std::function<void(std::optional<Error> error)>;
  using StopCompletion = std::function<void()>;
  // The reply to an app message: reply bytes, or nothing.
  using MessageCompletion = std::function<void(std::optional<std::vector<std::uint8_t>> reply)>;

  virtual ~PacketTunnelProviderBase() = default;

  // The host gives the provider its system before the first start. The host owns the system
  // (whose pending reads hold the provider); the provider only refers to it.
  void attach(const std::shared_ptr<PacketTunnelSystem>& system) { system_ = system; }

  virtual void startTunnel(const std::vector<std::pair<std::string, std::string>>& options,
                           StartCompletion completionHandler) = 0;
  virtual void stopTunnel(PacketTunnelStopReason reason, StopCompletion completionHandler) = 0;
  // `completionHandler` may be empty: the sender wants no reply.
  virtual void handleAppMessage(std::vector<std::uint8_t> messageData,
                                MessageCompletion completionHandler) = 0;

 protected:
  void setTunnelNetworkSettings(const PacketTunnelNetworkSettings& settings,
                                PacketTunnelSystem::SettingsCompletion completion) {
    system().setTunnelNetworkSettings(settings, std::move(completion));
  }
  PacketFlow& packetFlow() { return system().packetFlow(); }
  void cancelTunnelWithError(std::optional<Error> error) {
    system().cancelTunnelWithError(std::move(error));
  }

 private:
  // The attached system; a provider is used only while its host keeps the system.
  PacketTunnelSystem& system() {
    auto system = system_.lock();
    if (!system) std::terminate();
    return *system;
  }

  std::weak_ptr<PacketTunnelSystem> system_;
};

}  // namespace tamrel
