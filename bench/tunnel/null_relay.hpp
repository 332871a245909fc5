#pragma once
// Relays that carry a tunnel's packets and do no work on them, for the tunnel benchmarks' floors:
// what any tunnel of the local automation tunnel's shape can reach on this machine, measured in
// the same run as the tunnel itself. A relay reads packets from a TUN device set up as the
// tunnel sets up its own, hands them to a peer process over loopback TCP as
// [2-byte length][packet] messages, and the peer sends each back with its IPv4 addresses
// swapped, which returns it to where it came from; nothing is sealed, framed or checked. Other
// pairs speak TLS between them, or the whole lab link (lab packet cipher, WebSocket frames, TLS)
// and nothing else: what any tunnel that speaks the link's protocol must do.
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

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/ssl.h>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/context.hpp>

#include "extensions/tunnel/lab_packet_cipher.hpp"
#include "platform/tunnel/offloaded_packets.hpp"
#include "testing/lab_server/lab_server_cipher.hpp"
#include "testing/tls_server/test_certificate_authority.hpp"
#include "platform/tunnel/tun_device.hpp"
#include "platform/websocket/websocket_mask.hpp"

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

// The echo relays again with the lab link's transport between them: TLS on the loopback
// connection (the library's defaults, as the link negotiates them), each message one record.
// In one pair nothing else is done; the other speaks the whole lab link (see labRelayToPeer).
// A reflector serves a certificate of a CA made for it (relay A does not check it).
inline const ServerCertificate& tlsRelayCredentials() {
  static const ServerCertificate issued = TestCertificateAuthority().issue({"lab-floor.test"});
  return issued;
}

struct SSLDeleter {
  void operator()(SSL* ssl) const noexcept { SSL_free(ssl); }
  void operator()(SSL_CTX* ctx) const noexcept { SSL_CTX_free(ctx); }
};
using SSLPtr = std::unique_ptr<SSL, SSLDeleter>;

// A TLS session over the connected socket `fd`, handshake done; null when it failed. The session
// keeps its own reference to `ctx`.
inline SSLPtr relaySession(SSL_CTX* ctx, int fd, bool server) {
  SSLPtr ssl(SSL_new(ctx));
  if (!ssl || SSL_set_fd(ssl.get(), fd) != 1) return nullptr;
  if ((server ? SSL_accept(ssl.get()) : SSL_connect(ssl.get())) != 1) return nullptr;
  return ssl;
}

// Relay A's session on its connection to the reflector.
inline SSLPtr relayClientSession(int peer) {
  std::unique_ptr<SSL_CTX, SSLDeleter> ctx(SSL_CTX_new(TLS_client_method()));
  return ctx ? relaySession(ctx.get(), peer, false) : nullptr;
}

// The reflector's session on the connection it accepts from `listener`, with the certificate and
// key of tlsRelayCredentials(). No session tickets follow the handshake: relay A reads the socket
// only when a message is due, and would wait in the read for one behind them.
inline SSLPtr relayServerSession(int listener) {
  const int peer = ::accept(listener, nullptr, nullptr);
  const int one = 1;
  ::setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  try {
    boost::asio::ssl::context tls(boost::asio::ssl::context::tls_server);
    const ServerCertificate& credentials = tlsRelayCredentials();
    tls.use_certificate_chain(boost::asio::buffer(credentials.certificatePEM));
    tls.use_private_key(boost::asio::buffer(credentials.privateKeyPEM),
                        boost::asio::ssl::context::pem);
    SSL_CTX_set_num_tickets(tls.native_handle(), 0);
    return relaySession(tls.native_handle(), peer, true);
  } catch (const boost::system::system_error&) {
    return nullptr;
  }
}

inline bool sslReadExactly(SSL* ssl, void* into, std::size_t size) {
  auto* at = static_cast<std::uint8_t*>(into);
  while (size > 0) {
    const int n = SSL_read(ssl, at, static_cast<int>(size));
    if (n <= 0) return false;
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Relay A's loop over TLS: `fromDevice(read)` for each read of the device, given with two bytes
// of room in front; `fromPeer()` when a message from the reflector can be read. Either ends the
// relay by returning false.
template <class FromDevice, class FromPeer>
void tlsRelayLoop(int device, int peer, SSL* ssl, FromDevice fromDevice, FromPeer fromPeer) {
  std::vector<std::uint8_t> buffer(2 + relayReadSize);
  pollfd wanted[2] = {{device, POLLIN, 0}, {peer, POLLIN, 0}};
  for (;;) {
    // Records already read and decrypted do not make the socket readable.
    const bool pending = SSL_pending(ssl) > 0;
    if (!pending && ::poll(wanted, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (!pending && (wanted[0].revents & POLLIN)) {
      for (;;) {
        const ssize_t n = ::read(device, buffer.data() + 2, relayReadSize);
        if (n <= 0) break;
        if (!fromDevice(std::span(buffer.data(), 2 + static_cast<std::size_t>(n)))) return;
      }
    }
    if ((pending || (wanted[1].revents & (POLLIN | POLLHUP | POLLERR))) && !fromPeer()) return;
  }
}

// TLS echo relay A: relayToPeer with its messages as TLS records.
inline void tlsRelayToPeer(int device, int peer) {
  const SSLPtr ssl = relayClientSession(peer);
  if (!ssl) return;
  std::vector<std::uint8_t> back(relayReadSize);
  tlsRelayLoop(
      device, peer, ssl.get(),
      [&](std::span<std::uint8_t> read) {
        const auto length = static_cast<std::uint16_t>(read.size() - 2);
        std::memcpy(read.data(), &length, 2);
        return SSL_write(ssl.get(), read.data(), static_cast<int>(read.size())) > 0;
      },
      [&] {
        std::uint16_t length = 0;
        if (!sslReadExactly(ssl.get(), &length, 2) || !sslReadExactly(ssl.get(), back.data(), length))
          return false;
        (void)::write(device, back.data(), length);
        return true;
      });
}

// TLS echo relay B: reflectFromPeer with its messages as TLS records.
inline void tlsReflectFromPeer(int listener, int) {
  const SSLPtr ssl = relayServerSession(listener);
  if (!ssl) return;
  std::vector<std::uint8_t> buffer(2 + relayReadSize);
  for (;;) {
    std::uint16_t length = 0;
    if (!sslReadExactly(ssl.get(), &length, 2) ||
        !sslReadExactly(ssl.get(), buffer.data() + 2, length))
      return;
    if (length > VirtioNetHeader::size)
      reflectPacket(buffer.data() + 2 + VirtioNetHeader::size, length - VirtioNetHeader::size);
    std::memcpy(buffer.data(), &length, 2);
    if (SSL_write(ssl.get(), buffer.data(), static_cast<int>(2 + length)) <= 0) return;
  }
}

// The TLS relays speaking the whole lab link: each packet the device hands over (large segments
// cut and checksums finished, as the tunnel does) is sealed with the lab packet cipher as a "P"
// message and sent as one masked binary WebSocket frame in one TLS record; the reflector
// unmasks, opens, reflects, seals and frames it back unmasked, and relay A opens it and writes it
// to the device. The work the link's protocol asks of any tunnel and its server, and nothing
// else (no flow control, no packet rules, no event loop).
inline const std::vector<std::uint8_t>& labRelaySecret() {
  static const std::vector<std::uint8_t> secret(32, 0x5A);
  return secret;
}
inline constexpr std::string_view labRelayID = "0123456789abcdef0123456789abcdef";

// A binary frame's header for a payload of `size` bytes (at most 65,535), masked when `mask`.
inline std::size_t frameHeader(std::uint8_t* header, std::size_t size, bool mask) {
  header[0] = 0x82;
  const std::uint8_t maskBit = mask ? 0x80 : 0;
  if (size < 126) {
    header[1] = static_cast<std::uint8_t>(maskBit | size);
    return 2;
  }
  header[1] = static_cast<std::uint8_t>(maskBit | 126);
  header[2] = static_cast<std::uint8_t>(size >> 8);
  header[3] = static_cast<std::uint8_t>(size);
  return 4;
}

// Reads one frame's payload into `payload` (unmasked); false when the session ended.
inline bool readFrame(SSL* ssl, std::vector<std::uint8_t>& payload) {
  std::uint8_t header[4];
  if (!sslReadExactly(ssl, header, 2)) return false;
  std::size_t size = header[1] & 0x7F;
  if (size == 126) {
    if (!sslReadExactly(ssl, header + 2, 2)) return false;
    size = std::size_t{header[2]} << 8 | header[3];
  }
  std::uint8_t key[4] = {};
  const bool masked = header[1] & 0x80;
  if (masked && !sslReadExactly(ssl, key, 4)) return false;
  payload.resize(size);
  if (!sslReadExactly(ssl, payload.data(), size)) return false;
  if (masked)
    applyWebSocketMask(payload, key);
  return true;
}

// Appends to `out` the tunnel's frame of `packet`: a "P" message sealed with `cipher`, in a
// binary frame masked with the next key from `maskKey`. `message` is scratch space.
inline void appendPhoneFrame(LabPacketCipher& cipher, std::span<const std::uint8_t> packet,
                             std::uint32_t& maskKey, std::vector<std::uint8_t>& message,
                             std::vector<std::uint8_t>& out) {
  message.clear();
  message.push_back('P');
  message.insert(message.end(), packet.begin(), packet.end());
  cipher.sealInPlace(message);
  std::uint8_t header[8];
  const std::size_t headerSize = frameHeader(header, message.size(), true);
  maskKey = maskKey * 1664525 + 1013904223;
  std::memcpy(header + headerSize, &maskKey, 4);
  out.insert(out.end(), header, header + headerSize + 4);
  const std::size_t at = out.size();
  out.insert(out.end(), message.begin(), message.end());
  applyWebSocketMask(std::span(out).subspan(at), header + headerSize);
}

// The server's part for one frame's payload (unmasked): opens it, reflects its packet and appends
// the answer's unmasked frame to `out`; false when it does not open.
inline bool appendReflectedFrame(LabServerCipher& cipher, std::span<std::uint8_t> payload,
                                 std::vector<std::uint8_t>& out) {
  std::span<std::uint8_t> opened;
  try {
    opened = cipher.openInPlace(payload);
  } catch (const std::exception&) {
    return false;
  }
  if (opened.size() > 1) reflectPacket(opened.data() + 1, opened.size() - 1);
  // The plaintext goes where it will be sealed: behind the counter, with room for the tag.
  const std::size_t size = LabServerCipher::overhead + opened.size();
  std::uint8_t header[4];
  const std::size_t headerSize = frameHeader(header, size, false);
  out.insert(out.end(), header, header + headerSize);
  const std::size_t at = out.size();
  out.resize(at + size);
  std::memcpy(out.data() + at + LabServerCipher::counterSize, opened.data(), opened.size());
  cipher.sealInPlace(std::span(out).subspan(at, size));
  return true;
}

// Lab-link relay A, the tunnel's part.
inline void labRelayToPeer(int device, int peer) {
  const SSLPtr ssl = relayClientSession(peer);
  if (!ssl) return;
  LabPacketCipher cipher(labRelaySecret(), labRelayID);
  std::vector<std::uint8_t> message, frame, payload;
  std::vector<std::vector<std::uint8_t>> packets;
  std::uint32_t maskKey = 0x9E3779B9;
  tlsRelayLoop(
      device, peer, ssl.get(),
      [&](std::span<std::uint8_t> read) {
        packets.clear();
        splitOffloaded(read.subspan(2), packets);
        for (const auto& packet : packets) {
          frame.clear();
          appendPhoneFrame(cipher, packet, maskKey, message, frame);
          if (SSL_write(ssl.get(), frame.data(), static_cast<int>(frame.size())) <= 0) return false;
        }
        return true;
      },
      [&] {
        if (!readFrame(ssl.get(), payload)) return false;
        try {
          cipher.openInPlace(payload);
        } catch (const std::exception&) {
          return false;
        }
        // Behind a virtio-net header that asks for nothing: the packet is finished.
        std::uint8_t header[VirtioNetHeader::size] = {};
        iovec parts[2] = {{header, sizeof header}, {payload.data() + 1, payload.size() - 1}};
        (void)::writev(device, parts, 2);
        return true;
      });
}

// Lab-link relay B: the lab server's part, as the lab double does it.
inline void labReflectFromPeer(int listener, int) {
  const SSLPtr ssl = relayServerSession(listener);
  if (!ssl) return;
  LabServerCipher cipher(labRelaySecret(), labRelayID);
  std::vector<std::uint8_t> payload, frame;
  for (;;) {
    if (!readFrame(ssl.get(), payload)) return;
    frame.clear();
    if (!appendReflectedFrame(cipher, payload, frame)) return;
    if (SSL_write(ssl.get(), frame.data(), static_cast<int>(frame.size())) <= 0) return;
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

// Writes `packets` to the device joined into large segments where they continue each other, as
// the tunnel writes them.
inline void writeJoined(int device, const std::vector<std::vector<std::uint8_t>>& packets) {
  for (const CoalescedWrite& write : coalesceSegments(packets)) {
    std::vector<iovec> parts;
    parts.push_back({const_cast<std::uint8_t*>(write.header), VirtioNetHeader::size});
    parts.push_back({const_cast<std::uint8_t*>(write.head.data()), write.head.size()});
    for (const auto& payload : write.payloads)
      parts.push_back({const_cast<std::uint8_t*>(payload.data()), payload.size()});
    (void)::writev(device, parts.data(), static_cast<int>(parts.size()));
  }
}

// The tunnel's flow-control rules for packets on their way to the peer: they wait in a queue of
// 256 (a full queue drops the newest); reading from the device pauses when 64 wait and resumes
// when the queue has drained to 16.
struct SendQueue {
  static constexpr std::size_t slots = 256, pauseAt = 64, resumeAt = 16, batch = 64;
  std::deque<std::vector<std::uint8_t>> waiting;
  bool paused = false;

  // Up to `batch` reads of the device while not paused, each cut into packets of at most the MTU.
  void readDevice(int device, std::vector<std::uint8_t>& buffer) {
    for (std::size_t reads = 0; reads < batch && !paused; ++reads) {
      const ssize_t n = ::read(device, buffer.data(), buffer.size());
      if (n <= 0) break;
      packets_.clear();
      splitOffloaded(std::span(buffer.data(), static_cast<std::size_t>(n)), packets_);
      for (auto& packet : packets_) {
        if (waiting.size() >= slots) continue;
        waiting.push_back(std::move(packet));
        if (waiting.size() >= pauseAt) paused = true;
      }
    }
  }
  // The front packet has been sent.
  void pop() {
    waiting.pop_front();
    if (paused && waiting.size() <= resumeAt) paused = false;
  }

 private:
  std::vector<std::vector<std::uint8_t>> packets_;
};

// Bulk relay A, under the tunnel's own flow-control rules and message sizes: the device's reads
// are cut into packets of at most the MTU (one message each, as lab packets are); messages wait
// in a queue of 256 (a full queue drops the newest); reading from the device pauses when 64 wait
// and resumes when the queue has drained to 16; one send is in flight at a time, and a send
// completes when its message joins the output gathered for the socket (up to 64 KiB, as the
// tunnel's WebSocket gathers its frames); messages from the peer are read ahead 64 KiB at a time
// and their packets written to the device joined into large segments where they continue each
// other, as the tunnel writes them.
inline void flowControlledRelay(int device, int peer) {
  constexpr std::size_t gatherLimit = 64 * 1024, readAhead = 64 * 1024;
  ::fcntl(peer, F_SETFL, ::fcntl(peer, F_GETFL) | O_NONBLOCK);
  SendQueue queue;
  std::vector<std::uint8_t> read(relayReadSize), out, in;
  std::size_t written = 0;  // of `out`
  std::vector<std::vector<std::uint8_t>> back;
  for (;;) {
    pollfd wanted[2] = {
        {device, static_cast<short>(queue.paused ? 0 : POLLIN), 0},
        {peer, static_cast<short>(POLLIN | (out.size() > written ? POLLOUT : 0)), 0}};
    // Messages that can join the output go without a wait: nothing else may come to wake it.
    const bool sendable = !queue.waiting.empty() && out.size() - written < gatherLimit;
    if (::poll(wanted, 2, sendable ? 0 : -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Packets from the device while the queue accepts them.
    queue.readDevice(device, read);
    // The send pump.
    while (!queue.waiting.empty() && out.size() - written < gatherLimit) {
      const std::vector<std::uint8_t>& packet = queue.waiting.front();
      const auto length = static_cast<std::uint16_t>(packet.size());
      out.insert(out.end(), reinterpret_cast<const std::uint8_t*>(&length),
                 reinterpret_cast<const std::uint8_t*>(&length) + 2);
      out.insert(out.end(), packet.begin(), packet.end());
      queue.pop();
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
    writeJoined(device, back);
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

// Complete WebSocket frames at the front of `in` (masked or not, as readFrame reads them), each
// handed to `take(payload)` unmasked where it lies; the bytes of a frame not complete yet stay.
template <class Take>
void takeFrames(std::vector<std::uint8_t>& in, Take take) {
  std::size_t at = 0;
  for (;;) {
    const std::size_t have = in.size() - at;
    if (have < 2) break;
    const std::uint8_t* p = in.data() + at;
    std::size_t size = p[1] & 0x7F, header = 2;
    if (size == 126) {
      if (have < 4) break;
      size = std::size_t{p[2]} << 8 | p[3];
      header = 4;
    }
    const bool masked = p[1] & 0x80;
    const std::size_t keySize = masked ? 4 : 0;
    if (have < header + keySize + size) break;
    std::span<std::uint8_t> payload(in.data() + at + header + keySize, size);
    if (masked)
      applyWebSocketMask(payload, p + header);
    take(payload);
    at += header + keySize + size;
  }
  in.erase(in.begin(), in.begin() + static_cast<long>(at));
}

// Bulk relay A speaking the whole lab link: flowControlledRelay's queue, pause and resume, one
// send in flight and gathering, with each packet sealed as a "P" message in a masked frame and
// everything written and read through TLS (the socket non-blocking under it).
inline void labFlowControlledRelay(int device, int peer) {
  constexpr std::size_t gatherLimit = 64 * 1024, readAhead = 64 * 1024;
  const SSLPtr ssl = relayClientSession(peer);
  if (!ssl) return;
  ::fcntl(peer, F_SETFL, ::fcntl(peer, F_GETFL) | O_NONBLOCK);
  SSL_set_mode(ssl.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  LabPacketCipher cipher(labRelaySecret(), labRelayID);
  SendQueue queue;
  bool wantsWrite = false;
  std::vector<std::uint8_t> read(relayReadSize), out, in, message;
  std::size_t written = 0;  // of `out`
  std::vector<std::vector<std::uint8_t>> back;
  std::uint32_t maskKey = 0x9E3779B9;
  for (;;) {
    const bool pending = SSL_pending(ssl.get()) > 0;
    pollfd wanted[2] = {
        {device, static_cast<short>(queue.paused ? 0 : POLLIN), 0},
        {peer, static_cast<short>(POLLIN | (out.size() > written || wantsWrite ? POLLOUT : 0)), 0}};
    // Messages that can join the output go without a wait: nothing else may come to wake it.
    const bool sendable = !queue.waiting.empty() && out.size() - written < gatherLimit;
    if (!pending && ::poll(wanted, 2, sendable ? 0 : -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    queue.readDevice(device, read);
    // The send pump: each message sealed and framed as it joins the gathered output.
    while (!queue.waiting.empty() && out.size() - written < gatherLimit) {
      appendPhoneFrame(cipher, queue.waiting.front(), maskKey, message, out);
      queue.pop();
    }
    wantsWrite = false;
    while (out.size() > written) {
      const int n = SSL_write(ssl.get(), out.data() + written,
                              static_cast<int>(std::min<std::size_t>(out.size() - written, 1 << 20)));
      if (n > 0) {
        written += static_cast<std::size_t>(n);
        continue;
      }
      const int error = SSL_get_error(ssl.get(), n);
      if (error != SSL_ERROR_WANT_WRITE && error != SSL_ERROR_WANT_READ) return;
      wantsWrite = error == SSL_ERROR_WANT_WRITE;
      break;
    }
    if (written == out.size()) out.clear(), written = 0;
    // Frames from the peer.
    for (;;) {
      const std::size_t had = in.size();
      in.resize(had + readAhead);
      const int n = SSL_read(ssl.get(), in.data() + had, static_cast<int>(readAhead));
      in.resize(had + static_cast<std::size_t>(n > 0 ? n : 0));
      if (n > 0) continue;
      const int error = SSL_get_error(ssl.get(), n);
      if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return;
      break;
    }
    bool failed = false;
    takeFrames(in, [&](std::span<std::uint8_t> payload) {
      std::vector<std::uint8_t> plaintext(payload.begin(), payload.end());
      try {
        cipher.openInPlace(plaintext);
      } catch (const std::exception&) {
        failed = true;
        return;
      }
      plaintext.erase(plaintext.begin());
      back.push_back(std::move(plaintext));
    });
    if (failed) return;
    if (back.empty()) continue;
    writeJoined(device, back);
    back.clear();
  }
}

// Bulk relay B speaking the whole lab link: reads many frames at a time, opens, reflects and
// seals their packets and sends them all back together, unmasked, as the lab double does.
inline void labReflectManyFromPeer(int listener, int) {
  const SSLPtr ssl = relayServerSession(listener);
  if (!ssl) return;
  LabServerCipher cipher(labRelaySecret(), labRelayID);
  constexpr std::size_t readAhead = 64 * 1024;
  std::vector<std::uint8_t> in, out;
  for (;;) {
    const std::size_t had = in.size();
    in.resize(had + readAhead);
    const int n = SSL_read(ssl.get(), in.data() + had, static_cast<int>(readAhead));
    if (n <= 0) return;
    in.resize(had + static_cast<std::size_t>(n));
    out.clear();
    bool failed = false;
    takeFrames(in, [&](std::span<std::uint8_t> payload) {
      failed = failed || !appendReflectedFrame(cipher, payload, out);
    });
    if (failed) return;
    if (!out.empty() && SSL_write(ssl.get(), out.data(), static_cast<int>(out.size())) <= 0) return;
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
