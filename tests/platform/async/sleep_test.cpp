/*
 * Exercises sleep and withTimeout on manual time, where time.advance fires timers in deadline
 * order and moves clock::now and clock::uptime with it. Cancellation ends a sleep at once and
 * releases its timer, whether it comes before or during the sleep. withTimeout races an operation
 * against a limit; cases cover the operation winning, the deadline winning, a zero limit and an
 * outside cancel. One test repeats the calls on the real system clock.
 */
#include "platform/async/sleep.hpp"

#include <chrono>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "async_test_support.hpp"
#include "platform/async/cancellation.hpp"
#include "platform/async/task.hpp"
#include "platform/clock/clock.hpp"
#include "platform/errors/error.hpp"

namespace tamrel {
namespace {

using boost::asio::awaitable;
using SleepTest = testing::AsyncTest;

TEST_F(SleepTest, WakesOnlyWhenTheManualClockPassesTheDeadline) {
  double start = clock::now();
  Task<void> task = spawn(tamrel::sleep(std::chrono::milliseconds(3000)));
  // 2.999 s is just short of the 3000 ms deadline; the next 0.001 s reaches it exactly.
  time.advance(2.999);
  EXPECT_FALSE(task.isFinished());
  time.advance(0.001);
  EXPECT_TRUE(task.isFinished());
  EXPECT_NO_THROW(task.get());
  EXPECT_DOUBLE_EQ(clock::now() - start, 3.0) << "the wall clock moves with manual time";
}

TEST_F(SleepTest, AdvanceStepsThroughEachDeadlineInOrder) {
  std::vector<double> wakes;
  double origin = clock::uptime();
  Task<void> ticker = spawn([&]() -> awaitable<void> {
    for (int i = 0; i < 5; ++i) {
      co_await tamrel::sleep(1.0);
      wakes.push_back(clock::uptime() - origin);
    }
  });
  Task<void> once = spawn([&]() -> awaitable<void> {
    co_await tamrel::sleep(2.5);
    // Recorded as negative so its wake stands apart from the ticker's in the list.
    wakes.push_back(-(clock::uptime() - origin));
  });
  time.advance(10.0);
  // One advance of 10 s stops at each deadline in turn: 1, 2, then 2.5 for once, then 3, 4, 5.
  EXPECT_EQ(wakes, (std::vector<double>{1, 2, -2.5, 3, 4, 5}));
  EXPECT_DOUBLE_EQ(clock::uptime() - origin, 10.0);
  EXPECT_TRUE(ticker.isFinished() && once.isFinished());
}

TEST_F(SleepTest, CancellationBeforeOrDuringTheSleepThrows) {
  Task<void> during = spawn(tamrel::sleep(60.0));
  time.advance(1.0);
  // The pending sleep holds one timer.
  EXPECT_EQ(time.pendingTimers(), 1u);
  during.cancel();
  time.runUntilIdle();
  EXPECT_EQ(time.pendingTimers(), 0u) << "a cancelled sleep gives its timer up at once";
  EXPECT_THROW(during.get(), CancellationError);

  // This task is cancelled before the loop has started it.
  Task<void> before = spawn(tamrel::sleep(60.0));
  before.cancel();
  time.runUntilIdle();
  EXPECT_THROW(before.get(), CancellationError);
}

struct TimeoutCase {
  const char* name;
  double work;          // seconds the operation sleeps
  double limit;         // withTimeout's limit
  double cancelAt;      // when the task is cancelled (< 0: never)
  const char* outcome;  // "value", "timeout" or "cancelled"
  double endsAt;        // when the task ends
};

TEST_F(SleepTest, WithTimeoutRacesTheOperationAgainstTheDeadline) {
  // Trace for "task cancelled": the cancel at t=3 comes before both the 20 s limit and the 30 s
  // work. The body catches CancellationError, returns -2 and records endedAt 3.
  const TimeoutCase cases[] = {
      {"operation first", 2, 5, -1, "value", 2},
      {"deadline first", 30, 5, -1, "timeout", 5},
      {"zero limit", 30, 0, -1, "timeout", 0},
      {"task cancelled", 30, 20, 3, "cancelled", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool operationSawCancellation = false;
    // Notes a cancellation and rethrows it. In every case that is not "value", the operation is
    // expected to see one.
    auto operation = [&]() -> awaitable<int> {
      try {
        co_await tamrel::sleep(c.work);
      } catch (const CancellationError&) {
        operationSawCancellation = true;
        throw;
      }
      co_return 42;
    };
    double origin = clock::uptime();
    double endedAt = -1;
    Task<int> task = spawn([&]() -> awaitable<int> {
      // A local type, so the catch below tells the timeout that withTimeout throws apart from a
      // CancellationError.
      struct Timeout : std::runtime_error {
        Timeout() : std::runtime_error("timed out") {}
      };
      try {
        int v = co_await withTimeout(c.limit, operation(), Timeout());
        endedAt = clock::uptime() - origin;
        co_return v;
      } catch (const Timeout&) {
        endedAt = clock::uptime() - origin;
        co_return -1;
      } catch (const CancellationError&) {
        endedAt = clock::uptime() - origin;
        co_return -2;
      }
    });
    if (c.cancelAt >= 0) {
      time.advance(c.cancelAt);
      task.cancel();
    }
    // 60 s passes the end of every case, the longest work being 30 s.
    time.advance(60);
    ASSERT_TRUE(task.isFinished());
    // Maps the body's 42, -1 or -2 onto the case names.
    std::string outcome = task.get() == 42 ? "value" : task.get() == -1 ? "timeout" : "cancelled";
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_DOUBLE_EQ(endedAt, c.endsAt);
    EXPECT_EQ(operationSawCancellation, outcome != "value");
    // Whichever side lost the race has given up its timer.
    EXPECT_EQ(time.pendingTimers(), 0u);
  }
}

// The same calls on the system clock: real timers, no manual driving.
TEST(SleepOnSystemClock, SleepsAndTimesOutInRealTime) {
  auto begin = std::chrono::steady_clock::now();
  // No manual clock here; runUntilComplete drives the loop on real time until the sleep ends.
  runUntilComplete(tamrel::sleep(0.02));
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(20));

  auto slow = []() -> awaitable<int> {
    co_await tamrel::sleep(30.0);
    co_return 1;
  };
  // The 0.02 s limit ends the 30 s sleep by throwing the given Error.
  EXPECT_THROW(runUntilComplete(withTimeout(0.02, slow(), Error("Test", 1001, "late"))), Error);
}

}  // namespace
}  // namespace tamrel
