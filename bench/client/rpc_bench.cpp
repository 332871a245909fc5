// A private RPC round trip on loopback against the service double over TLS, with request and
// reply bodies of 1 KiB and 1 MiB. Next to the wall time it reports the time spent in the client
// itself: everything of the round trip except the awaits of the URL session (which cover the
// network, TLS and the double's own work, all on the same loop). That is the envelope, framing,
// sealing, opening, inflating, JSON and the keychain reads of the connection checks.

#include <chrono>
#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/client/loopback_service.hpp"
#include "bench/summary_reporter.hpp"
#include "core/routing/routing_state_store.hpp"

namespace tamrel {
namespace {

using Clock = std::chrono::steady_clock;
using Setup = bench::LoopbackService;
constexpr std::size_t kib = 1024;
constexpr std::size_t mib = 1024 * 1024;

Setup& setup() {
  static Setup instance;
  return instance;
}

// A JSON-like body of `size` bytes, compressible as workspace replies are.
Bytes bodyOf(std::size_t size) {
  std::string text = "[";
  for (int i = 0; text.size() < size; ++i)
    text += R"({"id":")" + std::to_string(i * 7919) + R"(","title":"Item )" + std::to_string(i) +
            R"("},)";
  text.resize(size);
  return Bytes(text.begin(), text.end());
}

void BM_RPCRoundTrip(benchmark::State& state) {
  Setup& s = setup();
  Bytes body = bodyOf(static_cast<std::size_t>(state.range(0)));
  std::string path(DirectWorkspaceTransport::prefix);
  path += "workspace";
  Clock::duration total{}, waited{};
  for (auto _ : state) {
    auto before = s.session->waited;
    auto start = Clock::now();
    auto [reply, response] =
        runUntilComplete(s.transport->rpcRequest(path, "POST", body, {}, s.record, 90, false));
    total += Clock::now() - start;
    waited += s.session->waited - before;
    if (response.statusCode != 200 || reply.size() != body.size()) state.SkipWithError("bad reply");
  }
  double clientSeconds = std::chrono::duration<double>(total - waited).count();
  state.counters["client_us"] =
      benchmark::Counter(clientSeconds * 1e6, benchmark::Counter::kAvgIterations);
  state.counters["client_pct"] =
      100.0 * clientSeconds / std::chrono::duration<double>(total).count();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size() * 2));
}

// One connection check (a keychain read and decode of the record): an RPC makes seven.
void BM_ConnectionCheck(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) ensureConnectionUnchanged(s.record);
}

BENCHMARK(BM_ConnectionCheck)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RPCRoundTrip)->Arg(kib)->Arg(mib)->Unit(benchmark::kMicrosecond)->UseRealTime();

void summarize(bench::SummaryReporter& r) {
  for (std::size_t size : {kib, mib}) {
    char run[64];
    std::snprintf(run, sizeof run, "BM_RPCRoundTrip/%zu/real_time", size);
    double wall = r.seconds(run);
    if (wall <= 0) continue;
    r.print("  %s round trip: %.1f us wall\n", size == kib ? "1 KiB" : "1 MiB", wall * 1e6);
  }
  double check = r.seconds("BM_ConnectionCheck");
  if (check > 0) r.print("  connection check: %.1f us each, seven per RPC\n", check * 1e6);
  r.print("  client work is the client_us counter (share: client_pct; goal for 1 KiB: < 10%%)\n");
}

}  // namespace
}  // namespace tamrel

int main(int argc, char** argv) {
  return tamrel::bench::runWithSummary(argc, argv, tamrel::summarize);
}
