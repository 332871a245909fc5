// The request engine's own cost: a cached read answered from the process-wide cache, next to
// decoding the same body alone (the difference is the engine's own work: the account-scope read
// of the keychain, the cache key and lookup). The whole road is bench-engine's.

#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/summary_reporter.hpp"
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

void BM_CachedGet(benchmark::State& state) {
  static Keychain keychain;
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

BENCHMARK(BM_CachedGet)->Arg(1024)->Arg(65536)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeOnly)->Arg(1024)->Arg(65536)->Unit(benchmark::kMicrosecond);

// CPU time, stable on a loaded machine.
void summarize(bench::SummaryReporter& r) {
  for (int size : {1024, 65536}) {
    double cached = r.cpuSeconds("BM_CachedGet/" + std::to_string(size));
    double decode = r.cpuSeconds("BM_DecodeOnly/" + std::to_string(size));
    if (cached <= 0 || decode <= 0) continue;
    char note[96];
    std::snprintf(note, sizeof note, "%.1f us vs %.1f us of CPU", cached * 1e6, decode * 1e6);
    r.row(size == 1024 ? bench::rows::kCachedGet1K : bench::rows::kCachedGet64K, cached / decode,
          bench::atMost(2), note);
  }
}

}  // namespace
}  // namespace tamrel

int main(int argc, char** argv) {
  return tamrel::bench::runWithSummary(argc, argv, tamrel::summarize);
}
