#include "platform/tunnel/tun_tunnel_system.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <span>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>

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
    case 4:
      return protocolFamilyIPv4;
    case 6:
      return protocolFamilyIPv6;
    default:
      return 0;
  }
}

// Reads and writes the device's packets. The descriptor is shared with the device, which owns
// and closes it; `release` keeps Asio from closing it too. Every read and write carries the
// device's virtio-net header; a large TCP segment read at once becomes several packets, and
// those beyond one batch wait for the next read.
//
// Writes are gathered, so that consecutive segments of a TCP flow reach the kernel as one large
// segment (coalesceSegments) and its stack handles them, and wakes their reader, once. A
// segment in the middle of a stream waits while the following turns bring more packets, and a
// few turns longer; any other packet (PSH, SYN, FIN, RST, not TCP), a full batch or 64 KiB
// sends everything at once. A write the device refuses is reported by the next call of
// writePackets, or by this one when it sent at once.
class TunPacketFlow final : public PacketFlow {
 public:
  explicit TunPacketFlow(int fd) : descriptor_(EventLoop::context(), fd) {}
  ~TunPacketFlow() override {
    flush();
    self_.reset();
    descriptor_.cancel();
    descriptor_.release();
  }

  void readPackets(ReadCompletion completion) override {
    // What is left of a large segment read earlier goes first, on a later turn.
    if (!leftover_.empty()) {
      Packets packets;
      std::vector<int> protocols;
      take(packets, protocols);
      EventLoop::post([completion = std::move(completion), packets = std::move(packets),
                       protocols = std::move(protocols)]() mutable {
        completion(std::move(packets), std::move(protocols));
      });
      return;
    }
    // One read, and its packets go up at once: a lone packet is handled as soon as it arrives,
    // without a further read to find the device empty first. Asio tries the read at once (its
    // completion then comes on a later turn) and otherwise waits for the descriptor to become
    // readable, without changing the descriptor's registration. A read that has completed may
    // still wait its turn when the flow goes away: it then finds the flow gone and ends there.
    descriptor_.async_read_some(
        boost::asio::buffer(buffer_),
        [this, weak = std::weak_ptr<TunPacketFlow*>(self_), completion = std::move(completion)](
            const boost::system::error_code& error, std::size_t n) mutable {
          // The flow is closing or gone: the read never completes.
          if (error || weak.expired()) return;
          Packets read;
          splitOffloaded(std::span(buffer_, n), read);
          for (auto& packet : read) {
            hop_trace::mark(hop_trace::Hop::tunRead, hop_trace::tag(packet));
            leftover_.push_back(std::move(packet));
          }
          if (leftover_.empty()) {
            readPackets(std::move(completion));  // nothing usable in what was read: read again
            return;
          }
          Packets packets;
          std::vector<int> protocols;
          take(packets, protocols);
          completion(std::move(packets), std::move(protocols));
        });
  }

  bool writePackets(const Packets& packets, const std::vector<int>&) override {
    bool now = false;
    for (const auto& packet : packets) {
      pendingBytes_ += packet.size();
      pending_.push_back(packet);
      now = now || !mayWait(packet);
    }
    return written(now);
  }

  bool writePacket(std::vector<std::uint8_t> packet, int) override {
    pendingBytes_ += packet.size();
    const bool now = !mayWait(packet);
    pending_.push_back(std::move(packet));
    return written(now);
  }

 private:
  // Writes what is gathered when `now` or when the batch is full, else makes sure a later turn
  // does; reports the failures since the last call.
  bool written(bool now) {
    if (now || pending_.size() >= TunTunnelSystem::maximumBatch || pendingBytes_ >= gatherLimit) {
      flush();
    } else if (!pending_.empty() && !flushQueued_) {
      flushQueued_ = true;
      pendingSeen_ = 0;
      queue(&TunPacketFlow::flushTurn);
    }
    return std::exchange(failures_, 0) == 0;
  }

  // Most bytes gathered before they are written.
  static constexpr std::size_t gatherLimit = 64 * 1024;
  static constexpr int idleTurnsBeforeWrite = 3;

  // Runs `member` on a later turn, unless the flow is gone by then.
  void queue(void (TunPacketFlow::*member)()) {
    boost::asio::post(EventLoop::context(), [weak = std::weak_ptr<TunPacketFlow*>(self_), member] {
      if (auto self = weak.lock()) ((*self)->*member)();
    });
  }

  // A TCP segment in the middle of a stream (ACK alone, with or without data) may wait for the
  // segments that follow it; anything else (PSH, SYN, FIN, RST, not TCP) goes at once, and
  // takes what waits with it.
  static bool mayWait(const std::vector<std::uint8_t>& packet) {
    return packet.size() >= 40 && packet[0] == 0x45 && packet[9] == 6 && packet[33] == 0x10;
  }

  // The write waits while turns bring more packets, and for a few turns more: the next message
  // of the socket may need a turn or two to be read and opened.
  void flushTurn() {
    if (pending_.size() != pendingSeen_) {
      pendingSeen_ = pending_.size();
      idleTurns_ = 0;
      queue(&TunPacketFlow::flushTurn);
      return;
    }
    if (++idleTurns_ < idleTurnsBeforeWrite) {
      queue(&TunPacketFlow::flushTurn);
      return;
    }
    flushQueued_ = false;
    flush();
  }

  void flush() {
    if (pending_.empty()) return;
    if (pending_.size() == 1) {
      // A lone packet goes as it is, behind the plain header: nothing to join it with.
      if (!writeAlone(pending_.front())) ++failures_;
    } else {
      for (const auto& write : coalesceSegments(pending_)) {
        if (writeOne(write)) continue;
        if (write.segments == 1) {
          ++failures_;
          continue;
        }
        // A large segment the device refused goes again as the segments it was made of.
        for (const auto& packet : split(write)) {
          if (!writeAlone(packet)) ++failures_;
        }
      }
    }
    for (const auto& packet : pending_)
      hop_trace::mark(hop_trace::Hop::tunWritten, hop_trace::tag(packet));
    pending_.clear();
    pendingBytes_ = 0;
  }

  bool writeOne(const CoalescedWrite& write) {
    parts_.clear();
    parts_.push_back({const_cast<std::uint8_t*>(write.header), VirtioNetHeader::size});
    parts_.push_back({const_cast<std::uint8_t*>(write.head.data()), write.head.size()});
    std::size_t total = VirtioNetHeader::size + write.head.size();
    for (const auto& payload : write.payloads) {
      parts_.push_back({const_cast<std::uint8_t*>(payload.data()), payload.size()});
      total += payload.size();
    }
    return writeParts(total);
  }

  bool writeAlone(const std::vector<std::uint8_t>& packet) {
    static const std::uint8_t plainHeader[VirtioNetHeader::size] = {};
    parts_.clear();
    parts_.push_back({const_cast<std::uint8_t*>(plainHeader), VirtioNetHeader::size});
    parts_.push_back({const_cast<std::uint8_t*>(packet.data()), packet.size()});
    return writeParts(VirtioNetHeader::size + packet.size());
  }

  // Writes `parts_`, `total` bytes, to the device as one packet.
  bool writeParts(std::size_t total) {
    ssize_t n;
    do {
      n = ::writev(descriptor_.native_handle(), parts_.data(), static_cast<int>(parts_.size()));
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(total);
  }

  // The packets a large segment was made of, as the device would have handed them over.
  static Packets split(const CoalescedWrite& write) {
    std::vector<std::uint8_t> whole(write.header, write.header + VirtioNetHeader::size);
    whole.insert(whole.end(), write.head.begin(), write.head.end());
    for (const auto& payload : write.payloads)
      whole.insert(whole.end(), payload.begin(), payload.end());
    Packets packets;
    splitOffloaded(whole, packets);
    return packets;
  }

  // Takes the packets left over from the last read, up to one batch.
  void take(Packets& packets, std::vector<int>& protocols) {
    while (packets.size() < TunTunnelSystem::maximumBatch && !leftover_.empty()) {
      packets.push_back(std::move(leftover_.front()));
      leftover_.pop_front();
      protocols.push_back(familyOf(packets.back()));
    }
  }

  boost::asio::posix::stream_descriptor descriptor_;
  std::shared_ptr<TunPacketFlow*> self_ = std::make_shared<TunPacketFlow*>(this);
  std::deque<std::vector<std::uint8_t>> leftover_;
  // The pieces of the write under way, kept from write to write.
  std::vector<iovec> parts_;
  Packets pending_;
  std::size_t pendingBytes_ = 0;
  bool flushQueued_ = false;
  std::size_t pendingSeen_ = 0;
  int idleTurns_ = 0;
  std::size_t failures_ = 0;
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
  EventLoop::post(
      [completion = std::move(completion), outcome = std::move(outcome)] { completion(outcome); });
}

PacketFlow& TunTunnelSystem::packetFlow() {
  return impl_->flow;
}

void TunTunnelSystem::cancelTunnelWithError(std::optional<Error> error) {
  if (impl_->onCancel) impl_->onCancel(std::move(error));
}

TunDevice& TunTunnelSystem::device() {
  return impl_->device;
}

}  // namespace tamrel
