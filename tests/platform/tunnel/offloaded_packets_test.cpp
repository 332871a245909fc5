// What a TUN device with offloads hands over, turned into MTU-sized packets with complete
// checksums: large TCP segments cut, partial checksums finished, malformed reads dropped.

#include <algorithm>
#include <cstring>
#include <functional>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "platform/tunnel/offloaded_packets.hpp"
#include "tests/extensions/tunnel/packet_builder.hpp"

namespace tamrel {
// A namespace of this file's own, so that its using-directive reaches no other file compiled in
// the same batch.
namespace offloaded_test {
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

// --- Joining segments for the device --------------------------------------------------------

// Consecutive segments of one flow, as a sender's stack cuts a stream: sequence numbers follow
// on, identifications count up, flags ACK; `payloads` gives each one's length.
std::vector<Bytes> stream(const std::vector<std::size_t>& payloads, std::uint8_t tcpWords = 5,
                          std::uint32_t sequence = 0x0A0B0C0D) {
  std::vector<Bytes> out;
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    PacketSpec spec;
    spec.size = 20 + tcpWords * 4u + payloads[i];
    spec.dataOffsetByte = static_cast<std::uint8_t>(tcpWords << 4);
    spec.tcpFlags = ACK;
    spec.flags = 0x40;
    spec.source = remote;
    spec.destination = phone;
    spec.sourcePort = 49152;
    spec.destinationPort = 50000;
    Bytes p = makePacket(spec);
    p[4] = static_cast<std::uint8_t>((0x1234 + i) >> 8);
    p[5] = static_cast<std::uint8_t>(0x1234 + i);
    for (int b = 0; b < 4; ++b) p[24 + b] = static_cast<std::uint8_t>(sequence >> (24 - 8 * b));
    for (std::size_t k = 20 + tcpWords * 4u; k < p.size(); ++k) {
      p[k] = static_cast<std::uint8_t>(sequence + k * 13);
    }
    out.push_back(testing_packets::withChecksums(std::move(p)));
    sequence += static_cast<std::uint32_t>(payloads[i]);
  }
  return out;
}

// The bytes one write puts on the device.
Bytes writtenBytes(const CoalescedWrite& write) {
  Bytes out(write.header, write.header + VirtioNetHeader::size);
  out.insert(out.end(), write.head.begin(), write.head.end());
  for (const auto& payload : write.payloads) out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// What the kernel makes of the writes: each large segment cut again as the device would cut it.
std::vector<Bytes> asReceived(const std::vector<CoalescedWrite>& writes) {
  std::vector<Bytes> out;
  for (const auto& w : writes) splitOffloaded(writtenBytes(w), out);
  return out;
}

TEST(OffloadedPacketsTest, ConsecutiveSegmentsOfAFlowBecomeOneLargeSegment) {
  struct Case {
    const char* what;
    std::vector<std::size_t> payloads;
    std::uint8_t tcpWords;
    std::vector<std::size_t> segmentsPerWrite;
  };
  const std::size_t mss = 1228;
  const Case cases[] = {
      {"two full segments", {1240, 1240}, 5, {2}},
      {"the last one shorter", {1240, 1240, 7}, 5, {3}},
      {"with timestamps", std::vector<std::size_t>(10, mss), 8, {10}},
      // 53 x 1228 + 32 bytes of headers = 65,116; the 54th would pass 65,535.
      {"at most 64 KiB", std::vector<std::size_t>(60, mss), 8, {53, 7}},
      {"a longer one after a shorter one", {600, 600, 300, 600}, 5, {3, 1}},
      {"a longer one after the first", {600, 700}, 5, {1, 1}},
      {"a single segment", {1240}, 5, {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto packets = stream(c.payloads, c.tcpWords);
    const auto writes = coalesceSegments(packets);
    ASSERT_EQ(writes.size(), c.segmentsPerWrite.size());
    std::size_t at = 0;
    for (std::size_t w = 0; w < writes.size(); ++w) {
      const auto& write = writes[w];
      EXPECT_EQ(write.segments, c.segmentsPerWrite[w]);
      const Bytes bytes = writtenBytes(write);
      VirtioNetHeader h;
      std::memcpy(&h.headerLength, bytes.data() + 2, 2);
      std::memcpy(&h.gsoSize, bytes.data() + 4, 2);
      std::memcpy(&h.checksumStart, bytes.data() + 6, 2);
      std::memcpy(&h.checksumOffset, bytes.data() + 8, 2);
      const auto packet = std::span(bytes).subspan(VirtioNetHeader::size);
      if (write.segments == 1) {
        // Alone: the packet unchanged behind an all-zero header.
        EXPECT_TRUE(std::all_of(bytes.begin(), bytes.begin() + 10, [](auto b) { return b == 0; }));
        EXPECT_TRUE(
            std::equal(packet.begin(), packet.end(), packets[at].begin(), packets[at].end()));
      } else {
        EXPECT_EQ(bytes[0], VirtioNetHeader::needsChecksum);
        EXPECT_EQ(bytes[1], VirtioNetHeader::gsoTCPv4);
        EXPECT_EQ(h.headerLength, 20 + c.tcpWords * 4u);
        EXPECT_EQ(h.gsoSize, c.payloads[at]);
        EXPECT_EQ(h.checksumStart, 20);
        EXPECT_EQ(h.checksumOffset, 16);
        EXPECT_EQ(read16(Bytes(packet.begin(), packet.end()), 2), packet.size());
        EXPECT_LE(packet.size(), 65535u);
        // The IPv4 header checksum is complete; the kernel finishes TCP's.
        EXPECT_EQ(testing_packets::onesComplementSum(Bytes(packet.begin(), packet.end()), 0, 20),
                  0xFFFF);
      }
      at += write.segments;
    }
    // Cut again, the large segments give back exactly the segments they were made of.
    EXPECT_EQ(asReceived(writes), packets);
  }
}

TEST(OffloadedPacketsTest, SegmentsThatDoNotContinueARunAreWrittenAlone) {
  using Bend = std::function<void(Bytes&)>;
  auto setByte = [](std::size_t at, std::uint8_t value) {
    return Bend([=](Bytes& p) { p[at] = value; });
  };
  struct Case {
    const char* what;
    Bend bend;  // applied to the second and third of three full segments
    std::vector<std::size_t> segmentsPerWrite;
  };
  const Case cases[] = {
      {"unchanged", [](Bytes&) {}, {3}},
      {"a gap in the sequence", [](Bytes& p) { ++p[26]; }, {1, 2}},
      {"another acknowledgement", setByte(31, 0x99), {1, 2}},
      {"another window", setByte(35, 0x00), {1, 2}},
      {"another time to live", setByte(8, 63), {1, 2}},
      {"another type of service", setByte(1, 0x02), {1, 2}},
      {"another option value", setByte(45, 0x77), {1, 2}},
      {"PSH ends the run", setByte(33, ACK | PSH), {2, 1}},
      {"FIN", setByte(33, ACK | FIN), {1, 1, 1}},
      {"no ACK", setByte(33, 0), {1, 1, 1}},
      {"CWR", setByte(33, ACK | CWR), {1, 1, 1}},
      {"a reserved TCP bit", setByte(32, 0x81), {1, 1, 1}},
      {"IPv4 options", setByte(0, 0x46), {1, 1, 1}},
      {"more fragments", setByte(6, 0x20), {1, 1, 1}},
      {"a total length that does not match", setByte(3, 0x00), {1, 1, 1}},
      {"no payload",
       [](Bytes& p) {
         p.resize(52);
         p[2] = 0;
         p[3] = 52;
       },
       {1, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto packets = stream({1000, 1000, 1000}, 8);
    for (std::size_t i = 1; i < 3; ++i) {
      c.bend(packets[i]);
      packets[i] = testing_packets::withChecksums(std::move(packets[i]));
    }
    const auto writes = coalesceSegments(packets);
    std::vector<std::size_t> shape;
    for (const auto& w : writes) shape.push_back(w.segments);
    EXPECT_EQ(shape, c.segmentsPerWrite);
    // Nothing is lost, changed or reordered within a flow.
    auto received = asReceived(writes);
    EXPECT_TRUE(
        std::is_permutation(received.begin(), received.end(), packets.begin(), packets.end()));
  }
}

TEST(OffloadedPacketsTest, ARunGathersItsFlowAcrossOtherFlowsAndEndsAtItsOwnOtherPackets) {
  // Data one way with the acknowledgements of the other direction's flow between its segments.
  const auto data = stream({1000, 1000, 1000, 1000}, 5);
  auto reverse = stream({0, 0}, 5, 7);  // bare acknowledgements
  for (auto& ack : reverse) {
    std::swap_ranges(ack.begin() + 12, ack.begin() + 16, ack.begin() + 16);
    std::swap_ranges(ack.begin() + 20, ack.begin() + 22, ack.begin() + 22);
    ack = testing_packets::withChecksums(std::move(ack));
  }
  auto fin = stream({10}, 5, 0x0A0B0C0D + 3000)[0];
  fin[33] = ACK | FIN;
  fin = testing_packets::withChecksums(std::move(fin));

  // data0 ack0 data1 ack1 data2 FIN(over data3's place) data3: the FIN of the data's flow ends
  // its run, so data3 (which continues data2) is not put in front of the FIN.
  const std::vector<Bytes> packets = {data[0], reverse[0], data[1], reverse[1],
                                      data[2], fin,        data[3]};
  const auto writes = coalesceSegments(packets);
  std::vector<std::size_t> shape;
  for (const auto& w : writes) shape.push_back(w.segments);
  EXPECT_EQ(shape, (std::vector<std::size_t>{3, 1, 1, 1, 1}));
  EXPECT_EQ(asReceived(writes),
            (std::vector<Bytes>{data[0], data[1], data[2], reverse[0], reverse[1], fin, data[3]}));
}

}  // namespace
}  // namespace offloaded_test
}  // namespace tamrel
