#pragma once
// Builds raw IPv4 TCP packets for the tunnel tests, with valid IPv4 and TCP checksums, and lets a
// test bend any field afterwards.

#include <array>
#include <cstdint>
#include <vector>

namespace tamrel::testing_packets {

using Address = std::array<std::uint8_t, 4>;
inline constexpr Address phone = {10, 7, 0, 2};
inline constexpr Address remote = {10, 7, 0, 1};

struct PacketSpec {
  std::size_t size = 40;           // bytes in the packet
  std::uint8_t headerWords = 5;    // IPv4 header length field
  std::uint8_t version = 4;
  std::uint8_t protocol = 6;
  std::uint8_t flags = 0;          // byte 6
  std::uint8_t fragmentLow = 0;    // byte 7
  int totalLengthDelta = 0;        // total length field minus the byte count
  Address source = phone;
  Address destination = remote;
  std::uint16_t sourcePort = 50000;
  std::uint16_t destinationPort = 80;
  std::uint8_t dataOffsetByte = 0x50;  // TCP byte 12: data offset and reserved bits
  std::uint8_t tcpFlags = 0x02;        // SYN
};

inline std::uint16_t onesComplementSum(const std::vector<std::uint8_t>& bytes, std::size_t from,
                                       std::size_t to, std::uint32_t sum = 0) {
  for (std::size_t i = from; i < to; i += 2) {
    sum += (std::uint32_t{bytes[i]} << 8) | (i + 1 < to ? bytes[i + 1] : 0);
  }
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

// True when the IPv4 header checksum and the TCP checksum (with its pseudo-header) both verify.
inline bool checksumsValid(const std::vector<std::uint8_t>& p) {
  const std::size_t ip = std::size_t{p[0] & 0x0Fu} * 4;
  if (onesComplementSum(p, 0, ip) != 0xFFFF) return false;
  std::uint32_t pseudo = 0;
  for (std::size_t i = 12; i < 20; i += 2) pseudo += (std::uint32_t{p[i]} << 8) | p[i + 1];
  pseudo += p[9];
  pseudo += static_cast<std::uint32_t>(p.size() - ip);
  return onesComplementSum(p, ip, p.size(), pseudo) == 0xFFFF;
}

// `p` with its IPv4 header checksum and TCP checksum computed again, when the packet is long
// enough and well formed enough to hold them (a test that bends a field calls this after).
inline std::vector<std::uint8_t> withChecksums(std::vector<std::uint8_t> p) {
  if (p.empty()) return p;
  const std::size_t ip = std::size_t{p[0] & 0x0Fu} * 4;
  if (ip < 20 || p.size() < ip + 20) return p;
  auto put16 = [&](std::size_t at, std::uint16_t v) {
    p[at] = static_cast<std::uint8_t>(v >> 8);
    p[at + 1] = static_cast<std::uint8_t>(v);
  };
  put16(10, 0);
  put16(10, static_cast<std::uint16_t>(~onesComplementSum(p, 0, ip)));
  put16(ip + 16, 0);
  std::uint32_t pseudo = 0;
  for (std::size_t i = 12; i < 20; i += 2) pseudo += (std::uint32_t{p[i]} << 8) | p[i + 1];
  pseudo += p[9];
  pseudo += static_cast<std::uint32_t>(p.size() - ip);
  put16(ip + 16, static_cast<std::uint16_t>(~onesComplementSum(p, ip, p.size(), pseudo)));
  return p;
}

inline std::vector<std::uint8_t> makePacket(const PacketSpec& s) {
  std::vector<std::uint8_t> p(s.size, 0);
  auto put16 = [&](std::size_t at, std::uint32_t v) {
    if (at + 1 < p.size()) {
      p[at] = static_cast<std::uint8_t>(v >> 8);
      p[at + 1] = static_cast<std::uint8_t>(v);
    }
  };
  auto put = [&](std::size_t at, std::uint8_t v) {
    if (at < p.size()) p[at] = v;
  };
  put(0, static_cast<std::uint8_t>((s.version << 4) | (s.headerWords & 0x0F)));
  put16(2, static_cast<std::uint32_t>(static_cast<int>(s.size) + s.totalLengthDelta));
  put16(4, 0x1234);  // identification
  put(6, s.flags);
  put(7, s.fragmentLow);
  put(8, 64);  // TTL
  put(9, s.protocol);
  for (std::size_t i = 0; i < 4; ++i) {
    put(12 + i, s.source[i]);
    put(16 + i, s.destination[i]);
  }
  const std::size_t ip = std::size_t{s.headerWords} * 4;
  for (std::size_t i = 20; i < ip; ++i) put(i, 0x01);  // IPv4 options: no-operation
  // A header-length field below 5 still leaves the addresses in place: TCP follows them.
  const std::size_t tcp = ip < 20 ? 20 : ip;
  put16(tcp + 0, s.sourcePort);
  put16(tcp + 2, s.destinationPort);
  put16(tcp + 4, 0x0A0B);  // sequence number
  put16(tcp + 6, 0x0C0D);
  put(tcp + 12, s.dataOffsetByte);
  put(tcp + 13, s.tcpFlags);
  put16(tcp + 14, 0xFFFF);  // window
  for (std::size_t i = tcp + 20; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i * 7);
  return withChecksums(std::move(p));
}

}  // namespace tamrel::testing_packets
