/*
 * Tests a packet hop tracer on built IPv4/TCP packets. start opens tracing to a file with a
 * capacity of marks, tag derives a flow key and payload length from a packet, mark records a hop
 * for a tag, and finish writes the kept marks and turns tracing off. The fixture gives each test
 * its own file and calls finish in TearDown, so tracing does not stay on into the next test.
 */
#include "platform/trace/hop_trace.hpp"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/extensions/tunnel/packet_builder.hpp"

namespace tamrel {
namespace {

using testing_packets::makePacket;
using testing_packets::PacketSpec;
using Bytes = std::vector<std::uint8_t>;

// The packet with its two addresses exchanged, as the tunnel's far side sends it back.
Bytes reflectedCopy(Bytes packet) {
  // Bytes 12–15 and 16–19 of the IPv4 header hold the source and destination addresses; swapping
  // them leaves every other byte as it was.
  std::swap_ranges(packet.begin() + 12, packet.begin() + 16, packet.begin() + 16);
  return packet;
}

// Writes value big-endian into width bytes: 0x4321 at width 2 gives 43 21, and at width 4 gives 00
// 00 43 21.
void setWord(Bytes& packet, std::size_t at, std::uint32_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i)
    packet[at + i] = static_cast<std::uint8_t>(value >> (8 * (width - 1 - i)));
}

class HopTraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep the file apart between concurrent runs and between tests.
    file_ = std::filesystem::temp_directory_path() /
            ("hop-trace-test-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  void TearDown() override {
    hop_trace::finish();
    std::filesystem::remove(file_);
  }
  std::vector<std::string> lines() const {
    std::ifstream in(file_);
    std::vector<std::string> out;
    // A file that was never written fails to open and yields no lines.
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::filesystem::path file_;
};

TEST_F(HopTraceTest, APacketAndItsReflectionShareAKeyAndOtherPacketsDoNot) {
  hop_trace::start(file_, 16);
  const Bytes base = makePacket({.size = 104, .dataOffsetByte = 0x50, .tcpFlags = 0x18});
  const auto key = hop_trace::tag(base).key;
  // The key ignores which way the addresses point, so a packet and its reflection match.
  EXPECT_EQ(hop_trace::tag(reflectedCopy(base)).key, key);

  struct Change {
    const char* what;
    std::size_t at;
    std::size_t width;
  };
  // Every field the key is made of tells two packets of one flow apart.
  for (const Change& c : std::vector<Change>{{"identification", 4, 2},
                                             {"source port", 20, 2},
                                             {"destination port", 22, 2},
                                             {"sequence", 24, 4},
                                             {"acknowledgement", 28, 4}}) {
    // Each changed packet is also reflected, so the key's symmetry is checked for every altered
    // field.
    Bytes other = base;
    setWord(other, c.at, 0x4321, c.width);
    EXPECT_NE(hop_trace::tag(other).key, key) << c.what;
    EXPECT_EQ(hop_trace::tag(reflectedCopy(other)).key, hop_trace::tag(other).key) << c.what;
  }
  // A different total length alone also changes the key.
  EXPECT_NE(hop_trace::tag(makePacket({.size = 105, .tcpFlags = 0x18})).key, key) << "total length";
}

TEST_F(HopTraceTest, PayloadIsWhatFollowsBothHeaders) {
  hop_trace::start(file_, 16);
  struct Case {
    PacketSpec spec;
    std::uint32_t payload;
  };
  // Payload is the total size minus both headers: 104 − 20 − 20 = 64, 116 − 20 − 32 = 64 and 120 −
  // 24 − 32 = 64, while a 40-byte packet has none.
  for (const Case& c : std::vector<Case>{
           {{.size = 40}, 0},
           {{.size = 104}, 64},
           {{.size = 116, .dataOffsetByte = 0x80}, 64},                    // 32-byte TCP header
           {{.size = 120, .headerWords = 6, .dataOffsetByte = 0x80}, 64},  // 24-byte IPv4 header
           {{.size = 1280}, 1240},
       }) {
    EXPECT_EQ(hop_trace::tag(makePacket(c.spec)).payload, c.payload) << c.spec.size;
  }
}

TEST_F(HopTraceTest, OffItRecordsNothing) {
  // Before start, tag gives a zero key, mark does nothing, finish still reports success and no
  // file is made.
  EXPECT_FALSE(hop_trace::enabled());
  const Bytes packet = makePacket({.size = 104});
  EXPECT_EQ(hop_trace::tag(packet).key, 0u);
  hop_trace::mark(hop_trace::Hop::tunRead, hop_trace::tag(packet));
  EXPECT_TRUE(hop_trace::finish());
  EXPECT_FALSE(std::filesystem::exists(file_));
}

TEST_F(HopTraceTest, KeepsTheFirstMarksUpToItsCapacityAndWritesThemInOrder) {
  // A capacity of 3 keeps the first three marks and drops the fourth.
  hop_trace::start(file_, 3);
  const auto tag = hop_trace::tag(makePacket({.size = 104}));
  hop_trace::mark(hop_trace::Hop::tunRead, tag);
  hop_trace::mark(hop_trace::Hop::sealed, tag, 5);
  hop_trace::mark(hop_trace::Hop::socketWritten, tag);
  hop_trace::mark(hop_trace::Hop::received, tag);  // beyond the capacity
  ASSERT_TRUE(hop_trace::finish());
  EXPECT_FALSE(hop_trace::enabled());

  const auto written = lines();
  ASSERT_EQ(written.size(), 3u);
  // Sixteen hex digits plus the terminator; the key is zero-padded to match its written form.
  char key[17];
  std::snprintf(key, sizeof key, "%016llx", static_cast<unsigned long long>(tag.key));
  // The third argument to mark shows as the line's first field; the other lines' first field is
  // not fixed here, so they are matched by substring, and the trailing 64 is the tag's payload.
  EXPECT_NE(written[0].find(std::string(" tun_read ") + key + " 64"), std::string::npos)
      << written[0];
  EXPECT_EQ(written[1], std::string("5 sealed ") + key + " 64");
  EXPECT_NE(written[2].find(" socket_written "), std::string::npos) << written[2];
}

}  // namespace
}  // namespace tamrel
