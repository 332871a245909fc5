// The relay request gate: grants by class and order, the background ceiling, the foreground run,
// cancellation of waiters and of callers, and the background test of request URLs.

#include "core/client/relay_request_gate.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/async/continuation.hpp"
#include "platform/async/event_loop.hpp"
#include "platform/async/task.hpp"
#include "platform/errors/error.hpp"

namespace tamrel {
namespace {

// Requests whose operations hold their place until the test finishes them, one by one.
class GateHarness {
 public:
  // `limit` is the gate's total number of places; the tests below expect a limit of 6 to leave a
  // background ceiling of 4, and limits 1 to 3 to leave a ceiling of 1.
  explicit GateHarness(int limit) : gate(limit) {}

  // Starts a request named `name`; its operation records the name when it starts and waits.
  void start(const std::string& name, bool background) {
    auto self = this;
    // The task captures a raw pointer to the harness, so the harness must outlive every task it
    // starts. `tasks` and `names` grow together in start order, which is how task() finds a
    // request by name.
    tasks.push_back(spawn([self, name, background]() -> boost::asio::awaitable<std::string> {
      // The operation is a local: a lambda made inside a co_await expression would be a
      // temporary there, which GCC 12 mishandles.
      auto operation = [self, name]() -> boost::asio::awaitable<std::string> {
        // Recorded only when the gate invokes the operation, so `started` lists the order of
        // grants, not the order of start() calls.
        self->started.push_back(name);
        // The operation parks its continuation in `held` and stays suspended, keeping its place in
        // the gate, until finish() resumes it.
        co_await withContinuation<void>([&](Continuation<void> c) {
          self->held.push_back({name, std::move(c)});
        });
        co_return name;
      };
      // run() decides when, or whether, the operation is invoked; a waiter cancelled before its
      // grant never calls it.
      auto admitted = self->gate.run(background, std::move(operation));
      co_return co_await std::move(admitted);
    }));
    names.push_back(name);
    // Draining the loop lets the gate admit or queue the new request before start() returns, so
    // the counts read right after are settled.
    EventLoop::runUntilIdle();
  }

  // Ends the operation of the oldest running request (or the one named).
  void finish(const std::string& name = "") {
    // `held` is in the order operations began, so an empty name finishes the oldest running
    // request.
    for (auto it = held.begin(); it != held.end(); ++it) {
      if (name.empty() || it->first == name) {
        // The continuation is moved out and its entry erased before resuming. Resuming can grant a
        // waiter whose operation pushes onto `held`, which would invalidate `it`.
        Continuation<void> c = std::move(it->second);
        held.erase(it);
        c.resume();
        // Runs the released operation to its end, and any grant its place allows, before finish()
        // returns.
        EventLoop::runUntilIdle();
        return;
      }
    }
    ADD_FAILURE() << "no running request " << name;
  }

  Task<std::string>& task(const std::string& name) {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return tasks[i];
    throw std::logic_error("unknown request " + name);
  }

  // "cancelled", "value", or "running".
  std::string outcome(const std::string& name) {
    Task<std::string>& t = task(name);
    if (!t.isFinished()) return "running";
    try {
      // get() rethrows the task's error; anything other than a cancellation propagates out of
      // outcome() and fails the test.
      t.get();
      return "value";
    } catch (const CancellationError&) {
      return "cancelled";
    }
  }

  // Each finish() may admit a waiter that adds a new entry to `held`, so the loop keeps going
  // until no operation is left waiting on the test.
  void finishAll() {
    while (!held.empty()) finish();
  }

  RelayRequestGate gate;
  std::vector<std::string> started;
  std::vector<std::pair<std::string, Continuation<void>>> held;
  std::vector<Task<std::string>> tasks;
  std::vector<std::string> names;
};

TEST(RelayRequestGateTest, BackgroundRequestsLeaveTwoPlacesForForeground) {
  // With 6 places, background requests stop at 4: b0 to b3 run and b4 to b9 wait, leaving 2 places
  // that only foreground requests can take.
  GateHarness h(6);
  for (int i = 0; i < 10; ++i) h.start("b" + std::to_string(i), true);
  EXPECT_EQ(h.gate.active(), 4);
  EXPECT_EQ(h.gate.backgroundActive(), 4);
  EXPECT_EQ(h.gate.waitingCount(), 6u);

  h.start("f", false);
  EXPECT_EQ(h.started.back(), "f");
  EXPECT_EQ(h.gate.active(), 5);

  // A finished background request makes room for the oldest background waiter only.
  h.finish("b0");
  // b0's place goes to b4 even though a foreground place is also free, and the background count
  // stays at its ceiling of 4.
  EXPECT_EQ(h.started.back(), "b4");
  EXPECT_EQ(h.gate.backgroundActive(), 4);
  h.finishAll();
  EXPECT_EQ(h.gate.active(), 0);
  EXPECT_EQ(h.gate.backgroundActive(), 0);
  for (const auto& name : h.names) EXPECT_EQ(h.outcome(name), "value") << name;
}

TEST(RelayRequestGateTest, SmallLimitsRunOneBackgroundRequestAtATime) {
  // For each of these limits the ceiling is 1, so the three background requests run strictly one
  // after another in start order.
  for (int limit : {1, 2, 3}) {
    GateHarness h(limit);
    for (int i = 0; i < 3; ++i) h.start("b" + std::to_string(i), true);
    EXPECT_EQ(h.gate.backgroundActive(), 1) << limit;
    EXPECT_EQ(h.gate.backgroundCeiling(), 1);
    h.finishAll();
    EXPECT_EQ(h.started, (std::vector<std::string>{"b0", "b1", "b2"})) << limit;
  }
}

TEST(RelayRequestGateTest, AfterEightForegroundGrantsTheOldestBackgroundWaiterGoesNext) {
  GateHarness h(6);
  // Trace: f0 to f5 fill all 6 places with a run of 6 foreground grants; b0 and b1 then queue, and
  // f6 to f11 queue behind them.
  for (int i = 0; i < 6; ++i) h.start("f" + std::to_string(i), false);
  h.start("b0", true);
  h.start("b1", true);
  for (int i = 6; i < 12; ++i) h.start("f" + std::to_string(i), false);
  EXPECT_EQ(h.gate.foregroundBurst(), 6);

  // Four places are freed in turn: f6 (run 7), f7 (run 8), b0 because the run reached eight, then
  // f8, which starts a new run of 1.
  for (int i = 0; i < 4; ++i) h.finish();
  // f6 and f7 make eight foreground grants in a row; b0 goes next, then foreground again.
  EXPECT_EQ(std::vector<std::string>(h.started.begin() + 6, h.started.end()),
            (std::vector<std::string>{"f6", "f7", "b0", "f8"}));
  EXPECT_EQ(h.gate.foregroundBurst(), 1);
  h.finishAll();
  EXPECT_EQ(h.gate.active(), 0);
}

TEST(RelayRequestGateTest, ForegroundGrantsWithoutBackgroundWaitersCountTowardsTheRun) {
  GateHarness h(6);
  for (int i = 0; i < 6; ++i) h.start("f" + std::to_string(i), false);
  for (int i = 0; i < 2; ++i) {
    // Each freed place goes straight to a new foreground request while no background request
    // waits, so the run reaches 6 + 2 = 8.
    h.finish();
    h.start("g" + std::to_string(i), false);
  }
  EXPECT_EQ(h.gate.foregroundBurst(), 8);
  h.start("f-wait", false);
  h.start("b", true);
  // With the run already at 8, the freed place goes to b even though f-wait queued first.
  h.finish();
  EXPECT_EQ(h.started.back(), "b");
  h.finishAll();
}

TEST(RelayRequestGateTest, ACancelledWaiterLeavesTheQueueAndTheOthersKeepTheirOrder) {
  GateHarness h(1);
  h.start("running", false);
  h.start("a", false);
  h.start("b", false);
  h.start("c", false);
  // b is cancelled while queued; a and c keep their order, and the run stays at 1 because only
  // `running` has been granted.
  h.task("b").cancel();
  EventLoop::runUntilIdle();
  EXPECT_EQ(h.outcome("b"), "cancelled");
  EXPECT_EQ(h.gate.waitingCount(), 2u);
  EXPECT_EQ(h.gate.active(), 1);
  EXPECT_EQ(h.gate.foregroundBurst(), 1);
  h.finishAll();
  EXPECT_EQ(h.started, (std::vector<std::string>{"running", "a", "c"}));
  EXPECT_EQ(h.gate.active(), 0);
}

TEST(RelayRequestGateTest, CancellationRacingAGrantGivesThePlaceBack) {
  GateHarness h(1);
  h.start("running", false);
  h.start("late", false);
  // The grant and the cancellation land in the same turn: the waiter is granted, its
  // cancellation finds no waiter, and run() hands the place back.
  Continuation<void> c = std::move(h.held.front().second);
  // Taking the continuation and clearing `held` by hand bypasses finish(), so the loop is not
  // drained between the resume and the cancel below.
  h.held.clear();
  c.resume();
  h.task("late").cancel();
  EventLoop::runUntilIdle();
  EXPECT_EQ(h.outcome("late"), "cancelled");
  EXPECT_EQ(h.gate.active(), 0);
  // `late` was granted but never invoked its operation, and its place is back, as active() of 0
  // shows.
  EXPECT_EQ(h.started, (std::vector<std::string>{"running"}));
}

TEST(RelayRequestGateTest, ACallerCancelledWhileItsOperationRunsGetsCancellationAfterItEnds) {
  GateHarness h(2);
  h.start("op", true);
  // Cancelling while the operation holds its place does not interrupt it; the task stays running
  // and keeps the place until finish().
  h.task("op").cancel();
  EventLoop::runUntilIdle();
  EXPECT_EQ(h.outcome("op"), "running");
  EXPECT_EQ(h.gate.active(), 1);
  h.finish("op");
  EXPECT_EQ(h.outcome("op"), "cancelled");
  EXPECT_EQ(h.gate.active(), 0);
  EXPECT_EQ(h.gate.backgroundActive(), 0);
}

TEST(RelayRequestGateTest, AnOperationErrorReleasesThePlaceAndPassesThrough) {
  RelayRequestGate gate(1);
  Task<int> failing = spawn([&gate]() -> boost::asio::awaitable<int> {
    auto operation = []() -> boost::asio::awaitable<int> {
      // The unreachable co_return makes the lambda a coroutine, so the error is thrown inside the
      // awaited operation rather than when the lambda is called.
      throw url_error::make(url_error::timedOut);
      co_return 0;
    };
    auto admitted = gate.run(false, std::move(operation));
    co_return co_await std::move(admitted);
  });
  EventLoop::runWhile([&] { return !failing.isFinished(); });
  try {
    failing.get();
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_TRUE(url_error::is(e, url_error::timedOut));
  }
  // The place is released even though the operation threw.
  EXPECT_EQ(gate.active(), 0);
}

// A positive numeric wait value marks a request as background. Zero, an empty or missing value,
// another letter case, a leading space, a unit suffix or a sign do not, and when `wait` repeats
// only its first occurrence counts. Among paths, jobs/<id>/claim and heartbeat,
// asset-transfer/chunk, screenshot-save/image and contexts/<id>/screen/frame are background; a
// request without a URL is not.
TEST(RelayRequestGateTest, BackgroundRequestsAreKnownByTheirWaitItemOrPath) {
  struct Case {
    std::optional<std::string> url;
    bool background;
  } cases[] = {
      {"https://h/api/mobile/v1/updates?wait=25", true},
      {"https://h/api/mobile/v1/updates?wait=0.5", true},
      {"https://h/api/mobile/v1/updates?wait=0", false},
      {"https://h/api/mobile/v1/updates?wait=", false},
      {"https://h/api/mobile/v1/updates?wait=soon", false},
      {"https://h/api/mobile/v1/updates?wait", false},
      {"https://h/api/mobile/v1/updates?Wait=25", false},
      {"https://h/api/mobile/v1/updates?wait=%2025", false},
      {"https://h/api/mobile/v1/updates?wait=25s", false},
      {"https://h/api/mobile/v1/updates?wait=-3", false},
      {"https://h/api/mobile/v1/updates?wait=0&wait=25", false},
      {"https://h/api/mobile/v1/updates?x=1&wait=2&wait=0", true},
      {"https://h/api/mobile/v1/jobs/7/claim", true},
      {"https://h/api/mobile/v1/jobs/7/heartbeat", true},
      {"https://h/api/mobile/v1/asset-transfer/chunk", true},
      {"https://h/api/mobile/v1/screenshot-save/image", true},
      {"https://h/api/mobile/v1/contexts/ABC123/screen/frame", true},
      {"https://h/api/mobile/v1/contexts/ABC123/screen/frames", false},
      {"https://h/api/mobile/v1/claims", false},
      {"https://h/api/mobile/v1/session", false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    std::optional<URL> url;
    if (c.url) url = URL::parse(*c.url);
    // Every URL text in the table must parse, so a failure here points at the table, not at
    // isBackground().
    ASSERT_TRUE(!c.url || url) << *c.url;
    EXPECT_EQ(RelayRequestGate::isBackground(url), c.background) << c.url.value_or("(none)");
  }
}

}  // namespace
}  // namespace tamrel
