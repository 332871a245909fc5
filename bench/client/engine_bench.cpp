// The request engine end to end, as an extension's process uses it: `API` GETs over the whole
// road (engine, network switch, encrypted transport and relay gate, direct transport and its
// router) against the extensions' loopback service, beside plain HTTPS GETs of the same bodies
// from the same double over the same kind of session, in one run:
//
//   "widgets"     travels over the standard route (a standard GET needs no admission), its body
//                 the widget snapshot;
//   "work/notes"  travels sealed over the private RPC; the double's runtime answers both roads
//                 with the same echo of the request.
//
// The double runs in a process of its own, so the CPU column is the engine's process alone (its
// loop thread, where the URL session's transfers run too). Goal: the standard-route GET within
// 1.3x of the plain GET's wall time.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/forked_double.hpp"
#include "bench/summary_reporter.hpp"
#include "core/client/api.hpp"
#include "core/client/built_in.hpp"
#include "core/client/direct_workspace_transport.hpp"
#include "core/routing/routing_state_store.hpp"
#include "hosts/common/extension_process.hpp"
#include "platform/async/event_loop.hpp"
#include "platform/async/task.hpp"
#include "platform/json/json.hpp"
#include "platform/net/curl_url_session.hpp"
#include "testing/direct_demo/temporary_directory.hpp"
#include "testing/extension_doubles/extension_doubles.hpp"

namespace tamrel {
namespace {

constexpr const char* standardRoute = "widgets";
constexpr const char* privateRoute = "work/notes";

// The doubles' process, the engine's keychain and transports, and a plain session to the same
// double. Made before the first benchmark (the fork comes before this process starts a thread).
struct Setup {
  TemporaryDirectory directory;
  bench::ForkedDouble doubles{[this] {
    // The child's own, never torn down.
    return (new ExtensionDoubles(directory.path))->port();
  }};
  std::unique_ptr<ExtensionProcess> process;
  std::shared_ptr<CurlURLSession> plain;
  std::string token;  // the routing state's session token, which standard requests carry

  Setup() {
    ExtensionProcessOptions options;
    options.keychain = directory.path / "keychain";
    options.connectTo = {{std::string(built_in::serviceHost), 443, doubles.port}};
    std::stringstream pem;
    pem << std::ifstream(directory.path / "ca.pem").rdbuf();
    options.caPEM = pem.str();
    process = std::make_unique<ExtensionProcess>(options);

    // The first request reads the published route table and takes a session token.
    API api;
    runUntilComplete(api.fetch(standardRoute, fresh()));
    boost::json::object state = loadRoutingState(loadConnection());
    token = std::string(state.at("token").as_string());

    URLSessionConfiguration configuration = DirectWorkspaceTransport::sessionConfiguration();
    configuration.connectTo = options.connectTo;
    configuration.additionalTrustedCertificatesPEM = options.caPEM;
    plain = std::make_shared<CurlURLSession>(EventLoop::context(), configuration);
  }
  ~Setup() {
    plain.reset();
    process.reset();
    EventLoop::runUntilIdle();
  }

  static RequestOptions fresh() {
    RequestOptions options;
    options.fresh = true;  // past the response cache, as a widget's refresh asks
    return options;
  }
};

Setup* setup = nullptr;

void BM_PlainGet(benchmark::State& state, const char* route) {
  URLRequest request(*URL::parse("https://" + std::string(built_in::serviceHost) +
                                 std::string(DirectWorkspaceTransport::prefix) + route));
  request.setValue("Bearer " + setup->token, "Authorization");
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto [body, response] = runUntilComplete(setup->plain->data(request));
    if (response.statusCode != 200) state.SkipWithError("the plain GET was refused");
    bytes = body.size();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_EngineGet(benchmark::State& state, const char* route) {
  API api;
  std::size_t bytes = 0;
  for (auto _ : state) bytes = runUntilComplete(api.fetch(route, Setup::fresh())).size();
  state.counters["bytes"] = static_cast<double>(bytes);
}

BENCHMARK_CAPTURE(BM_PlainGet, standard, standardRoute)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_EngineGet, standard, standardRoute)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_PlainGet, private, privateRoute)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_EngineGet, private, privateRoute)->Unit(benchmark::kMicrosecond)->UseRealTime();

void summarize(bench::SummaryReporter& r) {
  struct Pair {
    const char* what;
    const char* plain;
    const char* engine;
  };
  for (const Pair& pair : {Pair{"standard-route GET (widgets)", "BM_PlainGet/standard/real_time",
                                "BM_EngineGet/standard/real_time"},
                           Pair{"private-RPC GET (work/notes)", "BM_PlainGet/private/real_time",
                                "BM_EngineGet/private/real_time"}}) {
    double plain = r.seconds(pair.plain), engine = r.seconds(pair.engine);
    if (plain <= 0 || engine <= 0) continue;
    r.print("  %s: %.0f us wall (CPU %.0f us), plain HTTPS GET %.0f us wall (CPU %.0f us): %.2fx\n",
            pair.what, engine * 1e6, r.cpuSeconds(pair.engine) * 1e6, plain * 1e6,
            r.cpuSeconds(pair.plain) * 1e6, engine / plain);
  }
  double plain = r.seconds("BM_PlainGet/standard/real_time");
  double engine = r.seconds("BM_EngineGet/standard/real_time");
  if (plain > 0 && engine > 0) {
    char note[96];
    std::snprintf(note, sizeof note, "%.0f us vs %.0f us wall", engine * 1e6, plain * 1e6);
    r.row(bench::rows::kEngineStandardGet, engine / plain, bench::atMost(1.3), note);
  }
}

}  // namespace
}  // namespace tamrel

int main(int argc, char** argv) {
  if (!tamrel::bench::initialize(argc, argv)) return 64;
  try {
    tamrel::Setup setup;
    tamrel::setup = &setup;
    tamrel::bench::runSummarized(tamrel::summarize);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench-engine: %s\n", e.what());
    return 1;
  }
}
