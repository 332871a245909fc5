/*
 * Runs a packet-tunnel provider whose state changes all happen on the serial queue `queue_`; the
 * entry points startTunnel, stopTunnel and handleAppMessage only schedule closures there. A start
 * applies the fixed interface settings and, once they succeed, loops readNextPackets →
 * handlePackets → readNextPackets. In that loop IPv4 packets are either reflected locally or,
 * after a "server_probe" command, forwarded over the LabServerTransport held in `remote_`. Every
 * continuation captures `generation_`, which each start and stop bumps, and returns early on a
 * mismatch. The "status" message serialises the counters and states gathered along the way.
 */
#include "extensions/tunnel/packet_tunnel_provider.hpp"

#include <string_view>

#include "extensions/tunnel/local_packet.hpp"
#include "platform/clock/clock.hpp"
#include "platform/json/json.hpp"

namespace tamrel {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Key counted in rejectionReasons_ for a packet whose family is not IPv4, including a packet with
// no protocol entry, which reads as family 0.
constexpr std::string_view notIPv4Family = "not_ipv4_family";

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The error of a start that a later start or a stop overtook.
Error startCancelledError() {
  constexpr std::string_view text = "Tunnel start was cancelled";
  boost::json::object userInfo;
  userInfo[localizedDescriptionKey] = text;
  // Code 1 in startErrorDomain; the same text also goes into userInfo under
  // localizedDescriptionKey.
  return Error(PacketTunnelProvider::startErrorDomain, 1, std::string(text), std::move(userInfo));
}

}  // namespace

PacketTunnelProvider::PacketTunnelProvider(WebSocketSessionFactory sessions)
    : sessions_(std::move(sessions)) {}

PacketTunnelNetworkSettings PacketTunnelProvider::tunnelSettings() {
  PacketTunnelNetworkSettings settings;
  settings.tunnelRemoteAddress = "10.7.0.1";
  IPv4Settings ipv4;
  ipv4.addresses = {"10.7.0.2"};
  ipv4.subnetMasks = {"255.255.255.252"};
  ipv4.includedRoutes = {IPv4Route{"10.7.0.1", "255.255.255.255"}};
  settings.ipv4Settings = std::move(ipv4);
  settings.mtu = 1280;
  return settings;
}

void PacketTunnelProvider::startTunnel(const std::vector<std::pair<std::string, std::string>>&,
                                       StartCompletion completionHandler) {
  // Capturing shared_from_this keeps the provider alive until the closure runs; the provider must
  // therefore be owned by a shared_ptr.
  queue_.async([self = shared_from_this(), completion = std::move(completionHandler)]() mutable {
    // 1. A new generation; the lab link, if any, stays in `remote`.
    const std::uint64_t generation = ++self->generation_;
    // reading_ is cleared so the new generation's loop can call readPackets even if an older call
    // has not yet delivered its batch.
    self->active_ = false;
    self->reading_ = false;
    self->serverState_ = "idle";
    self->serverStopReason_ = "none";
    self->serverCloseCode_ = 0;
    self->phase_ = "setting_routes";
    // 2.
    self->began_ = clock::uptime();
    // 3. The settings; their completion hops to the queue.
    self->setTunnelNetworkSettings(
        tunnelSettings(), [self, generation, completion = std::move(completion)](std::optional<Error> error) mutable {
          // The settings completion may arrive on another thread, so it hops back to the queue
          // before reading or writing any member.
          self->queue_.async([self, generation, completion = std::move(completion), error = std::move(error)] {
            // A stop or a newer start bumped the counter, so this completion leaves phase_, the
            // counters and active_ to the newer call.
            if (self->generation_ != generation) {
              // 5. A later start or a stop came in between.
              if (completion) completion(startCancelledError());
              return;
            }
            // 4.
            self->setupMilliseconds_ = static_cast<std::int64_t>((clock::uptime() - self->began_) * 1000);
            // On failure active_ stays false, so no read loop starts; lastError_ keeps the
            // platform's code for the status report.
            if (error) {
              self->lastError_ = error->code();
              self->phase_ = "settings_failed";
            } else {
              self->lastError_ = 0;
              self->phase_ = "reading_packets";
              self->active_ = true;
              // Counters are reset only on success, so after a failed start the status report
              // still shows the previous run's counts.
              self->accepted_ = 0;
              self->rejected_ = 0;
              self->writeFailures_ = 0;
              self->rejectionReasons_.clear();
              self->readNextPackets(generation);
            }
            // The completion receives the settings error itself, or nullopt on success.
            if (completion) completion(error);
          });
        });
  });
}

void PacketTunnelProvider::stopTunnel(PacketTunnelStopReason, StopCompletion completionHandler) {
  // Queued behind any pending start closure, so a stop always orders after a start that was issued
  // earlier.
  queue_.async([self = shared_from_this(), completion = std::move(completionHandler)] {
    // 1.
    self->active_ = false;
    self->reading_ = false;
    // The bump makes a pending settings completion report startCancelledError and makes any batch
    // still in flight be dropped by handlePackets.
    ++self->generation_;
    // 2. The link's own onStop comes with an old generation and is ignored.
    if (auto link = std::exchange(self->remote_, nullptr)) link->stop(lab_stop_reason::userStop, 0);
    // 3.
    self->serverState_ = "stopped";
    self->phase_ = "stopped";
    // 4.
    if (completion) completion();
  });
}

void PacketTunnelProvider::handleAppMessage(Bytes messageData, MessageCompletion completionHandler) {
  // 1. A lab command: a JSON object of at most 4,096 bytes whose "operation" is "server_probe".
  if (messageData.size() <= maximumCommandSize) {
    try {
      // A malformed body throws Error, which the catch below turns into a fall-through.
      boost::json::value parsed = json::parse(
          std::string_view(reinterpret_cast<const char*>(messageData.data()), messageData.size()));
      if (auto* command = parsed.if_object()) {
        const auto* operation = command->if_contains("operation");
        if (operation && json::asString(*operation) == "server_probe") {
          queue_.async([self = shared_from_this(), command = std::move(*command),
                        completion = std::move(completionHandler)] {
            self->startServerProbe(command, completion);
          });
          // A JSON object with another operation, or a non-object, falls through to the "status"
          // check and then to the nullopt reply.
          return;
        }
      }
    } catch (const Error&) {
      // Not JSON: perhaps one of the other messages.
    }
  }
  // 2. The status query, exactly "status".
  if (messageData == bytesOf("status")) {
    // Without a handler no reply is possible, so nothing is queued.
    if (!completionHandler) return;
    queue_.async([self = shared_from_this(), completion = std::move(completionHandler)] {
      // statusReport may yield nullopt if serialisation throws.
      completion(self->statusReport());
    });
    return;
  }
  // 3. Anything else.
  if (completionHandler) completionHandler(std::nullopt);
}

void PacketTunnelProvider::readNextPackets(std::uint64_t generation) {
  // reading_ keeps at most one readPackets call outstanding; the active and generation checks stop
  // a loop that belongs to a cancelled start.
  if (!active_ || generation != generation_ || reading_) return;
  // Back-pressure: with a paused lab link, reading waits for labLinkWritable.
  if (remote_ && !remote_->acceptingPackets()) return;
  // Set before the call and cleared in handlePackets, so a second caller in between returns early.
  reading_ = true;
  packetFlow().readPackets([self = shared_from_this(), generation](PacketFlow::Packets packets,
                                                                    std::vector<int> protocols) {
    self->queue_.async([self, generation, packets = std::move(packets), protocols = std::move(protocols)]() mutable {
      self->handlePackets(std::move(packets), protocols, generation);
    });
  });
}

void PacketTunnelProvider::handlePackets(PacketFlow::Packets packets,
                                         const std::vector<int>& protocols,
                                         std::uint64_t generation) {
  // 1.
  if (!active_ || generation != generation_) return;
  // reading_ is cleared only for the current generation; a stale batch leaves it to the start or
  // stop that already reset it.
  reading_ = false;
  // 2.
  PacketFlow::Packets reflected;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    const auto& packet = packets[i];
    // If protocols is shorter than packets, the extra packets count as family 0 and are rejected
    // as not IPv4.
    const int family = i < protocols.size() ? protocols[i] : 0;
    // With a link, rejections go only into rejected_, not rejectionReasons_. For example, a batch
    // of one IPv6 packet, one allowed packet that is sent, and one allowed packet the full queue
    // refuses yields accepted 1, rejected 1.
    if (remote_) {
      if (family == protocolFamilyIPv4 && LocalPacket::isAllowed(packet, /*incoming=*/false)) {
        // A packet dropped by a full send queue counts nowhere.
        if (remote_->send(packet)) ++accepted_;
      } else {
        ++rejected_;
      }
      continue;
    }
    if (family == protocolFamilyIPv4) {
      // reflected yields a packet only for traffic LocalPacket accepts; otherwise the packet falls
      // through to the rejection count with a reason.
      if (auto back = LocalPacket::reflected(packet)) {
        reflected.push_back(std::move(*back));
        ++accepted_;
        continue;
      }
    }
    ++rejected_;
    const std::string_view reason =
        family == protocolFamilyIPv4 ? LocalPacket::rejectionReason(packet) : notIPv4Family;
    ++rejectionReasons_[std::string(reason)];
  }
  // 3. The reflections of a batch go back in one write.
  if (!reflected.empty()) {
    const std::vector<int> families(reflected.size(), protocolFamilyIPv4);
    // A failed batch write counts as one writeFailure, however many packets it held.
    if (!packetFlow().writePackets(reflected, families)) ++writeFailures_;
  }
  // 4.
  readNextPackets(generation);
}

void PacketTunnelProvider::startServerProbe(const boost::json::object& command,
                                            MessageCompletion completion) {
  // Captures by reference; it is only called synchronously within this function.
  auto reply = [&](std::string_view word) {
    if (completion) completion(bytesOf(word));
  };
  // 1. Only one link per tunnel, also after it ended.
  if (!active_ || remote_) {
    reply("busy");
    return;
  }
  // 2. The link's callbacks hold the provider weakly and carry this generation.
  const std::uint64_t generation = generation_;
  std::weak_ptr<PacketTunnelProvider> weak = weak_from_this();
  // Callbacks reach the provider only while it is alive, in the same generation and active.
  // labLinkEnded clears active_, so callbacks after the link ends are dropped too.
  auto current = [weak, generation]() -> std::shared_ptr<PacketTunnelProvider> {
    auto self = weak.lock();
    if (!self || self->generation_ != generation || !self->active_) return nullptr;
    return self;
  };
  std::shared_ptr<LabServerTransport> link;
  try {
    // create throws Error for a command it refuses; the reply is then "invalid" and no state has
    // changed.
    link = LabServerTransport::create(
        command, queue_,
        [current](std::vector<std::uint8_t> packet) {
          if (auto self = current()) self->writeLabPacket(std::move(packet));
        },
        [current] {
          if (auto self = current()) self->labLinkConnected();
        },
        [current, generation] {
          if (auto self = current()) self->labLinkWritable(generation);
        },
        [current](std::string reason, long code) {
          if (auto self = current()) self->labLinkEnded(reason, code);
        },
        sessions_);
  } catch (const Error&) {
    reply("invalid");
    return;
  }
  // 3.
  remote_ = link;
  phase_ = "server_probe";
  serverState_ = "connecting";
  link->start();
  reply("started");
}

void PacketTunnelProvider::writeLabPacket(std::vector<std::uint8_t> packet) {
  // Unlike batched reflections, each failed lab packet write counts once.
  if (!packetFlow().writePacket(std::move(packet), protocolFamilyIPv4)) ++writeFailures_;
}

void PacketTunnelProvider::labLinkConnected() { serverState_ = "connected"; }

void PacketTunnelProvider::labLinkWritable(std::uint64_t generation) { readNextPackets(generation); }

void PacketTunnelProvider::labLinkEnded(const std::string& reason, long code) {
  // Clearing active_ ends the read loop and makes current() drop the link's remaining callbacks.
  active_ = false;
  phase_ = "server_probe_stopped";
  serverState_ = "stopped";
  serverStopReason_ = reason;
  serverCloseCode_ = code;
  boost::json::object metrics;
  // remote_ still holds the ended link here, so its final flow metrics can be attached to the
  // error.
  if (remote_) {
    for (const auto& [name, value] : remote_->flowMetrics()) metrics[name] = value;
  }
  boost::json::object userInfo;
  userInfo[localizedDescriptionKey] = "Lab connection ended";
  userInfo["labStopReason"] = reason;
  userInfo["labFlowMetrics"] = std::move(metrics);
  // `remote` keeps the ended link.
  cancelTunnelWithError(Error(cancelErrorDomain, code, "Lab connection ended", std::move(userInfo)));
}

// Reads members directly; it must run on the queue to see a consistent state.
boost::json::object PacketTunnelProvider::statusObject() const {
  boost::json::object reasons;
  for (const auto& [reason, count] : rejectionReasons_) reasons[reason] = count;
  boost::json::object flow;
  if (remote_) {
    for (const auto& [name, value] : remote_->flowMetrics()) flow[name] = value;
  }
  boost::json::object status;
  status["active"] = active_;
  status["accepted"] = accepted_;
  status["rejected"] = rejected_;
  status["writeFailures"] = writeFailures_;
  status["rejectionReasons"] = std::move(reasons);
  status["phase"] = phase_;
  status["errorCode"] = lastError_;
  status["setupMilliseconds"] = setupMilliseconds_;
  status["serverState"] = serverState_;
  status["serverStopReason"] = serverStopReason_;
  status["serverCloseCode"] = serverCloseCode_;
  status["serverFlow"] = std::move(flow);
  // Fixed strings, not derived from tunnelSettings().
  status["endpoint"] = "10.7.0.1:49152";
  status["interface"] = "10.7.0.2/30";
  return status;
}

std::optional<Bytes> PacketTunnelProvider::statusReport() const {
  try {
    // json::write may throw Error; the app then receives no reply data.
    return bytesOf(json::write(statusObject()));
  } catch (const Error&) {
    return std::nullopt;
  }
}

}  // namespace tamrel
