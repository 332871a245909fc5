// The request engine's costs. A cached read answered from the process-wide cache, next to
// decoding the same body alone (the difference is the engine's own work: the account-scope read
// of the keychain, the cache key and lookup). And a relayed 1 KiB read over the whole road on
// loopback (engine, network switch, encrypted transport and gate, direct transport, the service
// double over TLS), with the client's share of the time: everything except the awaits of the URL
// session.

#include <chrono>
#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/client/loopback_service.hpp"
#include "bench/summary_reporter.hpp"
#include "core/client/api.hpp"
#include "core/client/encrypted_transport.hpp"
#include "core/client/tamrel_network.hpp"
#include "platform/net/fake_url_session.hpp"

namespace tamrel {
namespace {

using Clock = std::chrono::steady_clock;
using Setup = bench::LoopbackService;

// A list answer of about `size` bytes.
std::string listOf(std::size_t size) {
  std::string text = R"({"projects":[)";
  for (int i = 0; text.size() + 40 < size; ++i)
    text += R"({"id":")" + std::to_string(i * 7919) + R"(","title":"Item )" + std::to_string(i) +
            R"("},)";
  text += R"({"id":"last"}]})";
  return text;
}

Setup& setup() {
  static Setup* instance = [] {
    auto* s = new Setup();
    s->record.enrolled = true;
    storeConnection(s->record);
    std::string body = listOf(1024);
    bool set = false;
    boost::asio::post(s->serviceLoop, [s, body, &set] {
      s->service->setRuntime([body](RuntimeRequest) -> boost::asio::awaitable<RuntimeResponse> {
        co_return RuntimeResponse{200, {{"Content-Type", "application/json"}}, body};
      });
      set = true;
    });
    while (!set) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return s;
  }();
  return *instance;
}

void BM_CachedGet(benchmark::State& state) {
  setup();
  auto relay = std::make_shared<FakeURLSession>();
  std::string body = listOf(static_cast<std::size_t>(state.range(0)));
  relay->setHandler([&](const URLRequest&) { return FakeURLSession::Reply::status(200, body); });
  TamrelNetwork::Routes routes(
      [relay](URLRequest request) { return relay->data(std::move(request)); }, nullptr);
  API::resetCaches();
  API api(std::make_shared<FakeURLSession>());
  runUntilComplete(api.request<CardValue>("projects"));
  for (auto _ : state)
    benchmark::DoNotOptimize(runUntilComplete(api.request<CardValue>("projects")));
  if (relay->requests().size() != 1) state.SkipWithError("the cache was not used");
  API::resetCaches();
}

void BM_DecodeOnly(benchmark::State& state) {
  std::string body = listOf(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(coding::decode<CardValue>(body));
}

void BM_RelayedRoadTrip(benchmark::State& state) {
  Setup& s = setup();
  EncryptedTransport encrypted(std::make_shared<FakeURLSession>(), s.transport.get());
  TamrelNetwork::Routes routes(
      [&encrypted](URLRequest request) { return encrypted.data(std::move(request)); }, nullptr);
  API::resetCaches();
  API api(std::make_shared<FakeURLSession>());
  Clock::duration total{}, waited{};
  for (auto _ : state) {
    auto before = s.session->waited;
    auto start = Clock::now();
    CardValue reply = runUntilComplete(api.request<CardValue>("widgets"));
    total += Clock::now() - start;
    waited += s.session->waited - before;
    benchmark::DoNotOptimize(reply);
  }
  double clientSeconds = std::chrono::duration<double>(total - waited).count();
  state.counters["client_us"] =
      benchmark::Counter(clientSeconds * 1e6, benchmark::Counter::kAvgIterations);
  state.counters["client_pct"] =
      100.0 * clientSeconds / std::chrono::duration<double>(total).count();
  API::resetCaches();
}

BENCHMARK(BM_CachedGet)->Arg(1024)->Arg(65536)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeOnly)->Arg(1024)->Arg(65536)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RelayedRoadTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

void summarize(bench::SummaryReporter& r) {
  for (int size : {1024, 65536}) {
    char cached[64], decode[64];
    std::snprintf(cached, sizeof cached, "BM_CachedGet/%d", size);
    std::snprintf(decode, sizeof decode, "BM_DecodeOnly/%d", size);
    double c = r.seconds(cached), d = r.seconds(decode);
    if (c > 0 && d > 0)
      r.print("  cached GET of %d bytes: %.1f us, decoding alone %.1f us (%.2fx; goal within 2x)\n",
              size, c * 1e6, d * 1e6, c / d);
  }
  double road = r.seconds("BM_RelayedRoadTrip/real_time");
  if (road > 0) r.print("  relayed 1 KiB GET over the whole road: %.1f us wall\n", road * 1e6);
}

}  // namespace
}  // namespace tamrel

int main(int argc, char** argv) {
  return tamrel::bench::runWithSummary(argc, argv, tamrel::summarize);
}
