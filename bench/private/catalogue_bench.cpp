// The merged conversation list (2,000 standard conversations from the service double over TLS on
// loopback, 500 private ones stored on the device) next to the plain admitted GET of the standard
// half alone, and the project list with 1,000 route proofs to verify. Next to the wall time it
// reports the client's own time: everything except the awaits of the URL session (the network,
// TLS and the double, which runs on a thread of its own).

#include <chrono>
#include <future>
#include <string>

#include <boost/asio/post.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <benchmark/benchmark.h>

#include "bench/client/loopback_service.hpp"
#include "bench/summary_reporter.hpp"
#include "core/client/direct_workspace_transport.hpp"
#include "core/routing/routing_state_store.hpp"
#include "platform/async/event_loop.hpp"
#include "platform/async/sleep.hpp"
#include "platform/async/task.hpp"

namespace tamrel {
namespace {

namespace bj = boost::json;

constexpr int standardConversations = 2'000;
constexpr int privateConversations = 500;
constexpr int routeProofs = 1'000;

std::string code(char head, int i) {
  std::string digits = std::to_string(i);
  return head + std::string(5 - digits.size(), '0') + digits;
}

std::string sharedProject(int i) {
  std::string digits = std::to_string(i);
  return std::string(32 - digits.size(), 'f') + digits;
}

bj::object conversation(const std::string& id, std::string_view mode) {
  return bj::object{{"id", id},
                    {"title", "A conversation about the quarterly plan"},
                    {"updated", 1'734'180'000.5},
                    {"archived", false},
                    {"mode", "chat"},
                    {"origin", "user"},
                    {"privacy", bj::object{{"mode", mode}, {"revision", 1}}}};
}

struct Setup : bench::LoopbackService {
  Setup() {
    bj::object contexts;
    bj::array standard, stored;
    for (int i = 0; i < standardConversations; ++i) {
      contexts[code('S', i)] = "standard";
      standard.push_back(conversation(code('S', i), "standard"));
    }
    for (int i = 0; i < privateConversations; ++i) {
      contexts[code('E', i)] = "e2ee";
      stored.push_back(conversation(code('E', i), "e2ee"));
    }
    RoutingState state = loadRoutingState(record);
    state["routes"] = bj::object{{"version", 1},
                                 {"owner", *record.accountID},
                                 {"device", record.device},
                                 {"catalogues", 1},
                                 {"projectCatalogues", 1},
                                 {"contexts", contexts},
                                 {"shared", bj::object{}},
                                 {"projects", bj::object{}},
                                 {"projectParents", bj::object{}},
                                 {"proofAuthority", service->routingAuthority().proofAuthority()}};
    state["catalogue:contexts"] = stored;
    state["standardSigner"] = bj::object{};  // no signer registration in the measured runs
    saveRoutingState(state, record);

    // The double runs on its own thread: set its listings there.
    std::promise<void> set;
    boost::asio::post(serviceLoop, [&] {
      service->standardRoutes().conversations = standard;
      bj::array proofs;
      for (int i = 0; i < routeProofs; ++i)
        proofs.push_back(service->routingAuthority().projectRouteProof(sharedProject(i)));
      service->standardRoutes().routeProofs = proofs;
      set.set_value();
    });
    set.get_future().wait();

    // The first answers start each list's background refresh (which fails here: the double
    // offers no routing authority); the measured runs fall within its 15-second throttle.
    for (const char* list : {"contexts", "projects"})
      runUntilComplete(transport->mergedCatalogue(list, record, routes()));
    runUntilComplete(tamrel::sleep(1.0));
  }

  bj::object routes() { return loadRoutingState(record).at("routes").as_object(); }
};

Setup& setup() {
  static Setup s;
  return s;
}

// Runs `operation` once per iteration and reports the client's own time per iteration.
template <class Make>
void measure(benchmark::State& state, Make make) {
  Setup& s = setup();
  auto waitedBefore = s.session->waited;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto [body, response] = runUntilComplete(make(s));
    if (response.statusCode != 200) state.SkipWithError("bad reply");
    benchmark::DoNotOptimize(body.data());
  }
  auto wall = std::chrono::steady_clock::now() - start;
  auto waited = s.session->waited - waitedBefore;
  state.counters["client_us"] =
      benchmark::Counter(std::chrono::duration<double, std::micro>(wall - waited).count() /
                         static_cast<double>(state.iterations()));
}

void BM_StandardHalfOnly(benchmark::State& state) {
  measure(state, [](Setup& s) {
    return s.transport->admittedRequest("contexts?scope=standard", "GET", {}, {}, s.record);
  });
}

void BM_MergedConversations(benchmark::State& state) {
  measure(state,
          [](Setup& s) { return s.transport->mergedCatalogue("contexts", s.record, s.routes()); });
}

void BM_MergedProjectsWithProofs(benchmark::State& state) {
  measure(state,
          [](Setup& s) { return s.transport->mergedCatalogue("projects", s.record, s.routes()); });
}

BENCHMARK(BM_StandardHalfOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MergedConversations)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MergedProjectsWithProofs)->Unit(benchmark::kMillisecond)->UseRealTime();

void summarize(bench::SummaryReporter& r) {
  double standard = r.seconds("BM_StandardHalfOnly/real_time");
  double merged = r.seconds("BM_MergedConversations/real_time");
  double proofs = r.seconds("BM_MergedProjectsWithProofs/real_time");
  if (standard > 0 && merged > 0)
    r.print(
        "  %d + %d conversations: merged %.2f ms against %.2f ms for the standard half "
        "alone (+%.2f ms)\n",
        standardConversations, privateConversations, merged * 1e3, standard * 1e3,
        (merged - standard) * 1e3);
  if (proofs > 0)
    r.print("  projects with %d route proofs verified and saved: %.2f ms per answer\n", routeProofs,
            proofs * 1e3);
}

}  // namespace
}  // namespace tamrel

int main(int argc, char** argv) {
  return tamrel::bench::runWithSummary(argc, argv, tamrel::summarize, [] { tamrel::setup(); });
}
