/*
 * Runs every LocalPacket function over a table of hand-built packets. Each case builds its bytes
 * from a PacketSpec with the shared packet builder. It then compares reflected, rejectionReason
 * and isAllowed (outgoing and incoming) with the row's Outcome, and checks that none of them
 * changed the input. A second test follows one 60-byte SYN through reflection and back, checking
 * that only the address bytes move and that both checksums still verify.
 */
#include "extensions/tunnel/local_packet.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tests/extensions/tunnel/packet_builder.hpp"

namespace tamrel {
namespace {

using testing_packets::makePacket;
using testing_packets::PacketSpec;
using testing_packets::phone;
using testing_packets::remote;

// Expected results for one packet: whether reflected returns a packet, the exact text from
// rejectionReason, and isAllowed with its incoming flag false and then true.
struct Outcome {
  bool reflected;
  std::string_view reason;
  bool allowedOutgoing;
  bool allowedIncoming;
};

// The name is the SCOPED_TRACE label, so a failing expectation reports which row it came from.
struct Case {
  std::string name;
  PacketSpec spec;
  Outcome expected;
};

// Every packet below is a TCP packet from 10.7.0.2:50000 to 10.7.0.1:80 of 40 bytes unless its
// PacketSpec says otherwise.
const Case cases[] = {
    {"valid outgoing 40 bytes", {}, {true, "invalid_length", true, false}},
    {"39 bytes with a well-formed header", {.size = 39}, {false, "invalid_ipv4", false, false}},
    {"empty", {.size = 0}, {false, "invalid_ipv4", false, false}},
    {"IPv6 version", {.version = 6}, {false, "invalid_ipv4", false, false}},
    {"UDP of the local pair", {.protocol = 17}, {false, "not_tcp", false, false}},
    {"don't-fragment only", {.flags = 0x40}, {true, "invalid_length", true, false}},
    {"reserved bit only", {.flags = 0x80}, {true, "invalid_length", true, false}},
    {"more fragments", {.flags = 0x20}, {false, "fragment", false, false}},
    {"fragment offset 1", {.fragmentLow = 1}, {false, "fragment", false, false}},
    {"fragment offset 256", {.flags = 0x01}, {false, "fragment", false, false}},
    {"phone to phone", {.destination = phone}, {false, "outside_local_pair", false, false}},
    {"phone to 10.7.0.3", {.destination = {10, 7, 0, 3}}, {false, "outside_local_pair", false, false}},
    {"remote to remote", {.source = remote, .destination = remote},
     {false, "outside_local_pair", false, false}},
    {"incoming, remote to phone", {.source = remote, .destination = phone, .sourcePort = 80,
                                   .destinationPort = 50000},
     {true, "invalid_length", false, true}},
    {"total length one less than size", {.totalLengthDelta = -1}, {false, "invalid_length", false, false}},
    {"total length one more than size", {.totalLengthDelta = 1}, {false, "invalid_length", false, false}},
    {"header length field 4", {.headerWords = 4}, {false, "invalid_length", false, false}},
    {"header length field 6, 44 bytes", {.size = 44, .headerWords = 6},
     {true, "invalid_length", false, false}},
    {"header length 60 leaves no room for TCP", {.size = 60, .headerWords = 15},
     {false, "invalid_length", false, false}},
    {"phone port 49,151 outgoing", {.sourcePort = 49151}, {true, "invalid_length", false, false}},
    {"phone port 49,152 outgoing", {.sourcePort = 49152}, {true, "invalid_length", true, false}},
    {"phone port 49,151 incoming", {.source = remote, .destination = phone, .sourcePort = 80,
                                    .destinationPort = 49151},
     {true, "invalid_length", false, false}},
    {"phone port 49,152 incoming, server port 1",
     {.source = remote, .destination = phone, .sourcePort = 1, .destinationPort = 49152},
     {true, "invalid_length", false, true}},
    {"1,280 bytes", {.size = 1280}, {true, "invalid_length", true, false}},
    {"1,281 bytes", {.size = 1281}, {true, "invalid_length", false, false}},
    {"TCP data offset 4", {.dataOffsetByte = 0x40}, {true, "invalid_length", false, false}},
    {"TCP data offset 4 with reserved bits", {.dataOffsetByte = 0x4F},
     {true, "invalid_length", false, false}},
    {"TCP data offset 5 with reserved bits", {.dataOffsetByte = 0x5F},
     {true, "invalid_length", true, false}},
    {"TCP data offset 6 in 40 bytes", {.dataOffsetByte = 0x60}, {true, "invalid_length", false, false}},
    {"TCP data offset 6 in 44 bytes", {.size = 44, .dataOffsetByte = 0x60},
     {true, "invalid_length", true, false}},
    {"TCP data offset 15 in 79 bytes", {.size = 79, .dataOffsetByte = 0xF0},
     {true, "invalid_length", false, false}},
    {"TCP data offset 15 in 80 bytes", {.size = 80, .dataOffsetByte = 0xF0},
     {true, "invalid_length", true, false}},
};

TEST(LocalPacketTest, EveryFunctionOverTheEdgeCases) {
  for (const Case& c : cases) {
    // The trace stays active for this iteration only, so each failure is tagged with its own case
    // name.
    SCOPED_TRACE(c.name);
    const std::vector<std::uint8_t> packet = makePacket(c.spec);
    // This is a by-value copy taken before any call, so the comparison below catches a function
    // that writes into its argument.
    const std::vector<std::uint8_t> before = packet;

    const auto reflected = LocalPacket::reflected(packet);
    EXPECT_EQ(reflected.has_value(), c.expected.reflected);
    EXPECT_EQ(LocalPacket::rejectionReason(packet), c.expected.reason);
    EXPECT_EQ(LocalPacket::isAllowed(packet, false), c.expected.allowedOutgoing);
    EXPECT_EQ(LocalPacket::isAllowed(packet, true), c.expected.allowedIncoming);
    EXPECT_EQ(packet, before);

    if (reflected) {
      // Only the two addresses trade places.
      std::vector<std::uint8_t> expected = packet;
      // Bytes 12 to 15 hold the IPv4 source and 16 to 19 the destination. The expected packet
      // copies each into the other's slot, so any other byte that reflection alters fails the
      // whole-vector comparison, checksums included.
      std::copy_n(packet.begin() + 16, 4, expected.begin() + 12);
      std::copy_n(packet.begin() + 12, 4, expected.begin() + 16);
      EXPECT_EQ(*reflected, expected);
    }
  }
}

TEST(LocalPacketTest, ReflectedSynDiffersOnlyInTheSwappedAddressesAndKeepsChecksumsValid) {
  // Default header words (5) give a 20-byte IPv4 header and a 20-byte TCP header. The remaining 20
  // bytes are filled by the builder with i * 7, so a misplaced copy would show.
  const std::vector<std::uint8_t> syn = makePacket({.size = 60, .sourcePort = 50000, .destinationPort = 80});
  // Asserting this first means a later checksum failure can only come from reflected, not from the
  // builder.
  ASSERT_TRUE(testing_packets::checksumsValid(syn));

  const auto reflected = LocalPacket::reflected(syn);
  ASSERT_TRUE(reflected);
  ASSERT_EQ(reflected->size(), 60u);
  for (std::size_t i = 0; i < syn.size(); ++i) {
    SCOPED_TRACE(i);
    // The original ran phone to remote, so the source slot must now hold remote and the
    // destination slot phone.
    if (i >= 12 && i < 16) {
      EXPECT_EQ((*reflected)[i], remote[i - 12]);
    } else if (i >= 16 && i < 20) {
      EXPECT_EQ((*reflected)[i], phone[i - 16]);
    } else {
      EXPECT_EQ((*reflected)[i], syn[i]);
    }
  }
  // A ones'-complement sum does not depend on the order of its 16-bit words, and the pseudo-header
  // holds both addresses. Swapping them therefore leaves both checksums valid without recomputing
  // them.
  EXPECT_TRUE(testing_packets::checksumsValid(*reflected));
  // Reflecting the reflection gives the original packet back.
  const auto back = LocalPacket::reflected(*reflected);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, syn);
}

}  // namespace
}  // namespace tamrel
