#pragma once
// The principal object of the TamrelLocalAutomation extension: a packet-tunnel provider.
//
// On start it brings up the point-to-point interface (10.7.0.2/30, one route to 10.7.0.1, MTU
// 1280) and reads the packets the phone sends into it. Until the host app commands a lab link,
// TCP packets of the local pair are sent back with source and destination exchanged; after the
// "server_probe" command they travel over the lab link. The host app reads counters and states
// with "status". A lab link that ends on its own cancels the tunnel with an error carrying the
// stop reason and the link's flow metrics.
//
// All state lives on one serial queue ("tamrel.local-automation.packets"); the system's calls
// only schedule work there. `generation`, bumped by every start and stop, makes continuations
// of an earlier start or link do nothing.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "extensions/tunnel/lab_server_transport.hpp"
#include "platform/dispatch/dispatch_queue.hpp"
#include "platform/tunnel/packet_tunnel_provider_base.hpp"
#include "platform/websocket/web_socket.hpp"

namespace tamrel {

class PacketTunnelProvider final : public PacketTunnelProviderBase,
                                   public std::enable_shared_from_this<PacketTunnelProvider> {
 public:
  static constexpr std::size_t maximumCommandSize = 4096;
  static constexpr const char* cancelErrorDomain = "TamrelLabServerTransport";
  static constexpr const char* startErrorDomain = "TamrelLabTunnel";

  // `sessions` makes the lab link's socket sessions (the test seam).
  explicit PacketTunnelProvider(WebSocketSessionFactory sessions = makeWebSocketSession);

  void startTunnel(const std::vector<std::pair<std::string, std::string>>& options,
                   StartCompletion completionHandler) override;
  void stopTunnel(PacketTunnelStopReason reason, StopCompletion completionHandler) override;
  void handleAppMessage(std::vector<std::uint8_t> messageData,
                        MessageCompletion completionHandler) override;

  // The interface settings applied on every start.
  static PacketTunnelNetworkSettings tunnelSettings();

  // State, read by tests and hosts on the queue.
  const DispatchQueue& queue() const noexcept { return queue_; }
  bool active() const noexcept { return active_; }
  const std::string& phase() const noexcept { return phase_; }
  const std::shared_ptr<LabServerTransport>& remote() const noexcept { return remote_; }
  // The status JSON object as it is now.
  boost::json::object statusObject() const;

 private:
  void readNextPackets(std::uint64_t generation);
  void handlePackets(PacketFlow::Packets packets, const std::vector<int>& protocols,
                     std::uint64_t generation);
  void startServerProbe(const boost::json::object& command, MessageCompletion completion);
  std::optional<std::vector<std::uint8_t>> statusReport() const;
  void writeLabPacket(std::vector<std::uint8_t> packet);
  void labLinkConnected();
  void labLinkWritable(std::uint64_t generation);
  void labLinkEnded(const std::string& reason, long code);

  DispatchQueue queue_{"tamrel.local-automation.packets"};
  bool active_ = false;
  bool reading_ = false;
  std::uint64_t generation_ = 0;
  std::int64_t accepted_ = 0;
  std::int64_t rejected_ = 0;
  std::int64_t writeFailures_ = 0;
  std::map<std::string, std::int64_t> rejectionReasons_;
  std::string phase_ = "idle";
  long lastError_ = 0;
  double began_ = 0;
  std::int64_t setupMilliseconds_ = 0;
  std::shared_ptr<LabServerTransport> remote_;
  std::string serverState_ = "idle";
  std::string serverStopReason_ = "none";
  long serverCloseCode_ = 0;
  WebSocketSessionFactory sessions_;
};

}  // namespace tamrel
