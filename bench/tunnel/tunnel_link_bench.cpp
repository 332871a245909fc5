// Echo through the tunnel with a lab link, next to the same echo over plain loopback TCP, in one
// run and one network namespace: round trips per second with small messages, bytes per second
// with large ones. TamrelLocalAutomation runs as a child process against the lab double of this
// process; after the runs the tunnel process's peak resident memory is printed (goal: under
// 15 MB).
//
// Path to the tunnel: first argument that is not a benchmark flag, else next to this program.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include <benchmark/benchmark.h>

#include "testing/network_namespace/network_namespace.hpp"
#include "testing/tunnel_run/tunnel_run.hpp"

namespace {

using namespace tamrel;

std::unique_ptr<TunnelRun> run;

void echo(benchmark::State& state, const char* from, const char* to, std::uint16_t port) {
  const auto size = static_cast<std::size_t>(state.range(0));
  EchoServer server(from, port);
  EchoClient client(from, to, port);
  for (auto _ : state) {
    if (!client.roundTrip(size)) {
      state.SkipWithError("the echo did not come back");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}

// 10.7.0.2 -> 10.7.0.1:49152 crosses the TUN device, the sealed WebSocket and the double, and
// comes back to the echo server on 10.7.0.2:49152.
void BM_TunnelEcho(benchmark::State& state) { echo(state, "10.7.0.2", "10.7.0.1", 49152); }
void BM_LoopbackEcho(benchmark::State& state) { echo(state, "127.0.0.1", "127.0.0.1", 49200); }

BENCHMARK(BM_TunnelEcho)->Arg(64)->Arg(1024)->Arg(256 * 1024)->UseRealTime();
BENCHMARK(BM_LoopbackEcho)->Arg(64)->Arg(1024)->Arg(256 * 1024)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const auto& space = enterPrivateNetworkNamespace();
  if (!space.entered) {
    std::printf("bench-tunnel-link skipped: %s\n", space.reason.c_str());
    return 0;
  }
  std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe").parent_path() /
                                     "../../hosts/local_automation/TamrelLocalAutomation";
  if (argc > 1 && argv[1][0] != '-') {
    executable = argv[1];
    --argc;
    ++argv;
  }
  benchmark::Initialize(&argc, argv);
  try {
    run = std::make_unique<TunnelRun>(executable);
    if (run->probe(2000) != "started" || !run->waitConnected()) {
      std::printf("the lab link did not connect: %s\n", run->send("status").c_str());
      return 1;
    }
  } catch (const std::exception& e) {
    std::printf("bench-tunnel-link: %s\n", e.what());
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  std::printf("tunnel process peak resident memory: %.1f MB (goal: under 15 MB)\n",
              static_cast<double>(run->peakResidentKilobytes()) / 1024.0);
  std::printf("tunnel status: %s\n", run->send("status").c_str());
  run.reset();
  benchmark::Shutdown();
  return 0;
}
