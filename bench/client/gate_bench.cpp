// The relay request gate's own cost per request: acquire, start the operation's task, release,
// with a trivial operation, for a burst of requests that all arrive at once (so most of them
// wait in the queue) next to the same tasks started without the gate.

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/summary_reporter.hpp"
#include "core/client/relay_request_gate.hpp"
#include "platform/async/event_loop.hpp"
#include "platform/async/task.hpp"

namespace {

using namespace tamrel;

boost::asio::awaitable<int> trivial() {
  co_return 1;
}

void throughGate(benchmark::State& state) {
  const int burst = static_cast<int>(state.range(0));
  RelayRequestGate gate(6);
  for (auto _ : state) {
    std::vector<Task<int>> tasks;
    tasks.reserve(burst);
    for (int i = 0; i < burst; ++i) {
      bool background = i % 3 == 0;
      tasks.push_back(spawn([&gate, background]() -> boost::asio::awaitable<int> {
        auto operation = [] { return trivial(); };
        auto admitted = gate.run(background, std::move(operation));
        co_return co_await std::move(admitted);
      }));
    }
    EventLoop::runUntilIdle();
    benchmark::DoNotOptimize(tasks.back().get());
  }
  state.SetItemsProcessed(state.iterations() * burst);
}

void withoutGate(benchmark::State& state) {
  const int burst = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::vector<Task<int>> tasks;
    tasks.reserve(burst);
    for (int i = 0; i < burst; ++i)
      tasks.push_back(spawn([]() -> boost::asio::awaitable<int> {
        Task<int> inner = spawn(trivial());
        co_return co_await inner.value();
      }));
    EventLoop::runUntilIdle();
    benchmark::DoNotOptimize(tasks.back().get());
  }
  state.SetItemsProcessed(state.iterations() * burst);
}

BENCHMARK(throughGate)->Arg(1)->Arg(6)->Arg(36);
BENCHMARK(withoutGate)->Arg(1)->Arg(6)->Arg(36);

}  // namespace

int main(int argc, char** argv) {
  return tamrel::bench::runWithSummary(argc, argv, {});
}
