// The TUN device layer inside a network namespace of the test's own: settings reach the kernel
// as asked, and packets cross the device both ways in batches.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "platform/async/event_loop.hpp"
#include "platform/tunnel/tun_device.hpp"
#include "platform/tunnel/tun_tunnel_system.hpp"
#include "testing/network_namespace/network_namespace.hpp"
#include "tests/extensions/tunnel/packet_builder.hpp"

namespace tamrel {
namespace {

// Before main, so before any thread.
const NetworkNamespace& kNamespace = enterPrivateNetworkNamespace();

std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, p)) out += buffer;
    ::pclose(p);
  }
  return out;
}

// What the kernel counts as received on an interface of this namespace (what the tunnel wrote
// into it), from /proc/net/dev.
struct Received {
  long packets = -1;
  long errors = -1;
  long dropped = -1;
};
Received receivedOn(const std::string& interface) {
  std::ifstream dev("/proc/net/dev");
  std::string line;
  while (std::getline(dev, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::istringstream name(line.substr(0, colon));
    std::string found;
    if (!(name >> found) || found != interface) continue;
    std::istringstream fields(line.substr(colon + 1));
    long bytes = 0;
    Received r;
    fields >> bytes >> r.packets >> r.errors >> r.dropped;
    return r;
  }
  return {};
}

PacketTunnelNetworkSettings tunnelSettings() {
  PacketTunnelNetworkSettings settings;
  settings.tunnelRemoteAddress = "10.7.0.1";
  settings.ipv4Settings = IPv4Settings{{"10.7.0.2"}, {"255.255.255.252"}, {{"10.7.0.1", "255.255.255.255"}}, {}};
  settings.mtu = 1280;
  return settings;
}

// Sends the datagram "abc" from `udp` to port 9 of the tunnel's remote address, 10.7.0.1: it
// leaves through the device.
bool sendToRemote(int udp) {
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(9);
  inet_pton(AF_INET, "10.7.0.1", &remote.sin_addr);
  return ::sendto(udp, "abc", 3, 0, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 3;
}

class TunDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kNamespace.entered) GTEST_SKIP() << kNamespace.reason;
  }
};

// A device's name as the kernel checks an interface name (and printable ASCII only): no device
// is made for a name it would refuse or take with bytes no one can type.
TEST(TunDeviceName, IsCheckedAsTheKernelChecksItBeforeAnyDeviceIsMade) {
  for (const char* good : {"tamrel%d", "t", "tun0", "aaaaaaaaaaaaaaa", "a.b-c_d", "%d"})
    EXPECT_EQ(interfaceNameProblem(good), std::nullopt) << good;
  const std::pair<std::string, std::string> bad[] = {
      {"", "is empty"},
      {std::string(16, 'a'), "is longer than 15 bytes"},
      {".", "is \".\" or \"..\""},
      {"..", "is \".\" or \"..\""},
      {"\xFF\xFE", "holds byte 0xFF, not printable ASCII"},
      {"tun\t0", "holds byte 0x09, not printable ASCII"},
      {"tun 0", "holds a space"},
      {"tun/0", "holds \"/\""},
      {"tun:0", "holds \":\""},
      {"tun%", "holds \"%\" other than one \"%d\""},
      {"tun%d%d", "holds \"%\" other than one \"%d\""},
      {"tun%s", "holds \"%\" other than one \"%d\""},
  };
  for (const auto& [name, problem] : bad) {
    EXPECT_EQ(interfaceNameProblem(name), problem) << name;
    try {
      TunDevice device(name);
      ADD_FAILURE() << "a device was made for \"" << name << "\"";
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), tunnel_provider_error::networkSettingsInvalid) << name;
      EXPECT_EQ(e.message(), "Invalid tunnel settings: interface name " + problem);
    }
  }
}

TEST_F(TunDeviceTest, SettingsGiveTheAddressOneHostRouteTheMTUAndNoIPv6) {
  TunDevice device("tsettings%d");
  device.apply(tunnelSettings());
  const std::string link = run("ip -o link show dev " + device.name());
  EXPECT_NE(link.find("mtu 1280"), std::string::npos) << link;
  EXPECT_NE(link.find(",UP"), std::string::npos) << link;
  const std::string addresses = run("ip -o addr show dev " + device.name());
  EXPECT_NE(addresses.find("inet 10.7.0.2/30"), std::string::npos) << addresses;
  EXPECT_EQ(addresses.find("inet6"), std::string::npos) << addresses;
  // Exactly one route through the device: the host route to the remote address.
  const std::string routes = run("ip -o -4 route show dev " + device.name());
  EXPECT_EQ(routes.rfind("10.7.0.1 ", 0), 0u) << routes;
  EXPECT_EQ(std::count(routes.begin(), routes.end(), '\n'), 1) << routes;
  std::ifstream ipv6("/proc/sys/net/ipv6/conf/" + device.name() + "/disable_ipv6");
  std::string flag;
  if (ipv6 >> flag) {
    EXPECT_EQ(flag, "1");
  }
}

TEST_F(TunDeviceTest, BadSettingsChangeNothingAndGoodOnesMayBeAppliedAgain) {
  TunDevice device("tbad%d");
  auto settings = tunnelSettings();
  settings.ipv4Settings->subnetMasks = {"255.0.255.0"};
  try {
    device.apply(settings);
    FAIL() << "a mask with holes was applied";
  } catch (const Error& e) {
    EXPECT_EQ(e.domain(), tunnel_provider_error::domain);
    EXPECT_EQ(e.code(), tunnel_provider_error::networkSettingsInvalid);
  }
  EXPECT_EQ(run("ip -o addr show dev " + device.name()).find("10.7.0.2"), std::string::npos);

  // Every start of the tunnel applies its settings again: the second time changes nothing.
  device.apply(tunnelSettings());
  device.apply(tunnelSettings());
  const std::string after = run("ip -o -4 addr show dev " + device.name()) + run("ip -o -4 route show dev " + device.name());
  EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), 2) << after;
}

TEST_F(TunDeviceTest, PacketsCrossTheDeviceInBothDirections) {
  std::optional<Error> cancelled;
  TunTunnelSystem system([&](std::optional<Error> e) { cancelled = e; }, "tflow%d");
  bool applied = false;
  system.setTunnelNetworkSettings(tunnelSettings(), [&](std::optional<Error> error) {
    EXPECT_FALSE(error) << error->what();
    applied = true;
  });
  EXPECT_FALSE(applied) << "the completion runs on a later turn";
  EventLoop::runWhile([&] { return !applied; }, 60, "!applied");

  // A UDP datagram to the remote address leaves through the device.
  const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(sendToRemote(udp));
  PacketFlow::Packets read;
  std::vector<int> families;
  while (read.size() < 3) {
    bool done = false;
    system.packetFlow().readPackets([&](PacketFlow::Packets packets, std::vector<int> protocols) {
      ASSERT_EQ(packets.size(), protocols.size());
      for (std::size_t i = 0; i < packets.size(); ++i) {
        read.push_back(packets[i]);
        families.push_back(protocols[i]);
      }
      done = true;
    });
    // Also when the packets were already waiting and are taken at once.
    EXPECT_FALSE(done) << "the completion runs on a later turn";
    EventLoop::runWhile([&] { return !done; }, 60, "!done");
  }
  ASSERT_EQ(read.size(), 3u);
  for (std::size_t i = 0; i < read.size(); ++i) {
    ASSERT_EQ(read[i].size(), 31u);  // 20 IPv4 + 8 UDP + 3
    EXPECT_EQ(families[i], protocolFamilyIPv4);
    EXPECT_EQ(read[i][9], 17);  // UDP
    EXPECT_EQ(read[i][12], 10); EXPECT_EQ(read[i][15], 2);  // from 10.7.0.2
    EXPECT_EQ(read[i][16], 10); EXPECT_EQ(read[i][19], 1);  // to 10.7.0.1
  }

  // The same datagram with the addresses exchanged, written back, arrives at a socket bound to
  // 10.7.0.2 on the datagram's source port (the UDP checksum stays valid under the exchange).
  sockaddr_in local{};
  socklen_t localSize = sizeof local;
  ASSERT_EQ(::getsockname(udp, reinterpret_cast<sockaddr*>(&local), &localSize), 0);
  auto reply = read[0];
  std::swap_ranges(reply.begin() + 12, reply.begin() + 16, reply.begin() + 16);
  // Ports too, so the datagram comes "from" 10.7.0.1:9 to the sender's port.
  std::swap_ranges(reply.begin() + 20, reply.begin() + 22, reply.begin() + 22);
  ASSERT_TRUE(system.packetFlow().writePackets({reply}, {protocolFamilyIPv4}));
  char buffer[16];
  timeval wait{5, 0};
  ::setsockopt(udp, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  EXPECT_EQ(::recv(udp, buffer, sizeof buffer, 0), 3);
  EXPECT_EQ(std::string(buffer, 3), "abc");
  ::close(udp);

  EXPECT_FALSE(cancelled);
}

// A read that has completed waits for its turn of the loop; when the flow goes away before that
// turn (the tunnel stopping), the read ends with it: its completion is never called, and nothing
// of the gone flow is touched.
TEST_F(TunDeviceTest, AReadCompletedBeforeTheFlowWentAwayEndsWithIt) {
  auto system = std::make_unique<TunTunnelSystem>([](std::optional<Error>) {}, "tgone%d");
  bool applied = false;
  system->setTunnelNetworkSettings(tunnelSettings(), [&](std::optional<Error>) { applied = true; });
  EventLoop::runWhile([&] { return !applied; }, 60, "!applied");

  const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_TRUE(sendToRemote(udp));
  ::close(udp);

  // The datagram waits on the device, so the read takes it at once; its completion is due on a
  // later turn, and the flow is gone by then.
  bool called = false;
  system->packetFlow().readPackets(
      [&](PacketFlow::Packets, std::vector<int>) { called = true; });
  system.reset();
  EventLoop::runUntilIdle();
  EXPECT_FALSE(called);
}

// A stream of 4 MiB from 10.7.0.2 to 10.7.0.1 comes back, reflected by this test with the two
// addresses exchanged, to a listener on 10.7.0.2: whatever large segments and unfinished
// checksums the kernel hands over, the flow gives packets of at most the MTU whose checksums
// the receiving stack accepts, in an order that lets every byte arrive.
TEST_F(TunDeviceTest, ABulkTCPStreamCrossesTheDeviceInPacketsOfAtMostTheMTU) {
  TunTunnelSystem system([](std::optional<Error>) {}, "tbulk%d");
  bool applied = false;
  system.setTunnelNetworkSettings(tunnelSettings(), [&](std::optional<Error> error) {
    EXPECT_FALSE(error) << error->what();
    applied = true;
  });
  EventLoop::runWhile([&] { return !applied; }, 60, "!applied");

  constexpr std::size_t total = 4u << 20;
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(49160);
  inet_pton(AF_INET, "10.7.0.2", &local.sin_addr);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  std::atomic<std::size_t> received{0};
  std::atomic<bool> intact{true};
  std::atomic<bool> finished{false};
  std::atomic<int> sinkSocket{-1}, sourceSocket{-1};
  std::thread sink([&] {
    const int peer = ::accept(listener, nullptr, nullptr);
    sinkSocket = peer;
    std::vector<unsigned char> buffer(1 << 16);
    for (ssize_t n; peer >= 0 && (n = ::recv(peer, buffer.data(), buffer.size(), 0)) > 0;) {
      for (ssize_t i = 0; i < n; ++i) {
        if (buffer[i] != static_cast<unsigned char>((received + i) % 251)) intact = false;
      }
      received += static_cast<std::size_t>(n);
    }
    if (peer >= 0) ::close(peer);
    finished = true;
    // The loop may be waiting for a packet that no longer comes: wake it to see `finished`.
    EventLoop::post([] {});
  });
  std::thread source([&] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sourceSocket = fd;
    sockaddr_in from = local;
    from.sin_port = 0;
    sockaddr_in to = local;
    inet_pton(AF_INET, "10.7.0.1", &to.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
      std::vector<unsigned char> data(total);
      for (std::size_t i = 0; i < total; ++i) data[i] = static_cast<unsigned char>(i % 251);
      for (std::size_t sent = 0; sent < total;) {
        const ssize_t n = ::send(fd, data.data() + sent, total - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
    }
    ::close(fd);
  });

  std::size_t packets = 0, oversized = 0, badChecksums = 0;
  // A read still outstanding at the end completes into nothing.
  auto live = std::make_shared<bool>(true);
  std::function<void()> reflect = [&] {
    system.packetFlow().readPackets([&, live](PacketFlow::Packets batch, std::vector<int>) {
      if (!*live) return;
      for (auto& packet : batch) {
        ++packets;
        if (packet.size() > 1280) ++oversized;
        if (!testing_packets::checksumsValid(packet)) ++badChecksums;
        std::swap_ranges(packet.begin() + 12, packet.begin() + 16, packet.begin() + 16);
      }
      system.packetFlow().writePackets(batch, std::vector<int>(batch.size(), protocolFamilyIPv4));
      if (!finished) reflect();
    });
  };
  reflect();
  try {
    EventLoop::runWhile([&] { return !finished; }, 60, "!finished");
  } catch (const std::exception& e) {
    // Unblock both threads so that the test fails instead of aborting.
    ADD_FAILURE() << e.what();
    ::shutdown(listener, SHUT_RDWR);
    ::shutdown(sinkSocket, SHUT_RDWR);
    ::shutdown(sourceSocket, SHUT_RDWR);
  }
  *live = false;
  EventLoop::runUntilIdle();
  source.join();
  sink.join();
  ::close(listener);
  EXPECT_EQ(received, total);
  EXPECT_TRUE(intact);
  EXPECT_GT(packets, total / 1240);
  EXPECT_EQ(oversized, 0u);
  EXPECT_EQ(badChecksums, 0u);
  // The packets written back went in as large segments, which the kernel took: fewer arrived
  // on the interface than were written, and none was refused. How many are joined depends on
  // how many each read returns and how many wait for one write, which a busy machine lowers
  // (under four to one seen while the whole suite ran, 1.9 to one under the thread checker
  // beside other tests), so the bound asks for four to three; packets written one by one would
  // arrive one for one.
  const auto written = receivedOn(system.device().name());
  EXPECT_LT(written.packets * 4, packets * 3) << written.packets << " of " << packets;
  EXPECT_EQ(written.errors + written.dropped, 0);
}

}  // namespace
}  // namespace tamrel
