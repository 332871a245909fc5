#pragma once
// The system's side of a tunnel on Linux: a TUN device whose settings are applied through
// netlink and ioctls, and whose packets are read and written in batches on the event loop.
// `onCancel` is how the provider's cancelTunnelWithError reaches the host.

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/tunnel/packet_tunnel_provider_base.hpp"

namespace tamrel {

class TunDevice;

class TunTunnelSystem final : public PacketTunnelSystem {
 public:
  // Most packets handed over by one read.
  static constexpr std::size_t maximumBatch = 64;

  // Creates the device (see TunDevice; throws its errors).
  TunTunnelSystem(std::function<void(std::optional<Error>)> onCancel,
                  std::string_view nameTemplate = "tamrel%d");
  ~TunTunnelSystem() override;

  void setTunnelNetworkSettings(const PacketTunnelNetworkSettings& settings,
                                SettingsCompletion completion) override;
  PacketFlow& packetFlow() override;
  void cancelTunnelWithError(std::optional<Error> error) override;

  TunDevice& device();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tamrel
