#include "platform/tunnel/tun_tunnel_system.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <span>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "platform/async/event_loop.hpp"
#include "platform/trace/hop_trace.hpp"
#include "platform/tunnel/offloaded_packets.hpp"
#include "platform/tunnel/tun_device.hpp"

namespace tamrel {
namespace {

// The family of a raw IP packet, from its version nibble.
int familyOf(const std::vector<std::uint8_t>& packet) {
  if (packet.empty()) return 0;
  switch (packet[0] >> 4) {
    case 4: return protocolFamilyIPv4;
    case 6: return protocolFamilyIPv6;
    default: return 0;
  }
}

// Reads and writes the device's packets. The descriptor is shared with the device, which owns
// and closes it; `release` keeps Asio from closing it too. Every read and write carries the
// device's virtio-net header; a large TCP segment read at once becomes several packets, and
// those beyond one batch wait for the next read.
class TunPacketFlow final : public PacketFlow {
 public:
  explicit TunPacketFlow(int fd) : descriptor_(EventLoop::context(), fd) {}
  ~TunPacketFlow() override {
    descriptor_.cancel();
    descriptor_.release();
  }

  void readPackets(ReadCompletion completion) override {
    // Packets that are already waiting are taken at once: waiting for readiness first would
    // cost a change of the descriptor's registration and a turn through the reactor per batch.
    {
      Packets packets;
      std::vector<int> protocols;
      drain(packets, protocols);
      if (!packets.empty()) {
        EventLoop::post([completion = std::move(completion), packets = std::move(packets),
                         protocols = std::move(protocols)]() mutable {
          completion(std::move(packets), std::move(protocols));
        });
        return;
      }
    }
    descriptor_.async_wait(
        boost::asio::posix::descriptor_base::wait_read,
        [this, completion = std::move(completion)](const boost::system::error_code& error) mutable {
          if (error) return;  // the flow is closing: the read never completes
          Packets packets;
          std::vector<int> protocols;
          drain(packets, protocols);
          if (packets.empty()) {
            readPackets(std::move(completion));  // woken without a packet: wait again
            return;
          }
          completion(std::move(packets), std::move(protocols));
        });
  }

  bool writePackets(const Packets& packets, const std::vector<int>&) override {
    bool ok = true;
    for (const auto& packet : packets) {
      iovec parts[2] = {
          {const_cast<std::uint8_t*>(plainVirtioNetHeader), VirtioNetHeader::size},
          {const_cast<std::uint8_t*>(packet.data()), packet.size()},
      };
      ssize_t n;
      do {
        n = ::writev(descriptor_.native_handle(), parts, 2);
      } while (n < 0 && errno == EINTR);
      if (n != static_cast<ssize_t>(VirtioNetHeader::size + packet.size())) ok = false;
      hop_trace::mark(hop_trace::Hop::tunWritten, hop_trace::tag(packet));
    }
    return ok;
  }

 private:
  // Takes every packet that is ready, up to one batch: first those left over from the last
  // large segment, then fresh reads.
  void drain(Packets& packets, std::vector<int>& protocols) {
    while (packets.size() < TunTunnelSystem::maximumBatch) {
      if (leftover_.empty()) {
        ssize_t n = ::read(descriptor_.native_handle(), buffer_, sizeof buffer_);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        Packets read;
        splitOffloaded(std::span(buffer_, static_cast<std::size_t>(n)), read);
        for (auto& packet : read) {
          hop_trace::mark(hop_trace::Hop::tunRead, hop_trace::tag(packet));
          leftover_.push_back(std::move(packet));
        }
        continue;
      }
      packets.push_back(std::move(leftover_.front()));
      leftover_.pop_front();
      protocols.push_back(familyOf(packets.back()));
    }
  }

  boost::asio::posix::stream_descriptor descriptor_;
  std::deque<std::vector<std::uint8_t>> leftover_;
  // One read: the header and a packet of up to 64 KiB.
  std::uint8_t buffer_[VirtioNetHeader::size + 65536];
};

}  // namespace

struct TunTunnelSystem::Impl {
  Impl(std::function<void(std::optional<Error>)> onCancel, std::string_view nameTemplate)
      : onCancel(std::move(onCancel)), device(nameTemplate), flow(device.descriptor()) {}
  std::function<void(std::optional<Error>)> onCancel;
  TunDevice device;
  TunPacketFlow flow;
};

TunTunnelSystem::TunTunnelSystem(std::function<void(std::optional<Error>)> onCancel,
                                 std::string_view nameTemplate)
    : impl_(std::make_unique<Impl>(std::move(onCancel), nameTemplate)) {}

TunTunnelSystem::~TunTunnelSystem() = default;

void TunTunnelSystem::setTunnelNetworkSettings(const PacketTunnelNetworkSettings& settings,
                                               SettingsCompletion completion) {
  std::optional<Error> outcome;
  try {
    impl_->device.apply(settings);
  } catch (const Error& error) {
    outcome = error;
  }
  EventLoop::post([completion = std::move(completion), outcome = std::move(outcome)] {
    completion(outcome);
  });
}

PacketFlow& TunTunnelSystem::packetFlow() { return impl_->flow; }

void TunTunnelSystem::cancelTunnelWithError(std::optional<Error> error) {
  if (impl_->onCancel) impl_->onCancel(std::move(error));
}

TunDevice& TunTunnelSystem::device() { return impl_->device; }

}  // namespace tamrel
