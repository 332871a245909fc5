#pragma once
// A Linux TUN device: a point-to-point IP interface whose packets this process reads and writes
// through a file descriptor (/dev/net/tun, IFF_TUN | IFF_NO_PI | IFF_VNET_HDR: raw IP packets,
// each behind a virtio-net header, platform/tunnel/offloaded_packets.hpp). The device takes
// checksum and TCP segmentation offloads where the kernel allows, so a read may hold a TCP
// segment of up to 64 KiB. The device lives as long as the object; closing the descriptor
// removes it.

#include <optional>
#include <string>
#include <string_view>

#include "platform/tunnel/packet_tunnel_provider_base.hpp"

namespace tamrel {

// What is wrong with `name` as a TUN device's name (or name template), as the kernel checks an
// interface name and a little stricter: "is empty", "is longer than 15 bytes", "is \".\" or
// \"..\"", "holds byte 0xFF, not printable ASCII", "holds \"/\"", "holds \":\"", "holds a
// space", "holds \"%\" other than one \"%d\""; nothing when it is a name the device can take. A
// name is 1 to 15 bytes of printable ASCII without "/", ":" or white space, other than "." and
// "..", with at most one "%d" (the kernel's number) and no other "%".
std::optional<std::string> interfaceNameProblem(std::string_view name);

class TunDevice {
 public:
  // Creates the device. `nameTemplate` may hold "%d" for the kernel to number it. Throws
  // tamrel::Error (domain tunnel_provider_error::domain) networkSettingsInvalid for a name that
  // interfaceNameProblem refuses, and networkSettingsFailed naming the step and the system's
  // reason when the device cannot be made (no /dev/net/tun, no permission).
  explicit TunDevice(std::string_view nameTemplate = "tamrel%d");
  ~TunDevice();
  TunDevice(const TunDevice&) = delete;
  TunDevice& operator=(const TunDevice&) = delete;

  const std::string& name() const noexcept { return name_; }
  // The non-blocking descriptor; owned by the device.
  int descriptor() const noexcept { return fd_; }
  // The kernel took the offloads: reads may hold unfinished checksums and large TCP segments.
  bool offloads() const noexcept { return offloads_; }
  // The interface index.
  int index() const;

  // Configures the interface from `settings`, in this order: IPv6 off, MTU, each IPv4 address
  // with its mask (and no prefix route of its own), the interface up, then each included route
  // through the interface. Throws tamrel::Error: networkSettingsInvalid for settings that do
  // not parse (or ask for what this layer cannot do: excluded routes), networkSettingsFailed
  // naming the step that the kernel refused. Applying the same settings again (a new start of
  // the tunnel) succeeds and changes nothing.
  void apply(const PacketTunnelNetworkSettings& settings);

 private:
  int fd_ = -1;
  std::string name_;
  bool offloads_ = false;
};

}  // namespace tamrel
