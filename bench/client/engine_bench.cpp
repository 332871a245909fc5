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
// Each iteration makes the engine's GET and the plain GET in turn, so that both meet the same
// load; the figures are medians of repetitions. The doubles run in a process of their own.
// Goal: the standard-route GET within 1.3x of the plain GET's wall time. Beside it, the floor
// of that goal: the plain GET plus the keychain reads that the road's steps prescribe for a
// standard GET (each item read and decoded as the road reads it), measured in the same
// iterations.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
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

using Clock = std::chrono::steady_clock;

double microsecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// One plain HTTPS GET of `route` from the double, as the standard route sends it (the session
// token as bearer, the same session configuration).
std::size_t plainGet(const char* route) {
  URLRequest request(*URL::parse("https://" + std::string(built_in::serviceHost) +
                                 std::string(DirectWorkspaceTransport::prefix) + route));
  request.setValue("Bearer " + setup->token, "Authorization");
  auto [body, response] = runUntilComplete(setup->plain->data(std::move(request)));
  if (response.statusCode != 200) throw std::runtime_error("the plain GET was refused");
  return body.size();
}

// The keychain reads that the road prescribes for one standard-route GET, each item read and
// decoded as the road reads it: the connection record five times (the engine's account scope
// before and after, the encrypted transport's record, the connection check before and after the
// exchange) and the routing state six times (the router's two enrollment checks, its look for a
// route table and the table it routes with, admission's start and its re-check).
void prescribedReads() {
  for (int i = 0; i < 5; ++i) benchmark::DoNotOptimize(loadConnection());
  const EncryptedCredentials keys = loadConnection();
  for (int i = 0; i < 6; ++i) benchmark::DoNotOptimize(readRoutingState(keys));
}

// In each iteration, in turn: the engine's GET of `route`, a plain GET of the same body, and
// (for the standard route) the prescribed keychain reads; the wall time of each is a counter.
void BM_Road(benchmark::State& state, const char* route, bool standard) {
  API api;
  double engine = 0, plain = 0, reads = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    bytes = runUntilComplete(api.fetch(route, Setup::fresh())).size();
    engine += microsecondsSince(start);
    start = Clock::now();
    benchmark::DoNotOptimize(plainGet(route));
    plain += microsecondsSince(start);
    if (standard) {
      start = Clock::now();
      prescribedReads();
      reads += microsecondsSince(start);
    }
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["engine_us"] = engine / n;
  state.counters["plain_us"] = plain / n;
  if (standard) state.counters["reads_us"] = reads / n;
  state.counters["bytes"] = static_cast<double>(bytes);
}

// Wall times vary with the machine's load: the figures are medians of repetitions.
BENCHMARK_CAPTURE(BM_Road, standard, standardRoute, true)->Unit(benchmark::kMicrosecond)
    ->UseRealTime()->Repetitions(5)->DisplayAggregatesOnly();
BENCHMARK_CAPTURE(BM_Road, private, privateRoute, false)->Unit(benchmark::kMicrosecond)
    ->UseRealTime()->Repetitions(5)->DisplayAggregatesOnly();

void summarize(bench::SummaryReporter& r) {
  const std::string standard = "BM_Road/standard/real_time", rpc = "BM_Road/private/real_time";
  double engine = r.counter(standard, "engine_us"), plain = r.counter(standard, "plain_us");
  double reads = r.counter(standard, "reads_us");
  if (double e = r.counter(rpc, "engine_us"), p = r.counter(rpc, "plain_us"); e > 0 && p > 0)
    r.print("  private-RPC GET (%s): %.0f us wall, a plain HTTPS GET of the same body %.0f us: "
            "%.2fx\n",
            privateRoute, e, p, e / p);
  if (engine <= 0 || plain <= 0) return;
  r.print("  standard-route GET (%s): %.0f us wall, a plain HTTPS GET of the same body %.0f us; "
          "the keychain reads the road prescribes %.0f us\n",
          standardRoute, engine, plain, reads);
  char note[160];
  std::snprintf(note, sizeof note,
                "%.0f us vs %.0f us wall; floor %.2fx: the plain GET and the road's 11 prescribed "
                "keychain reads (%.0f us)",
                engine, plain, (plain + reads) / plain, reads);
  r.row(bench::rows::kEngineStandardGet, engine / plain, bench::atMost(1.3), note);
}

}  // namespace
}  // namespace tamrel

int main(int argc, char** argv) {
  if (!tamrel::bench::initialize(argc, argv)) return tamrel::cli::exitUsage;
  return tamrel::bench::guarded(tamrel::bench::programName(argv[0]), [] {
    tamrel::Setup setup;
    tamrel::setup = &setup;
    // The plain session's first GET (its connection, handshake and trust store) comes before
    // the timed iterations, as the engine's came with the first request of the setup.
    tamrel::plainGet(tamrel::standardRoute);
    tamrel::bench::runSummarized(tamrel::summarize);
    return 0;
  });
}
