// The widget snapshot loader against the extensions' loopback service (on a thread of its own),
// beside a plain request of the same answer over the same road: the loader's own share is the
// record read twice, the typed decoding and the saved copy's encoding and keychain write. Then
// the offline path alone (an unreachable network, the saved copy read from the keychain) for the
// fixture and for a saved copy close to the 262,144-byte limit. The loader without its write and
// the keychain write alone show where a fresh load's time goes: the write is synced to disk.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/json/array.hpp>

#include "bench/summary_reporter.hpp"
#include "core/client/api.hpp"
#include "core/client/encrypted_keychain.hpp"
#include "extensions/widgets/widget_snapshot.hpp"
#include "hosts/common/extension_process.hpp"
#include "platform/async/task.hpp"
#include "platform/errors/error.hpp"
#include "testing/direct_demo/temporary_directory.hpp"
#include "testing/extension_doubles/extension_doubles.hpp"

namespace tamrel {
namespace {

namespace asio = boost::asio;

struct Setup {
  TemporaryDirectory directory;
  std::unique_ptr<ExtensionDoubles> doubles;
  std::unique_ptr<ExtensionProcess> process;

  Setup() {
    doubles = std::make_unique<ExtensionDoubles>(directory.path / "doubles");
    std::vector<std::string> args = doubles->arguments();
    process = std::make_unique<ExtensionProcess>(readExtensionOptions(args));
  }

  // The runtime's snapshot: the fixture, plus warnings adding about `padding` bytes.
  void snapshotWithPadding(std::size_t padding) {
    doubles->onLoop([this, padding] {
      boost::json::object snapshot = WidgetsRuntime::fixture(1.8e9);
      if (padding > 0) {
        boost::json::array warnings;
        for (std::size_t i = 0; i < padding / 1'000; ++i)
          warnings.emplace_back(std::string(990, 'w'));
        snapshot["warnings"] = std::move(warnings);
      }
      doubles->widgets().setSnapshot(std::move(snapshot));
      return 0;
    });
  }
};

Setup& setup() {
  static Setup* s = new Setup();
  return *s;
}

void BM_LoaderFresh(benchmark::State& state) {
  Setup& s = setup();
  s.snapshotWithPadding(0);
  API::resetCaches();
  for (auto _ : state) {
    WidgetSnapshotResult result = runUntilComplete(WidgetSnapshotLoader::load());
    if (!result.snapshot) state.SkipWithError(result.message.c_str());
  }
}

void BM_LoaderSavedCopy(benchmark::State& state) {
  Setup& s = setup();
  s.snapshotWithPadding(static_cast<std::size_t>(state.range(0)));
  API::resetCaches();
  // One fresh load keeps the copy; then every load finds the network unreachable.
  WidgetSnapshotResult first = runUntilComplete(WidgetSnapshotLoader::load());
  if (!first.snapshot) state.SkipWithError(first.message.c_str());
  auto bytes = EncryptedKeychain::load("widget-snapshot-v1");
  state.counters["saved_bytes"] = bytes ? static_cast<double>(bytes->size()) : 0;
  auto offline = []() -> asio::awaitable<WidgetSnapshot> {
    throw url_error::make(url_error::notConnectedToInternet);
    co_return WidgetSnapshot{};
  };
  for (auto _ : state) {
    WidgetSnapshotResult result = runUntilComplete(WidgetSnapshotLoader::load({}, offline));
    if (!result.cached) state.SkipWithError(result.message.c_str());
  }
}

// The same answer as a plain request of a new engine, as the loader makes one.
void BM_PlainRequest(benchmark::State& state) {
  Setup& s = setup();
  s.snapshotWithPadding(0);
  API::resetCaches();
  RequestOptions fresh;
  fresh.fresh = true;
  for (auto _ : state) {
    API api;
    benchmark::DoNotOptimize(runUntilComplete(api.request<CardValue>("widgets", fresh)));
  }
}
// The loader with a saved copy that is never written.
void BM_LoaderNoWrite(benchmark::State& state) {
  Setup& s = setup();
  s.snapshotWithPadding(0);
  for (auto _ : state) {
    WidgetSnapshotResult result = runUntilComplete(WidgetSnapshotLoader::load(
        {}, {}, {}, [](std::span<const std::uint8_t>, std::string_view) {}));
    if (!result.snapshot) state.SkipWithError(result.message.c_str());
  }
}

// The saved copy's keychain write alone (the store syncs each write to disk).
void BM_SavedCopyWriteOnly(benchmark::State& state) {
  setup();
  std::vector<std::uint8_t> bytes(1'093, 'x');
  for (auto _ : state) {
    ++bytes[0];  // new content each time, as each fresh snapshot has a new date
    EncryptedKeychain::save(bytes, "widget-snapshot-bench");
  }
}

BENCHMARK(BM_LoaderFresh)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_LoaderNoWrite)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PlainRequest)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SavedCopyWriteOnly)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_LoaderSavedCopy)->Arg(0)->Arg(250'000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tamrel

int main(int argc, char** argv) {
  return tamrel::bench::runWithSummary(argc, argv, {});
}
