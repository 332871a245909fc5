#pragma once
// Relays that carry a tunnel's packets and do no work on them, for the tunnel benchmarks' floors:
// what any tunnel of the local automation tunnel's shape can reach on this machine, measured in
// the same run as the tunnel itself. A relay reads packets from a TUN device set up as the
// tunnel sets up its own, hands them to a peer process over loopback TCP as
// [2-byte length][packet] messages, and the peer sends each back with its IPv4 addresses
// swapped, which returns it to where it came from; nothing is sealed, framed or checked.
//
//   NullRelay relay("10.9.2.2", "10.9.2.1", relayToPeer, reflectFromPeer);
//   // traffic from 10.9.2.2 to 10.9.2.1 comes back to 10.9.2.2
//
// The relays run in child processes that die with this one. Needs CAP_NET_ADMIN, inside a
// network namespace of the process's own.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/tunnel/offloaded_packets.hpp"
#include "platform/tunnel/tun_device.hpp"

namespace tamrel::bench {

inline constexpr std::size_t relayReadSize = VirtioNetHeader::size + 65536;

// A TUN device set up as the tunnel sets up its own: `local`/30, a host route to `remote`
// through the device, MTU 1280.
inline std::unique_ptr<TunDevice> makeRelayDevice(const char* local, const char* remote) {
  auto device = std::make_unique<TunDevice>("floor%d");
  PacketTunnelNetworkSettings settings;
  settings.tunnelRemoteAddress = remote;
  IPv4Settings ipv4;
  ipv4.addresses = {local};
  ipv4.subnetMasks = {"255.255.255.252"};
  ipv4.includedRoutes = {IPv4Route{remote, "255.255.255.255"}};
  settings.ipv4Settings = std::move(ipv4);
  settings.mtu = 1280;
  device->apply(settings);
  return device;
}

// Swaps the source and destination addresses of the IPv4 packet at `packet`, which sends it
// back to where it came from; checksums stay valid (the sum does not change).
inline void reflectPacket(std::uint8_t* packet, std::size_t size) {
  if (size < 20 || (packet[0] >> 4) != 4) return;
  std::uint8_t source[4];
  std::memcpy(source, packet + 12, 4);
  std::memmove(packet + 12, packet + 16, 4);
  std::memcpy(packet + 16, source, 4);
}

inline bool readExactly(int fd, void* into, std::size_t size) {
  auto* at = static_cast<std::uint8_t*>(into);
  while (size > 0) {
    const ssize_t n = ::read(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

inline bool writeExactly(int fd, const void* from, std::size_t size) {
  const auto* at = static_cast<const std::uint8_t*>(from);
  while (size > 0) {
    const ssize_t n = ::write(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

inline void waitReadable(int fd) {
  pollfd wanted{fd, POLLIN, 0};
  while (::poll(&wanted, 1, -1) < 0 && errno == EINTR) {
  }
}

// Starts `body` in a child process that dies with this one.
inline pid_t startRelayChild(void (*body)(int, int), int first, int second) {
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    body(first, second);
    ::_exit(0);
  }
  return child;
}

// The one-process relay: every packet read from the (non-blocking) device goes straight back.
inline void reflectInPlace(int device, int) {
  std::vector<std::uint8_t> buffer(relayReadSize);
  for (;;) {
    waitReadable(device);
    for (;;) {
      const ssize_t n = ::read(device, buffer.data(), buffer.size());
      if (n <= 0) break;
      if (static_cast<std::size_t>(n) > VirtioNetHeader::size)
        reflectPacket(buffer.data() + VirtioNetHeader::size,
                      static_cast<std::size_t>(n) - VirtioNetHeader::size);
      if (::write(device, buffer.data(), static_cast<std::size_t>(n)) < 0 && errno != EAGAIN)
        return;
    }
  }
}

// Echo relay A: each read of the device goes to the peer as one message, as read (a 64-byte
// echo's packets are never large segments), and each message back is written as it comes.
inline void relayToPeer(int device, int peer) {
  std::vector<std::uint8_t> buffer(2 + relayReadSize);
  pollfd wanted[2] = {{device, POLLIN, 0}, {peer, POLLIN, 0}};
  for (;;) {
    if (::poll(wanted, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (wanted[0].revents & POLLIN) {
      for (;;) {
        const ssize_t n = ::read(device, buffer.data() + 2, relayReadSize);
        if (n <= 0) break;
        const auto length = static_cast<std::uint16_t>(n);
        std::memcpy(buffer.data(), &length, 2);
        if (!writeExactly(peer, buffer.data(), 2 + static_cast<std::size_t>(n))) return;
      }
    }
    if (wanted[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      std::uint16_t length = 0;
      if (!readExactly(peer, &length, 2) || !readExactly(peer, buffer.data(), length)) return;
      (void)::write(device, buffer.data(), length);
    }
  }
}

// Echo relay B: reflects every message that arrives on the connection, one at a time.
inline void reflectFromPeer(int listener, int) {
  const int peer = ::accept(listener, nullptr, nullptr);
  const int one = 1;
  ::setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::vector<std::uint8_t> buffer(2 + relayReadSize);
  for (;;) {
    std::uint16_t length = 0;
    if (!readExactly(peer, &length, 2) || !readExactly(peer, buffer.data() + 2, length)) return;
    if (length > VirtioNetHeader::size)
      reflectPacket(buffer.data() + 2 + VirtioNetHeader::size, length - VirtioNetHeader::size);
    std::memcpy(buffer.data(), &length, 2);
    if (!writeExactly(peer, buffer.data(), 2 + std::size_t{length})) return;
  }
}

// Complete [2-byte length][packet] messages at the front of `in`, each handed to `take(packet)`;
// the bytes of a message not complete yet stay in `in`.
template <class Take>
void takeMessages(std::vector<std::uint8_t>& in, Take take) {
  std::size_t at = 0;
  while (in.size() - at >= 2) {
    std::uint16_t length = 0;
    std::memcpy(&length, in.data() + at, 2);
    if (in.size() - at - 2 < length) break;
    take(std::span<std::uint8_t>(in.data() + at + 2, length));
    at += 2 + std::size_t{length};
  }
  in.erase(in.begin(), in.begin() + static_cast<long>(at));
}

// Bulk relay A, under the tunnel's own flow-control rules and message sizes: the device's reads
// are cut into packets of at most the MTU (one message each, as lab packets are); messages wait
// in a queue of 256 (a full queue drops the newest); reading from the device pauses when 64 wait
// and resumes when the queue has drained to 16; one send is in flight at a time, and a send
// completes when its message joins the output gathered for the socket (up to 64 KiB, as the
// tunnel's WebSocket gathers its frames); messages from the peer are read ahead 64 KiB at a time
// and their packets written to the device joined into large segments where they continue each
// other, as the tunnel writes them.
inline void flowControlledRelay(int device, int peer) {
  constexpr std::size_t slots = 256, pauseAt = 64, resumeAt = 16, batch = 64;
  constexpr std::size_t gatherLimit = 64 * 1024, readAhead = 64 * 1024;
  ::fcntl(peer, F_SETFL, ::fcntl(peer, F_GETFL) | O_NONBLOCK);
  std::deque<std::vector<std::uint8_t>> waiting;
  bool paused = false;
  std::vector<std::uint8_t> read(relayReadSize), out, in;
  std::size_t written = 0;  // of `out`
  std::vector<std::vector<std::uint8_t>> packets, back;
  for (;;) {
    pollfd wanted[2] = {
        {device, static_cast<short>(paused ? 0 : POLLIN), 0},
        {peer, static_cast<short>(POLLIN | (out.size() > written ? POLLOUT : 0)), 0}};
    if (::poll(wanted, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Packets from the device while the queue accepts them.
    for (std::size_t reads = 0; reads < batch && !paused; ++reads) {
      const ssize_t n = ::read(device, read.data(), read.size());
      if (n <= 0) break;
      packets.clear();
      splitOffloaded(std::span(read.data(), static_cast<std::size_t>(n)), packets);
      for (auto& packet : packets) {
        if (waiting.size() >= slots) continue;
        waiting.push_back(std::move(packet));
        if (waiting.size() >= pauseAt) paused = true;
      }
    }
    // The send pump.
    while (!waiting.empty() && out.size() - written < gatherLimit) {
      const std::vector<std::uint8_t>& packet = waiting.front();
      const auto length = static_cast<std::uint16_t>(packet.size());
      out.insert(out.end(), reinterpret_cast<const std::uint8_t*>(&length),
                 reinterpret_cast<const std::uint8_t*>(&length) + 2);
      out.insert(out.end(), packet.begin(), packet.end());
      waiting.pop_front();
      if (paused && waiting.size() <= resumeAt) paused = false;
    }
    if (out.size() > written) {
      const ssize_t n = ::write(peer, out.data() + written, out.size() - written);
      if (n < 0 && errno != EAGAIN && errno != EINTR) return;
      if (n > 0) written += static_cast<std::size_t>(n);
      if (written == out.size()) out.clear(), written = 0;
    }
    // Messages from the peer.
    const std::size_t had = in.size();
    in.resize(had + readAhead);
    const ssize_t n = ::read(peer, in.data() + had, readAhead);
    in.resize(had + static_cast<std::size_t>(n > 0 ? n : 0));
    if (n == 0) return;
    if (n < 0 && errno != EAGAIN && errno != EINTR) return;
    takeMessages(in, [&back](std::span<std::uint8_t> packet) {
      back.emplace_back(packet.begin(), packet.end());
    });
    if (back.empty()) continue;
    for (const CoalescedWrite& write : coalesceSegments(back)) {
      std::vector<iovec> parts;
      parts.push_back({const_cast<std::uint8_t*>(write.header), VirtioNetHeader::size});
      parts.push_back({const_cast<std::uint8_t*>(write.head.data()), write.head.size()});
      for (const auto& payload : write.payloads)
        parts.push_back({const_cast<std::uint8_t*>(payload.data()), payload.size()});
      (void)::writev(device, parts.data(), static_cast<int>(parts.size()));
    }
    back.clear();
  }
}

// Bulk relay B: reads many messages at a time, reflects their packets and sends them all back
// together.
inline void reflectManyFromPeer(int listener, int) {
  const int peer = ::accept(listener, nullptr, nullptr);
  const int one = 1;
  ::setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  constexpr std::size_t readAhead = 64 * 1024;
  std::vector<std::uint8_t> in, out;
  for (;;) {
    const std::size_t had = in.size();
    in.resize(had + readAhead);
    const ssize_t n = ::read(peer, in.data() + had, readAhead);
    if (n < 0 && errno == EINTR) {
      in.resize(had);
      continue;
    }
    if (n <= 0) return;
    in.resize(had + static_cast<std::size_t>(n));
    out.clear();
    takeMessages(in, [&out](std::span<std::uint8_t> packet) {
      reflectPacket(packet.data(), packet.size());
      const auto length = static_cast<std::uint16_t>(packet.size());
      out.insert(out.end(), reinterpret_cast<const std::uint8_t*>(&length),
                 reinterpret_cast<const std::uint8_t*>(&length) + 2);
      out.insert(out.end(), packet.begin(), packet.end());
    });
    if (!writeExactly(peer, out.data(), out.size())) return;
  }
}

// A TUN device (`local`/30, routed to `remote`) and two relay processes joined by loopback TCP
// with TCP_NODELAY: `relay` reads the device and talks to the peer, `reflector` accepts the
// connection and sends the packets back.
class NullRelay {
 public:
  NullRelay(const char* local, const char* remote, void (*relay)(int, int),
            void (*reflector)(int, int))
      : device_(makeRelayDevice(local, remote)) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ::close(listener);
      throw std::runtime_error("the relays' loopback listener failed");
    }
    children_.push_back(startRelayChild(reflector, listener, -1));
    ::close(listener);

    const int connection = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(connection, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(connection);
      throw std::runtime_error("the relays could not connect");
    }
    children_.push_back(startRelayChild(relay, device_->descriptor(), connection));
    ::close(connection);
  }
  // A relay in one process: `relay` alone on the device.
  NullRelay(const char* local, const char* remote, void (*relay)(int, int))
      : device_(makeRelayDevice(local, remote)) {
    children_.push_back(startRelayChild(relay, device_->descriptor(), -1));
  }
  ~NullRelay() {
    for (const pid_t child : children_) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
  }
  NullRelay(const NullRelay&) = delete;
  NullRelay& operator=(const NullRelay&) = delete;

 private:
  std::unique_ptr<TunDevice> device_;
  std::vector<pid_t> children_;
};

}  // namespace tamrel::bench
