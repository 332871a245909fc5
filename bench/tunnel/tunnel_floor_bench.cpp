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
// that shape can reach here. Then the tunnel itself (TamrelLocalAutomation against the lab
// double, as bench-tunnel-link runs it) and the two-process relay take turns, a round of round
// trips each, so both see the same load of the machine: the goal row is the tunnel's rate as a
// share of the relay's, the median over the rounds. Runs in a network namespace of its own;
// needs CAP_NET_ADMIN.
//
// Path to the tunnel: first argument that is not a benchmark flag, else next to this program.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/summary_reporter.hpp"
#include "bench/tunnel/bench_support.hpp"
#include "bench/tunnel/null_relay.hpp"
#include "testing/network_namespace/network_namespace.hpp"
#include "testing/tunnel_run/tunnel_run.hpp"

namespace {

using namespace tamrel;
using bench::NullRelay;

constexpr std::uint16_t echoPort = 49152;
constexpr std::uint16_t loopbackPort = 49200;

struct Relays {
  NullRelay single{"10.9.1.2", "10.9.1.1", bench::reflectInPlace};
  NullRelay paired{"10.9.2.2", "10.9.2.1", bench::relayToPeer, bench::reflectFromPeer};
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

// --- The tunnel beside the two-process relay, in turns ------------------------------------

// Seconds that one 64-byte round trip takes; a negative value when it did not come back.
double roundTripSeconds(EchoClient& client) {
  const auto start = std::chrono::steady_clock::now();
  if (!client.roundTrip(64)) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// `pairs` 64-byte round trips through the tunnel and as many through the two-process relay,
// taking turns one round trip at a time (each pair in the other order than the last), so both
// see the same moment of the machine; prints the median round trips and the goal row. False
// when the tunnel did not carry the echo.
bool tunnelBesideRelay(const std::filesystem::path& executable, int pairs) {
  TunnelRun run(executable);
  if (run.probe(600) != "started" || !run.waitConnected()) {
    std::printf("the lab link did not connect: %s\n", run.send("status").c_str());
    return false;
  }
  std::vector<double> tunnel, relay;
  {
    std::uint16_t tunnelPort = 0, relayPort = 0;
    auto tunnelServer = bench::serverOnFreePort<EchoServer>("10.7.0.2", tunnelPort);
    EchoClient tunnelClient("10.7.0.2", "10.7.0.1", tunnelPort);
    auto relayServer = bench::serverOnFreePort<EchoServer>("10.9.2.2", relayPort);
    EchoClient relayClient("10.9.2.2", "10.9.2.1", relayPort);
    for (int i = 0; i < 200; ++i) {
      roundTripSeconds(tunnelClient);
      roundTripSeconds(relayClient);
    }
    for (int i = 0; i < pairs; ++i) {
      const bool relayFirst = i % 2 == 0;
      const double first = roundTripSeconds(relayFirst ? relayClient : tunnelClient);
      const double second = roundTripSeconds(relayFirst ? tunnelClient : relayClient);
      if (first < 0 || second < 0) {
        std::printf("an echo did not come back (pair %d)\n", i);
        return false;
      }
      relay.push_back(relayFirst ? first : second);
      tunnel.push_back(relayFirst ? second : first);
    }
  }
  // Round trips a second as the echo runs them (all of them over their whole time), and from the
  // median round trip, which leaves out the waits for a busy machine's processors.
  const auto total = [](const std::vector<double>& v) {
    double sum = 0;
    for (double x : v) sum += x;
    return sum;
  };
  const double tunnelRate = pairs / total(tunnel), relayRate = pairs / total(relay);
  const double share = 100.0 * tunnelRate / relayRate, goal = 85.0;
  const double medianShare = 100.0 * bench::medianOf(relay) / bench::medianOf(tunnel);
  std::printf(
      "64-byte echo in turns (%d round trips each): tunnel %.0f round trips/s, two-process relay "
      "that does no work %.0f/s: %.0f%%; median round trips %.1f and %.1f us: %.0f%%\n",
      pairs, tunnelRate, relayRate, share, 1e6 * bench::medianOf(tunnel),
      1e6 * bench::medianOf(relay), medianShare);
  char note[200];
  std::snprintf(note, sizeof note,
                "tunnel %.0f vs relay %.0f round trips/s, %d each taken in turns; from the median "
                "round trips %.0f%%; load %.1f",
                tunnelRate, relayRate, pairs, medianShare, bench::loadAverage());
  bench::printGoalRow(bench::rows::kTunnelEcho, share, bench::atLeast(goal, "%"), note);
  std::fflush(stdout);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const auto& space = enterPrivateNetworkNamespace();
  if (!space.entered) {
    std::printf("bench-tunnel-floor skipped: %s\n", space.reason.c_str());
    return 0;
  }
  const std::filesystem::path executable = bench::tunnelExecutable(argc, argv);
  std::unique_ptr<Relays> relays;
  try {
    relays = std::make_unique<Relays>();
  } catch (const std::exception& e) {
    std::printf("bench-tunnel-floor: %s\n", e.what());
    return 1;
  }
  const int status = bench::runWithSummary(argc, argv, [](bench::SummaryReporter& r) {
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
  if (status != 0) return status;
  try {
    return tunnelBesideRelay(executable, 10000) ? 0 : 1;
  } catch (const std::exception& e) {
    std::printf("bench-tunnel-floor: %s\n", e.what());
    return 1;
  }
}
