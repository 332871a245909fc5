// The request engine's own cost: a cached read answered from the process-wide cache, next to
// decoding the same body alone (the difference is the engine's own work: the account-scope read
// of the keychain, the cache key and lookup, the copy of the answer). The whole road is
// bench-engine's.

#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/summary_reporter.hpp"
#include "bench/thread_cpu.hpp"
#include "core/client/api.hpp"
#include "core/client/tamrel_network.hpp"
#include "platform/async/task.hpp"
#include "platform/keychain/keychain.hpp"
#include "platform/net/fake_url_session.hpp"
#include "testing/direct_demo/temporary_directory.hpp"
#include "testing/direct_demo/test_device.hpp"

namespace tamrel {
namespace {

// A list answer of about `size` bytes.
std::string listOf(std::size_t size) {
  std::string text = R"({"projects":[)";
  for (int i = 0; text.size() + 40 < size; ++i)
    text += R"({"id":")" + std::to_string(i * 7919) + R"(","title":"Item )" + std::to_string(i) +
            R"("},)";
  text += R"({"id":"last"}]})";
  return text;
}

// A throwaway keychain holding an enrolled connection record: the account scope of the caches.
struct Keychain {
  Keychain() {
    configureKeychain({directory.path / "keychain", {"TEAM.com.velmoran.tamrel.shared"}});
    TestDevice device = TestDevice::make("bench");
    device.record.enrolled = true;
    storeConnection(device.record);
  }
  ~Keychain() { configureKeychain({}); }
  TemporaryDirectory directory;
};

// Reads per turn: one task awaits them in sequence, as an extension's own task awaits its
// requests, so the figure is the engine's and not that of starting a task for each read.
constexpr int batch = 16;

// Cached reads of a list of range(0) bytes and decodings of the same body alone, in turn in
// each iteration, so that both meet the same load; the CPU time per read of each is a counter.
void BM_CachedAgainstDecode(benchmark::State& state) {
  static Keychain keychain;
  auto relay = std::make_shared<FakeURLSession>();
  std::string body = listOf(static_cast<std::size_t>(state.range(0)));
  relay->setHandler([&](const URLRequest&) { return FakeURLSession::Reply::status(200, body); });
  TamrelNetwork::Routes routes(
      [relay](URLRequest request) { return relay->data(std::move(request)); }, nullptr);
  API::resetCaches();
  API api(std::make_shared<FakeURLSession>());
  runUntilComplete(api.request<CardValue>("projects"));
  auto cachedReads = [&api]() -> boost::asio::awaitable<void> {
    for (int i = 0; i < batch; ++i) {
      // Made before the co_await: GCC 12 destroys temporaries of a co_await expression twice.
      auto read = api.request<CardValue>("projects");
      CardValue value = co_await std::move(read);
      benchmark::DoNotOptimize(value);
    }
  };
  double cached = 0, decoded = 0;
  for (auto _ : state) {
    double start = bench::threadCPUSeconds();
    runUntilComplete(cachedReads());
    double middle = bench::threadCPUSeconds();
    for (int i = 0; i < batch; ++i) benchmark::DoNotOptimize(coding::decode<CardValue>(body));
    double end = bench::threadCPUSeconds();
    cached += middle - start;
    decoded += end - middle;
  }
  if (relay->requests().size() != 1) state.SkipWithError("the cache was not used");
  API::resetCaches();
  const double reads = static_cast<double>(state.iterations()) * batch;
  state.counters["cached_us"] = cached * 1e6 / reads;
  state.counters["decode_us"] = decoded * 1e6 / reads;
}

BENCHMARK(BM_CachedAgainstDecode)->Arg(1024)->Arg(65536)->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)->DisplayAggregatesOnly();

// CPU time, measured in turn: stable on a loaded machine.
void summarize(bench::SummaryReporter& r) {
  for (int size : {1024, 65536}) {
    const std::string run = "BM_CachedAgainstDecode/" + std::to_string(size);
    double cached = r.counter(run, "cached_us"), decode = r.counter(run, "decode_us");
    if (cached <= 0 || decode <= 0) continue;
    char note[96];
    std::snprintf(note, sizeof note, "%.1f us vs %.1f us of CPU", cached, decode);
    r.row(size == 1024 ? bench::rows::kCachedGet1K : bench::rows::kCachedGet64K, cached / decode,
          bench::atMost(2), note);
  }
}

}  // namespace
}  // namespace tamrel

int main(int argc, char** argv) {
  return tamrel::bench::runWithSummary(argc, argv, tamrel::summarize);
}
