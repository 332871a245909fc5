// The standard-route decision: decisions per second over a mixed set of 10,000 routes (table
// routes, conversation and project paths, creations and actions with bodies, refusals), with
// route tables of 100 and of 100,000 entries per map (in turn in each iteration, medians of
// repetitions), next to a 1 KiB private RPC round trip on loopback in the same run, the yardstick
// of its cost. The decisions share one view of the table
// (RouteTableView), as the reads of one routing state do: its maps are checked once, and what
// that costs is measured apart. The process's first decision, which parses the built-in table and
// compiles its patterns, is timed apart before any benchmark runs.

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/client/loopback_service.hpp"
#include "bench/summary_reporter.hpp"
#include "bench/thread_cpu.hpp"
#include "core/client/direct_workspace_transport.hpp"
#include "core/routing/routing_state_store.hpp"
#include "core/routing/standard_route_rules.hpp"

namespace tamrel {
namespace {

using Clock = std::chrono::steady_clock;

bench::LoopbackService& setup() {
  static bench::LoopbackService instance;
  return instance;
}

struct Request {
  std::string route, method;
  Bytes body;
};

Bytes bytesOf(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// The route table of the device, with `entries` conversations and as many projects.
boost::json::object routeTable(const EncryptedCredentials& keys, int entries) {
  boost::json::object contexts, projects, shared;
  for (int i = 0; i < entries; ++i) {
    char code[16], id[40];
    std::snprintf(code, sizeof code, "C%05d", i);
    std::snprintf(id, sizeof id, "%032x", i);
    contexts[code] = i % 4 ? "standard" : "e2ee";
    projects[id] = i % 3 ? "standard" : "e2ee";
    shared[id] = i % 2 ? "standard" : "e2ee";
  }
  return {{"owner", *keys.accountID}, {"device", keys.device}, {"contexts", contexts},
          {"projects", projects},     {"shared", shared},      {"catalogues", 1},
          {"projectCatalogues", 1},   {"creation", 1},         {"tamrelAllowed", true}};
}

// 10,000 requests cycling through the kinds the router meets.
std::vector<Request> mixedRequests() {
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  std::vector<Request> kinds = {
      {"widgets", "GET", {}},
      {"widgets/complete", "POST", bytesOf(R"({"item":"x"})")},
      {"schedule?start=1&end=2", "GET", {}},
      {"storage/server?folder=a&limit=20&offset=40", "GET", {}},
      {"friend-messages/1234/files/" + std::string(32, 'a'), "GET", {}},
      {"session", "GET", {}},
      {"contexts?scope=standard", "GET", {}},
      {"contexts/C00001/messages?before=5", "GET", {}},
      {"contexts/C00002", "PATCH", bytesOf(R"({"title":"t"})")},
      {"contexts/C00004/messages", "POST", bytesOf(R"({"text":"hello"})")},
      {"contexts/C00001/projects/" + std::string(31, '0') + "1", "GET", {}},
      {"projects/" + std::string(31, '0') + "2", "GET", {}},
      {"shared-projects/" + std::string(31, '0') + "1/settings", "POST",
       bytesOf(R"({"encryptionMode":"standard"})")},
      {"contexts", "POST",
       bytesOf(R"({"requestId":")" + uuid + R"(","encryptionMode":"standard"})")},
      {"shared-projects", "POST", bytesOf(R"({"action":"create","requestId":")" + uuid + R"("})")},
      {"shared-projects", "POST", bytesOf(R"({"action":"friend","code":"A1b2C3d4E5f6"})")},
      {"connections/discord", "POST", bytesOf(R"({"action":"begin","revision":3})")},
      {"connections/email/account", "POST", bytesOf(R"({"action":"cancel","body":{}})")},
      {"workspace/secret", "GET", {}},
      {"contexts/C00000/messages", "GET", {}},
  };
  std::vector<Request> requests;
  requests.reserve(10'000);
  for (int i = 0; i < 10'000; ++i) requests.push_back(kinds[i % kinds.size()]);
  return requests;
}

double firstDecisionSeconds = 0;

constexpr int small = 100, large = 100'000;

// The mixed decisions with a table of `small` and then of `large` entries per map, in turn in
// each iteration so that both meet the same load; the CPU time per decision of each is a counter.
void BM_DecisionsBySize(benchmark::State& state) {
  bench::LoopbackService& s = setup();
  boost::json::object smallRoutes = routeTable(s.record, small);
  boost::json::object largeRoutes = routeTable(s.record, large);
  RouteTableView smallView(smallRoutes), largeView(largeRoutes);
  const std::vector<Request> requests = mixedRequests();
  std::size_t allowed = 0;
  auto decideAll = [&](const RouteTableView& view) {
    for (const Request& r : requests)
      allowed += DirectWorkspaceTransport::allowsStandardRoute(r.route, r.method, r.body, s.record,
                                                               view);
  };
  double smallCPU = 0, largeCPU = 0;
  for (auto _ : state) {
    double start = bench::threadCPUSeconds();
    decideAll(smallView);
    double middle = bench::threadCPUSeconds();
    decideAll(largeView);
    double end = bench::threadCPUSeconds();
    smallCPU += middle - start;
    largeCPU += end - middle;
  }
  benchmark::DoNotOptimize(allowed);
  const double decisions = static_cast<double>(state.iterations() * requests.size());
  state.counters["small_us"] = smallCPU * 1e6 / decisions;
  state.counters["large_us"] = largeCPU * 1e6 / decisions;
}

// A table's maps checked once, as the first decisions with a new view do.
void BM_CheckMaps(benchmark::State& state) {
  bench::LoopbackService& s = setup();
  boost::json::object routes = routeTable(s.record, static_cast<int>(state.range(0)));
  for (auto _ : state) {
    RouteTableView view(routes);
    for (std::string_view key : {"contexts", "shared", "projects", "projectParents"})
      benchmark::DoNotOptimize(view.stringMap(key));
  }
}

void BM_RPCRoundTrip1KiB(benchmark::State& state) {
  bench::LoopbackService& s = setup();
  Bytes body(1024, 'x');
  std::string path(DirectWorkspaceTransport::prefix);
  path += "workspace";
  for (auto _ : state) {
    auto [reply, response] =
        runUntilComplete(s.transport->rpcRequest(path, "POST", body, {}, s.record, 90, false));
    if (response.statusCode != 200 || reply.size() != body.size()) state.SkipWithError("bad reply");
  }
}

BENCHMARK(BM_DecisionsBySize)->Unit(benchmark::kMillisecond)->Repetitions(5)
    ->DisplayAggregatesOnly();
BENCHMARK(BM_CheckMaps)->Arg(large)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RPCRoundTrip1KiB)->Unit(benchmark::kMicrosecond)->UseRealTime();

void summarize(bench::SummaryReporter& r) {
  r.print("  first decision (parses the table, compiles 36 patterns): %.1f us\n",
          firstDecisionSeconds * 1e6);
  double roundTrip = r.seconds("BM_RPCRoundTrip1KiB/real_time");
  double perDecision[2] = {r.counter("BM_DecisionsBySize", "small_us") * 1e-6,
                           r.counter("BM_DecisionsBySize", "large_us") * 1e-6};
  for (int i : {0, 1}) {
    const int entries = i == 0 ? small : large;
    if (perDecision[i] <= 0) continue;
    r.print("  route table of %d entries per map: %.2f us of CPU per decision", entries,
            perDecision[i] * 1e6);
    if (roundTrip > 0) r.print(", %.3f%% of a 1 KiB round trip", 100 * perDecision[i] / roundTrip);
    r.print("\n");
  }
  if (double check = r.cpuSeconds("BM_CheckMaps/" + std::to_string(large)); check > 0)
    r.print("  checking the maps of a table of %d entries per map, once per view: %.0f us\n",
            large, check * 1e6);
  if (roundTrip > 0)
    r.print("  1 KiB private RPC round trip: %.1f us (goal: a decision < 1%% of it)\n",
            roundTrip * 1e6);
  if (perDecision[0] > 0 && perDecision[1] > 0) {
    char note[96];
    std::snprintf(note, sizeof note, "%.2f us vs %.2f us of CPU per decision", perDecision[1] * 1e6,
                  perDecision[0] * 1e6);
    r.row(bench::rows::kStandardRouteDecision, perDecision[1] / perDecision[0], bench::atMost(1.2),
          note);
  }
}

}  // namespace
}  // namespace tamrel

int main(int argc, char** argv) {
  return tamrel::bench::runWithSummary(argc, argv, tamrel::summarize, [] {
    tamrel::bench::LoopbackService& s = tamrel::setup();
    auto start = std::chrono::steady_clock::now();
    tamrel::DirectWorkspaceTransport::allowsStandardRoute("widgets", "GET", {}, s.record,
                                                          tamrel::routeTable(s.record, 1));
    tamrel::firstDecisionSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  });
}
