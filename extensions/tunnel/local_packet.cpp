#include "extensions/tunnel/local_packet.hpp"

#include <algorithm>
#include <cstring>

namespace tamrel::LocalPacket {
namespace {

// Byte offsets of the fields read below (big-endian where wider than one byte).
constexpr std::size_t versionAndHeaderLength = 0;
constexpr std::size_t totalLength = 2;
constexpr std::size_t flagsAndFragmentHigh = 6;
constexpr std::size_t fragmentLow = 7;
constexpr std::size_t protocol = 9;
constexpr std::size_t source = 12;
constexpr std::size_t destination = 16;
constexpr std::size_t tcpSourcePort = 20;
constexpr std::size_t tcpDestinationPort = 22;
constexpr std::size_t tcpDataOffset = 32;

constexpr std::size_t minimumPacketSize = 40;  // 20-byte IPv4 header + 20-byte TCP header
constexpr std::uint8_t tcp = 6;

using Packet = std::span<const std::uint8_t>;

bool isVersion4(Packet p) { return (p[versionAndHeaderLength] & 0xF0) == 0x40; }

std::size_t headerLength(Packet p) { return (std::size_t{p[versionAndHeaderLength]} << 2) & 0xFC; }

std::size_t totalLengthField(Packet p) {
  return (std::size_t{p[totalLength]} << 8) | p[totalLength + 1];
}

// More-fragments clear and fragment offset zero; don't-fragment and the reserved bit are ignored.
bool isWhole(Packet p) { return (p[flagsAndFragmentHigh] & 0x3F) == 0 && p[fragmentLow] == 0; }

bool isAddress(Packet p, std::size_t offset, const std::uint8_t (&address)[4]) {
  return std::memcmp(p.data() + offset, address, 4) == 0;
}

// Source and destination exactly `from` and `to`.
bool travels(Packet p, const std::uint8_t (&from)[4], const std::uint8_t (&to)[4]) {
  return isAddress(p, source, from) && isAddress(p, destination, to);
}

bool isLocalPair(Packet p) {
  return travels(p, phoneAddress, remoteAddress) || travels(p, remoteAddress, phoneAddress);
}

}  // namespace

std::optional<std::vector<std::uint8_t>> reflected(Packet packet) {
  if (packet.size() < minimumPacketSize) return std::nullopt;
  if (!isVersion4(packet)) return std::nullopt;
  const std::size_t ipHeader = headerLength(packet);
  if (ipHeader < 20) return std::nullopt;
  if (totalLengthField(packet) != packet.size()) return std::nullopt;
  if (packet.size() < ipHeader + 20) return std::nullopt;
  if (packet[protocol] != tcp) return std::nullopt;
  if (!isWhole(packet)) return std::nullopt;
  if (!isLocalPair(packet)) return std::nullopt;

  std::vector<std::uint8_t> copy(packet.begin(), packet.end());
  std::copy_n(packet.begin() + destination, 4, copy.begin() + source);
  std::copy_n(packet.begin() + source, 4, copy.begin() + destination);
  return copy;
}

std::string_view rejectionReason(Packet packet) {
  if (packet.size() < minimumPacketSize) return reason::invalidIPv4;
  if (!isVersion4(packet)) return reason::invalidIPv4;
  if (packet[protocol] != tcp) return reason::notTCP;
  if (!isWhole(packet)) return reason::fragment;
  if (!isLocalPair(packet)) return reason::outsideLocalPair;
  return reason::invalidLength;
}

bool isAllowed(Packet packet, bool incoming) {
  if (packet.size() < minimumPacketSize || packet.size() > maximumPacketSize) return false;
  if (packet[versionAndHeaderLength] != 0x45) return false;  // IPv4, 20-byte header
  if (packet[protocol] != tcp) return false;
  if (totalLengthField(packet) != packet.size()) return false;
  if (!isWhole(packet)) return false;
  const bool addressed = incoming ? travels(packet, remoteAddress, phoneAddress)
                                  : travels(packet, phoneAddress, remoteAddress);
  if (!addressed) return false;
  // The phone's port is an ephemeral one (49,152 and up): its high byte is at least 0xC0.
  const std::size_t phonePort = incoming ? tcpDestinationPort : tcpSourcePort;
  if (packet[phonePort] < 0xC0) return false;
  // Data offset of at least 5 words, and room in the packet for the whole TCP header.
  if (packet[tcpDataOffset] <= 0x4F) return false;
  const std::size_t tcpHeader = static_cast<std::size_t>(packet[tcpDataOffset] >> 4) * 4;
  return packet.size() >= 20 + tcpHeader;
}

}  // namespace tamrel::LocalPacket
