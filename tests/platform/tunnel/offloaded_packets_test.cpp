// What a TUN device with offloads hands over, turned into MTU-sized packets with complete
// checksums: large TCP segments cut, partial checksums finished, malformed reads dropped.

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "platform/tunnel/offloaded_packets.hpp"
#include "tests/extensions/tunnel/packet_builder.hpp"

namespace tamrel {
namespace {

using namespace testing_packets;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t FIN = 0x01, PSH = 0x08, ACK = 0x10, CWR = 0x80;

Bytes withHeader(const VirtioNetHeader& h, const Bytes& packet) {
  Bytes read(VirtioNetHeader::size);
  read[0] = h.flags;
  read[1] = h.gsoType;
  std::memcpy(read.data() + 2, &h.headerLength, 2);
  std::memcpy(read.data() + 4, &h.gsoSize, 2);
  std::memcpy(read.data() + 6, &h.checksumStart, 2);
  std::memcpy(read.data() + 8, &h.checksumOffset, 2);
  read.insert(read.end(), packet.begin(), packet.end());
  return read;
}

std::uint32_t read32(const Bytes& p, std::size_t at) {
  return std::uint32_t{p[at]} << 24 | std::uint32_t{p[at + 1]} << 16 |
         std::uint32_t{p[at + 2]} << 8 | p[at + 3];
}
std::uint16_t read16(const Bytes& p, std::size_t at) {
  return static_cast<std::uint16_t>(p[at] << 8 | p[at + 1]);
}

// A large segment as the kernel passes it: total length and checksums as it left them do not
// matter, the cut recomputes them.
Bytes largeSegment(std::size_t payload, std::uint8_t flags, std::uint8_t tcpWords = 5) {
  PacketSpec spec;
  spec.size = 20 + tcpWords * 4u + payload;
  spec.dataOffsetByte = static_cast<std::uint8_t>(tcpWords << 4);
  spec.tcpFlags = flags;
  spec.flags = 0x40;  // don't fragment
  return makePacket(spec);
}

TEST(OffloadedPacketsTest, ALargeTCPSegmentIsCutIntoCompleteSegments) {
  struct Case {
    std::size_t payload;
    std::uint16_t gsoSize;
    std::uint8_t tcpWords;
    std::vector<std::size_t> payloads;
  };
  const Case cases[] = {
      {2480, 1240, 5, {1240, 1240}},                         // an exact multiple
      {2481, 1240, 5, {1240, 1240, 1}},                      // one byte over
      {1000, 1240, 5, {1000}},                               // smaller than one segment
      {65483, 1228, 8, std::vector<std::size_t>(54, 1228)},  // the largest, with TCP options
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "payload " << c.payload << " gso " << c.gsoSize);
    const Bytes original = largeSegment(c.payload, ACK | PSH | FIN | CWR, c.tcpWords);
    const std::size_t headers = 20 + c.tcpWords * 4u;
    VirtioNetHeader h;
    h.flags = VirtioNetHeader::needsChecksum;
    h.gsoType = VirtioNetHeader::gsoTCPv4;
    h.headerLength = static_cast<std::uint16_t>(headers);
    h.gsoSize = c.gsoSize;
    h.checksumStart = 20;
    h.checksumOffset = 16;
    std::vector<Bytes> out;
    auto expected = c.payloads;
    if (c.payload == 65483) expected.back() = 399;
    ASSERT_EQ(splitOffloaded(withHeader(h, original), out), expected.size());
    ASSERT_EQ(out.size(), expected.size());

    Bytes joined;
    std::uint32_t sequence = read32(original, 24);
    for (std::size_t i = 0; i < out.size(); ++i) {
      SCOPED_TRACE(i);
      const Bytes& s = out[i];
      ASSERT_EQ(s.size(), headers + expected[i]);
      EXPECT_EQ(read16(s, 2), s.size());
      EXPECT_EQ(read16(s, 4), static_cast<std::uint16_t>(0x1234 + i));
      EXPECT_TRUE(checksumsValid(s));
      EXPECT_EQ(read32(s, 24), sequence);
      sequence += static_cast<std::uint32_t>(expected[i]);
      const bool last = i + 1 == out.size();
      const std::uint8_t flags = s[33];
      EXPECT_EQ((flags & FIN) != 0, last);
      EXPECT_EQ((flags & PSH) != 0, last);
      EXPECT_EQ((flags & CWR) != 0, i == 0);
      EXPECT_NE(flags & ACK, 0);
      // Everything else of the headers (addresses, ports, TCP options, window) is the original's.
      EXPECT_TRUE(std::equal(s.begin() + 12, s.begin() + 24, original.begin() + 12));
      EXPECT_TRUE(std::equal(s.begin() + 34, s.begin() + 36, original.begin() + 34));
      EXPECT_TRUE(std::equal(s.begin() + 38, s.begin() + headers, original.begin() + 38));
      EXPECT_LE(s.size(), 1280u);  // the tunnel's MTU
      joined.insert(joined.end(), s.begin() + headers, s.end());
    }
    EXPECT_TRUE(
        std::equal(joined.begin(), joined.end(), original.begin() + headers, original.end()));
    EXPECT_EQ(joined.size(), c.payload);
  }
}

TEST(OffloadedPacketsTest, APartialChecksumIsFinishedAndAFinishedPacketPassesUnchanged) {
  const Bytes finished = largeSegment(333, ACK);  // an odd payload length
  ASSERT_TRUE(checksumsValid(finished));

  // The kernel leaves the pseudo-header's sum (not complemented) in the checksum field.
  Bytes partial = finished;
  std::uint32_t pseudo = 0;
  for (std::size_t i = 12; i < 20; i += 2) pseudo += read16(partial, i);
  pseudo += 6 + static_cast<std::uint32_t>(partial.size() - 20);
  while (pseudo >> 16) pseudo = (pseudo & 0xFFFF) + (pseudo >> 16);
  partial[36] = static_cast<std::uint8_t>(pseudo >> 8);
  partial[37] = static_cast<std::uint8_t>(pseudo);
  ASSERT_NE(partial, finished);

  VirtioNetHeader needs;
  needs.flags = VirtioNetHeader::needsChecksum;
  needs.checksumStart = 20;
  needs.checksumOffset = 16;
  std::vector<Bytes> out;
  ASSERT_EQ(splitOffloaded(withHeader(needs, partial), out), 1u);
  EXPECT_EQ(out[0], finished);

  ASSERT_EQ(splitOffloaded(withHeader(VirtioNetHeader{}, finished), out), 1u);
  EXPECT_EQ(out[1], finished);
}

TEST(OffloadedPacketsTest, MalformedReadsGiveNoPacket) {
  const Bytes packet = largeSegment(100, ACK);  // 140 bytes
  auto gso = [](std::uint8_t type, std::uint16_t size) {
    VirtioNetHeader h;
    h.flags = VirtioNetHeader::needsChecksum;
    h.gsoType = type;
    h.gsoSize = size;
    h.checksumStart = 20;
    h.checksumOffset = 16;
    return h;
  };
  auto checksumAt = [](std::uint16_t start, std::uint16_t offset) {
    VirtioNetHeader h;
    h.flags = VirtioNetHeader::needsChecksum;
    h.checksumStart = start;
    h.checksumOffset = offset;
    return h;
  };
  Bytes udp = packet;
  udp[9] = 17;
  Bytes optionsTCP = packet;
  optionsTCP[32] = 0xF0;  // a 60-byte TCP header: 140 bytes hold it and 60 of payload
  Bytes overlongTCP(packet.begin(), packet.begin() + 50);
  overlongTCP[32] = 0xF0;  // 60 bytes of TCP header claimed, 30 there
  struct Case {
    const char* what;
    Bytes read;
    std::size_t packets;
  };
  const Case cases[] = {
      {"shorter than the header", Bytes(9, 0), 0},
      {"the header alone", withHeader(VirtioNetHeader{}, {}), 0},
      {"checksum start past the end", withHeader(checksumAt(141, 0), packet), 0},
      {"checksum field one byte past the end", withHeader(checksumAt(20, 119), packet), 0},
      {"checksum field at the very end", withHeader(checksumAt(20, 118), packet), 1},
      {"large UDP segment", withHeader(gso(VirtioNetHeader::gsoTCPv4, 60), udp), 0},
      {"TCP header longer than the packet",
       withHeader(gso(VirtioNetHeader::gsoTCPv4, 60), overlongTCP), 0},
      {"TCP options that fit", withHeader(gso(VirtioNetHeader::gsoTCPv4, 30), optionsTCP), 2},
      {"segment size 0", withHeader(gso(VirtioNetHeader::gsoTCPv4, 0), packet), 0},
      {"another kind of segment", withHeader(gso(3, 60), packet), 0},
      {"ECN marked TCP",
       withHeader(gso(VirtioNetHeader::gsoTCPv4 | VirtioNetHeader::gsoECN, 60), packet), 2},
  };
  for (const auto& c : cases) {
    std::vector<Bytes> out;
    EXPECT_EQ(splitOffloaded(c.read, out), c.packets) << c.what;
    EXPECT_EQ(out.size(), c.packets) << c.what;
  }
}

}  // namespace
}  // namespace tamrel
