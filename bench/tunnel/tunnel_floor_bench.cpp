// How fast can a 64-byte echo cross a tunnel of the local automation tunnel's shape on this
// machine, whatever the tunnel does with its packets? Two relays that do no work stand in for
// the tunnel, beside plain loopback TCP in the same run:
//
//   one process:   a relay process reads each packet from a TUN device, swaps its IPv4
//                  addresses and writes it back (a tunnel with its reflector built in);
//   two processes: relay A reads the TUN device and sends each packet over loopback TCP to
//                  relay B, which swaps the addresses and sends it back; A writes it to the
//                  device (the tunnel and its lab server, each in a process of its own, as
//                  bench-tunnel-link runs them).
//
// Neither relay seals, frames or checks anything, so their figures bound what any tunnel of
// that shape can reach here. Runs in a network namespace of its own; needs CAP_NET_ADMIN.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/summary_reporter.hpp"
#include "platform/tunnel/offloaded_packets.hpp"
#include "platform/tunnel/tun_device.hpp"
#include "testing/network_namespace/network_namespace.hpp"
#include "testing/tunnel_run/tunnel_run.hpp"

namespace {

using namespace tamrel;

constexpr std::uint16_t echoPort = 49152;
constexpr std::uint16_t loopbackPort = 49200;
constexpr std::size_t readSize = VirtioNetHeader::size + 65536;

// A TUN device set up as the tunnel sets up its own: `local`/30, a host route to `remote`
// through the device, MTU 1280.
std::unique_ptr<TunDevice> makeDevice(const char* local, const char* remote) {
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

// Swaps the source and destination addresses of the IPv4 packet behind the device's header,
// which sends it back to where it came from; checksums stay valid (the sum does not change).
void reflect(std::uint8_t* read, std::size_t size) {
  constexpr std::size_t ip = VirtioNetHeader::size;
  if (size < ip + 20 || (read[ip] >> 4) != 4) return;
  std::uint8_t source[4];
  std::memcpy(source, read + ip + 12, 4);
  std::memmove(read + ip + 12, read + ip + 16, 4);
  std::memcpy(read + ip + 16, source, 4);
}

bool readExactly(int fd, void* into, std::size_t size) {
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

bool writeExactly(int fd, const void* from, std::size_t size) {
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

void waitReadable(int fd) {
  pollfd wanted{fd, POLLIN, 0};
  while (::poll(&wanted, 1, -1) < 0 && errno == EINTR) {
  }
}

// Starts `body` in a child process that dies with this one.
pid_t startChild(void (*body)(int, int), int first, int second) {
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
void reflectInPlace(int device, int) {
  std::vector<std::uint8_t> buffer(readSize);
  for (;;) {
    waitReadable(device);
    for (;;) {
      const ssize_t n = ::read(device, buffer.data(), buffer.size());
      if (n <= 0) break;
      reflect(buffer.data(), static_cast<std::size_t>(n));
      if (::write(device, buffer.data(), static_cast<std::size_t>(n)) < 0 && errno != EAGAIN)
        return;
    }
  }
}

// Relay A: device -> connection as [2-byte length][packet], and back.
void relayToPeer(int device, int peer) {
  std::vector<std::uint8_t> buffer(2 + readSize);
  pollfd wanted[2] = {{device, POLLIN, 0}, {peer, POLLIN, 0}};
  for (;;) {
    if (::poll(wanted, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (wanted[0].revents & POLLIN) {
      for (;;) {
        const ssize_t n = ::read(device, buffer.data() + 2, readSize);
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

// Relay B: reflects every packet that arrives on the connection.
void reflectFromPeer(int listener, int) {
  const int peer = ::accept(listener, nullptr, nullptr);
  const int one = 1;
  ::setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::vector<std::uint8_t> buffer(2 + readSize);
  for (;;) {
    std::uint16_t length = 0;
    if (!readExactly(peer, &length, 2) || !readExactly(peer, buffer.data() + 2, length)) return;
    reflect(buffer.data() + 2, length);
    std::memcpy(buffer.data(), &length, 2);
    if (!writeExactly(peer, buffer.data(), 2 + std::size_t{length})) return;
  }
}

struct Relays {
  std::unique_ptr<TunDevice> single;  // 10.9.1.2 -> 10.9.1.1
  std::unique_ptr<TunDevice> paired;  // 10.9.2.2 -> 10.9.2.1
  std::vector<pid_t> children;

  Relays() {
    single = makeDevice("10.9.1.2", "10.9.1.1");
    paired = makeDevice("10.9.2.2", "10.9.2.1");
    children.push_back(startChild(reflectInPlace, single->descriptor(), -1));

    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("the relays' loopback listener failed");
    children.push_back(startChild(reflectFromPeer, listener, -1));
    ::close(listener);

    const int connection = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(connection, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("the relays could not connect");
    children.push_back(startChild(relayToPeer, paired->descriptor(), connection));
    ::close(connection);
  }
  ~Relays() {
    for (const pid_t child : children) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
  }
};

void echo(benchmark::State& state, const char* local, const char* remote, std::uint16_t port) {
  EchoServer server(local, port);
  EchoClient client(local, remote, port);
  for (int i = 0; i < 200; ++i) client.roundTrip(64);
  for (auto _ : state) {
    if (!client.roundTrip(64)) {
      state.SkipWithError("the echo did not come back");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_OneProcessRelayEcho(benchmark::State& state) {
  echo(state, "10.9.1.2", "10.9.1.1", echoPort);
}
void BM_TwoProcessRelayEcho(benchmark::State& state) {
  echo(state, "10.9.2.2", "10.9.2.1", echoPort);
}
void BM_LoopbackEcho(benchmark::State& state) {
  echo(state, "127.0.0.1", "127.0.0.1", loopbackPort);
}

BENCHMARK(BM_OneProcessRelayEcho)->UseRealTime();
BENCHMARK(BM_TwoProcessRelayEcho)->UseRealTime();
BENCHMARK(BM_LoopbackEcho)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const auto& space = enterPrivateNetworkNamespace();
  if (!space.entered) {
    std::printf("bench-tunnel-floor skipped: %s\n", space.reason.c_str());
    return 0;
  }
  std::unique_ptr<Relays> relays;
  try {
    relays = std::make_unique<Relays>();
  } catch (const std::exception& e) {
    std::printf("bench-tunnel-floor: %s\n", e.what());
    return 1;
  }
  return bench::runWithSummary(argc, argv, [](bench::SummaryReporter& r) {
    const double loopback = r.seconds("BM_LoopbackEcho/real_time");
    for (const auto& [run, label] :
         {std::pair{"BM_OneProcessRelayEcho/real_time", "one-process relay"},
          std::pair{"BM_TwoProcessRelayEcho/real_time", "two-process relay"}}) {
      const double seconds = r.seconds(run);
      if (seconds > 0 && loopback > 0) {
        r.print(
            "64-byte echo through a %s that does no work: %.0f round trips/s, loopback %.0f/s: "
            "%.0f%%\n",
            label, 1.0 / seconds, 1.0 / loopback, 100.0 * loopback / seconds);
      }
    }
  });
}
