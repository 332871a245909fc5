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
//   two processes over TLS: the two-process relay with TLS on its loopback connection, each
//                  message one record: the transport the tunnel's lab link must speak, and
//                  nothing else;
//   the lab link:  the TLS relay speaking the whole lab link's protocol: each packet sealed
//                  with the lab packet cipher, framed as a WebSocket message (masked from the
//                  tunnel's side) and opened at the other end; what any tunnel and its lab
//                  server must do, and nothing else.
//
// No relay checks, queues or schedules anything, so their figures bound what any tunnel of that
// shape can reach here. Then the tunnel itself (TamrelLocalAutomation against the lab double, as
// bench-tunnel-link runs it) and the three two-process relays take turns, 250 round trips each,
// so all see the same load of the machine: the goal row is the tunnel's rate as a share of the
// plain relay's, and its note gives the lab-link relay's share of the plain relay's. Runs in a
// network namespace of its own; needs CAP_NET_ADMIN.
//
// Path to the tunnel: first argument that is not a benchmark flag, else next to this program.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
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
  NullRelay tls{"10.9.3.2", "10.9.3.1", bench::tlsRelayToPeer, bench::tlsReflectFromPeer};
  NullRelay lab{"10.9.4.2", "10.9.4.1", bench::labRelayToPeer, bench::labReflectFromPeer};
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
void BM_TLSRelayEcho(benchmark::State& state) {
  echo(state, "10.9.3.2", "10.9.3.1", echoPort);
}
void BM_LabLinkRelayEcho(benchmark::State& state) {
  echo(state, "10.9.4.2", "10.9.4.1", echoPort);
}
void BM_LoopbackEcho(benchmark::State& state) {
  echo(state, "127.0.0.1", "127.0.0.1", loopbackPort);
}

BENCHMARK(BM_OneProcessRelayEcho)->UseRealTime();
BENCHMARK(BM_TwoProcessRelayEcho)->UseRealTime();
BENCHMARK(BM_TLSRelayEcho)->UseRealTime();
BENCHMARK(BM_LabLinkRelayEcho)->UseRealTime();
BENCHMARK(BM_LoopbackEcho)->UseRealTime();

// --- The tunnel beside the two-process relay, in turns ------------------------------------

// Seconds that one 64-byte round trip takes; a negative value when it did not come back.
double roundTripSeconds(EchoClient& client) {
  const auto start = std::chrono::steady_clock::now();
  if (!client.roundTrip(64)) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

enum { tunnel, relay, tls, lab, paths };
using Taken = std::array<std::vector<double>, paths>;

// `rounds` 64-byte round trips through each path, `inARow` of them on one path before the next
// path's (each round in another order), so all see the same moments of the machine; the seconds
// each took, by path. Empty when an echo did not come back.
std::optional<Taken> echoInTurns(std::vector<std::unique_ptr<EchoClient>>& clients, int rounds,
                                 int inARow) {
  Taken seconds;
  for (int i = 0; i < rounds / inARow; ++i) {
    for (int k = 0; k < paths; ++k) {
      const int which = (i + k) % paths;
      for (int j = 0; j < inARow; ++j) {
        const double taken = roundTripSeconds(*clients[which]);
        if (taken < 0) {
          std::printf("an echo did not come back (round %d)\n", i);
          return std::nullopt;
        }
        seconds[which].push_back(taken);
      }
    }
  }
  return seconds;
}

// Round trips a second as the echo ran them (all of them over their whole time).
double rateOf(const std::vector<double>& seconds) {
  double sum = 0;
  for (double x : seconds) sum += x;
  return static_cast<double>(seconds.size()) / sum;
}

// The tunnel beside the three two-process relays, in turns: the goal row from an echo that runs
// on, 250 round trips on a path before the next path's turn, as an echo through a tunnel runs
// (each process's code and data stay in the processor's caches from one round trip to the
// next); then one round trip a turn, where each round trip finds them cold after the other
// paths' turns, printed beside it. Prints the rates and the goal row. False when the tunnel did
// not carry the echo.
bool tunnelBesideRelays(const std::filesystem::path& executable, int rounds) {
  TunnelRun run(executable);
  if (run.probe(600) != "started" || !run.waitConnected()) {
    std::printf("the lab link did not connect: %s\n", run.send("status").c_str());
    return false;
  }
  struct Path {
    const char* local;
    const char* remote;
  };
  const Path addresses[paths] = {{"10.7.0.2", "10.7.0.1"},
                                 {"10.9.2.2", "10.9.2.1"},
                                 {"10.9.3.2", "10.9.3.1"},
                                 {"10.9.4.2", "10.9.4.1"}};
  std::vector<std::unique_ptr<EchoServer>> servers;
  std::vector<std::unique_ptr<EchoClient>> clients;
  for (const Path& path : addresses) {
    std::uint16_t port = 0;
    servers.push_back(bench::serverOnFreePort<EchoServer>(path.local, port));
    clients.push_back(std::make_unique<EchoClient>(path.local, path.remote, port));
  }
  for (int i = 0; i < 200; ++i)
    for (auto& client : clients) roundTripSeconds(*client);

  constexpr int inARow = 250;
  const auto running = echoInTurns(clients, rounds, inARow);
  if (!running) return false;
  const auto& seconds = *running;
  const double tunnelRate = rateOf(seconds[tunnel]), relayRate = rateOf(seconds[relay]),
               tlsRate = rateOf(seconds[tls]), labRate = rateOf(seconds[lab]);
  const double share = 100.0 * tunnelRate / relayRate, goal = 85.0;
  const double labShare = 100.0 * labRate / relayRate;
  const double medianShare =
      100.0 * bench::medianOf(seconds[relay]) / bench::medianOf(seconds[tunnel]);
  std::printf(
      "64-byte echo in turns of %d round trips (%d round trips each): tunnel %.0f round trips/s, "
      "two-process relay that does no work %.0f/s: %.0f%%; median round trips %.1f and %.1f us: "
      "%.0f%%\n"
      "the same relay speaking TLS and nothing else %.0f/s (%.0f%% of the relay), the lab link's "
      "whole protocol and nothing else %.0f/s (%.0f%%); the tunnel makes %.0f%% of the latter's\n",
      inARow, rounds, tunnelRate, relayRate, share, 1e6 * bench::medianOf(seconds[tunnel]),
      1e6 * bench::medianOf(seconds[relay]), medianShare, tlsRate, 100.0 * tlsRate / relayRate,
      labRate, labShare, 100.0 * tunnelRate / labRate);

  const auto cold = echoInTurns(clients, rounds, 1);
  if (!cold) return false;
  const auto& one = *cold;
  std::printf(
      "one round trip a turn (%d each), caches cold: tunnel %.0f round trips/s, the relay that "
      "does no work %.0f/s: %.0f%%; the lab link's protocol and nothing else %.0f/s (%.0f%%)\n",
      rounds, rateOf(one[tunnel]), rateOf(one[relay]),
      100.0 * rateOf(one[tunnel]) / rateOf(one[relay]), rateOf(one[lab]),
      100.0 * rateOf(one[lab]) / rateOf(one[relay]));

  char note[320];
  std::snprintf(note, sizeof note,
                "tunnel %.0f vs relay %.0f round trips/s, %d each in turns of %d; from the median "
                "round trips %.0f%%; the relay speaking the lab link's protocol and nothing else "
                "makes %.0f%% of the relay's (%.0f/s); load %.1f",
                tunnelRate, relayRate, rounds, inARow, medianShare, labShare, labRate,
                bench::loadAverage());
  bench::printGoalRow(bench::rows::kTunnelEcho, share, bench::atLeast(goal, "%"), note);
  std::fflush(stdout);
  return true;
}

// The summary of the relays' own echo runs, each beside loopback TCP.
void summarize(bench::SummaryReporter& r) {
  const double loopback = r.seconds("BM_LoopbackEcho/real_time");
  for (const auto& [run, label] :
       {std::pair{"BM_OneProcessRelayEcho/real_time", "one-process relay that does no work"},
        std::pair{"BM_TwoProcessRelayEcho/real_time", "two-process relay that does no work"},
        std::pair{"BM_TLSRelayEcho/real_time", "two-process relay that only speaks TLS"},
        std::pair{"BM_LabLinkRelayEcho/real_time",
                  "two-process relay that only speaks the lab link"}}) {
    const double seconds = r.seconds(run);
    if (seconds > 0 && loopback > 0) {
      r.print(
          "64-byte echo through a %s: %.0f round trips/s, loopback %.0f/s: "
          "%.0f%%\n",
          label, 1.0 / seconds, 1.0 / loopback, 100.0 * loopback / seconds);
    }
  }
}

// Everything after the flags: the relays, their own echo runs, then the tunnel beside them; the
// status of the program.
int runAll(const std::filesystem::path& executable) {
  const auto& space = enterPrivateNetworkNamespace();
  if (!space.entered) {
    std::printf("bench-tunnel-floor skipped: %s\n", space.reason.c_str());
    return 0;
  }
  // The relays' processes start before this process has threads.
  const auto relays = std::make_unique<Relays>();
  bench::runSummarized(summarize);
  return tunnelBesideRelays(executable, 10000) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) { return bench::runTunnelBench(argc, argv, runAll); }
