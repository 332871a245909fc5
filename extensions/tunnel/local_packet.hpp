#pragma once
// Rules for the raw IPv4 packets of the tunnel interface. The tunnel carries only TCP over IPv4
// between its two point-to-point addresses: the phone side 10.7.0.2 and the remote side 10.7.0.1.
// The functions keep no state and never change the packet they are given.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tamrel::LocalPacket {

// The phone side of the interface (10.7.0.2) and the tunnel's remote side (10.7.0.1).
inline constexpr std::uint8_t phoneAddress[4] = {0x0A, 0x07, 0x00, 0x02};
inline constexpr std::uint8_t remoteAddress[4] = {0x0A, 0x07, 0x00, 0x01};

// Largest packet the interface carries (its MTU).
inline constexpr std::size_t maximumPacketSize = 1280;

// Reasons a packet is refused by `reflected`.
namespace reason {
inline constexpr std::string_view invalidIPv4 = "invalid_ipv4";
inline constexpr std::string_view notTCP = "not_tcp";
inline constexpr std::string_view fragment = "fragment";
inline constexpr std::string_view outsideLocalPair = "outside_local_pair";
inline constexpr std::string_view invalidLength = "invalid_length";
}  // namespace reason

// A copy of a TCP packet of the local pair with its source and destination addresses exchanged,
// or nothing when the packet is refused. Ports, TTL and checksums are left as they are: swapping
// the two addresses keeps both one's-complement checksums valid. IPv4 options are allowed.
std::optional<std::vector<std::uint8_t>> reflected(std::span<const std::uint8_t> packet);

// Why `reflected` refused the packet; "invalid_length" for every refusal the shorter chain does
// not name (and for a packet `reflected` would accept).
std::string_view rejectionReason(std::span<const std::uint8_t> packet);

// The strict filter of the lab link: a TCP packet without IP options of at most 1,280 bytes,
// travelling phone to lab server (incoming false) or lab server to phone (incoming true), whose
// phone-side port is 49,152 or above.
bool isAllowed(std::span<const std::uint8_t> packet, bool incoming);

}  // namespace tamrel::LocalPacket
