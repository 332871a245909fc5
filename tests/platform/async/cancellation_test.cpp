/*
 * Exercises cooperative cancellation through checkCancellation, withCancellationHandler and Asio
 * operations. Each test spawns a task, parks it on a continuation, a sleep or a timer, cancels it,
 * and then drives the loop with runUntilIdle or advance. It then checks the order of logged steps
 * and the task's outcome. Parked ignores cancellation, so a handler's effect can be told apart
 * from the end of the operation it guards.
 */
#include "platform/async/cancellation.hpp"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "async_test_support.hpp"
#include "platform/async/continuation.hpp"
#include "platform/async/event_loop.hpp"
#include "platform/async/sleep.hpp"
#include "platform/async/task.hpp"
#include "platform/errors/error.hpp"

namespace tamrel {
namespace {

using boost::asio::awaitable;
using CancellationTest = testing::AsyncTest;

// The first check passes because cancel has not been called yet. The gate keeps the task suspended
// so that the cancel lands between the two checks.
TEST_F(CancellationTest, CheckCancellationThrowsOnlyOnceCancelled) {
  std::optional<Continuation<void>> gate;
  bool firstCheckPassed = false;
  Task<void> task = spawn([&]() -> awaitable<void> {
    co_await checkCancellation();
    firstCheckPassed = true;
    co_await withContinuation<void>([&](Continuation<void> c) { gate = c; });
    co_await checkCancellation();
  });
  time.runUntilIdle();
  EXPECT_TRUE(firstCheckPassed);
  // Cancelling does not cut the continuation wait short, so the task only sees the flag at its
  // second check, after gate->resume.
  task.cancel();
  gate->resume();
  time.runUntilIdle();
  EXPECT_THROW(task.get(), CancellationError);
}

// An operation that waits for the test to resume it and ignores cancellation.
struct Parked {
  // Stays empty until the loop has run wait as far as withContinuation, so tests run the loop
  // before dereferencing it.
  std::optional<Continuation<int>> continuation;
  awaitable<int> wait(std::vector<std::string>& log) {
    log.push_back("operation started");
    int v = co_await withContinuation<int>([this](Continuation<int> c) { continuation = c; });
    log.push_back("operation ended");
    co_return v;
  }
};

TEST_F(CancellationTest, HandlerRunsOnceWhenCancelledDuringTheOperation) {
  std::vector<std::string> log;
  Parked parked;
  Task<int> task = spawn([&]() -> awaitable<int> {
    co_return co_await withCancellationHandler(parked.wait(log), [&] { log.push_back("handler"); });
  });
  time.runUntilIdle();
  task.cancel();
  // A repeated cancel must not run the handler again: the log holds exactly one "handler".
  task.cancel();
  time.runUntilIdle();
  EXPECT_EQ(log, (std::vector<std::string>{"operation started", "handler"}));
  // The handler does not end the operation; only this resume does. Its value 4 becomes the task's
  // result, so no CancellationError follows the handler.
  parked.continuation->resume(4);
  time.runUntilIdle();
  EXPECT_EQ(task.get(), 4) << "the operation's value comes back after the cancellation";
  // Three entries: started, handler, ended.
  EXPECT_EQ(log.size(), 3u);
}

TEST_F(CancellationTest, HandlerRunsAtOnceWhenAlreadyCancelled) {
  std::vector<std::string> log;
  Parked parked;
  Task<int> task = spawn([&]() -> awaitable<int> {
    co_return co_await withCancellationHandler(parked.wait(log), [&] { log.push_back("handler"); });
  });
  // The task is cancelled before the loop has started it, so the handler runs as
  // withCancellationHandler begins, ahead of "operation started".
  task.cancel();
  time.runUntilIdle();
  EXPECT_EQ(log, (std::vector<std::string>{"handler", "operation started"}));
  parked.continuation->resume(1);
  time.runUntilIdle();
  EXPECT_EQ(task.get(), 1);
}

TEST_F(CancellationTest, HandlerDoesNotRunWhenTheOperationEndsFirst) {
  std::vector<std::string> log;
  Parked parked;
  std::optional<Continuation<void>> after;
  Task<int> task = spawn([&]() -> awaitable<int> {
    int v = co_await withCancellationHandler(parked.wait(log), [&] { log.push_back("handler"); });
    co_await withContinuation<void>([&](Continuation<void> c) { after = c; });
    co_return v;
  });
  time.runUntilIdle();
  parked.continuation->resume(8);
  time.runUntilIdle();
  // The guarded operation has already returned 8, so no handler runs. The later withContinuation
  // is not ended by cancellation and no check follows, so 8 comes back.
  task.cancel();
  after->resume();
  time.runUntilIdle();
  EXPECT_EQ(task.get(), 8);
  EXPECT_EQ(log, (std::vector<std::string>{"operation started", "operation ended"}));
}

TEST_F(CancellationTest, NestedHandlersEachRunOnceAndTheInnerSleepIsCancelled) {
  int outer = 0, inner = 0;
  Task<void> task = spawn([&]() -> awaitable<void> {
    auto innerOp = [&]() -> awaitable<void> {
      co_await withCancellationHandler(sleep(60.0), [&] { ++inner; });
    };
    co_await withCancellationHandler(innerOp(), [&] { ++outer; });
  });
  // One second in, both handlers are installed and the sleep's timer is pending. The cancel runs
  // each handler once and the sleep's CancellationError passes out through both wrappers.
  time.advance(1.0);
  task.cancel();
  time.runUntilIdle();
  EXPECT_EQ(outer, 1);
  EXPECT_EQ(inner, 1);
  EXPECT_THROW(task.get(), CancellationError);
}

// The usual waiting-queue shape: a parked continuation whose cancellation handler takes it out of
// the queue (from a task of its own) and resumes it with the cancellation error.
TEST_F(CancellationTest, HandlerCanEndTheContinuationItGuards) {
  // Keyed by id: acquire's continuation body inserts an entry, and either remove or the test takes
  // it out.
  std::map<int, Continuation<void>> queue;
  auto remove = [&](int id) -> awaitable<void> {
    // Finding nothing is allowed, and then remove does nothing.
    if (auto found = queue.find(id); found != queue.end()) {
      // Copied out before the erase, so the erase does not drop the copy that is about to be
      // resumed.
      Continuation<void> c = found->second;
      queue.erase(found);
      c.resumeThrowing(CancellationError());
    }
    co_return;
  };
  auto acquire = [&](int id) -> awaitable<void> {
    co_await withCancellationHandler(
        withContinuation<void>([&, id](Continuation<void> c) { queue.emplace(id, c); }),
        [&, id] { spawn([&remove, id] { return remove(id); }); });
  };
  Task<void> cancelled = spawn([&] { return acquire(1); });
  Task<void> granted = spawn([&] { return acquire(2); });
  time.runUntilIdle();
  ASSERT_EQ(queue.size(), 2u);
  // Only task 1 is cancelled; its handler's task remove(1) runs during the next runUntilIdle.
  cancelled.cancel();
  time.runUntilIdle();
  EXPECT_THROW(cancelled.get(), CancellationError);
  ASSERT_EQ(queue.size(), 1u);
  queue.begin()->second.resume();
  // The map is cleared only after the resume. Dropping an unresumed copy would instead end
  // granted's wait with CancellationError.
  queue.clear();
  time.runUntilIdle();
  EXPECT_NO_THROW(granted.get());
}

// Cancellation reaches an Asio operation in flight, directly in the task and through a handler.
TEST_F(CancellationTest, ReachesAsioOperationsInFlight) {
  // Both paths must pass Asio's own error, operation_aborted, rather than CancellationError.
  for (bool throughHandler : {false, true}) {
    SCOPED_TRACE(throughHandler ? "inside withCancellationHandler" : "directly in the task");
    // The one-hour expiry means the wait can only end by being aborted.
    boost::asio::steady_timer timer(EventLoop::executor(), std::chrono::hours(1));
    bool handled = false;
    Task<void> task = spawn([&]() -> awaitable<void> {
      if (throughHandler) {
        co_await withCancellationHandler(timer.async_wait(boost::asio::use_awaitable),
                                         [&] { handled = true; });
      } else {
        co_await timer.async_wait(boost::asio::use_awaitable);
      }
    });
    time.runUntilIdle();
    EXPECT_FALSE(task.isFinished());
    task.cancel();
    // The timer runs on real time, so the test waits on the loop for up to 60 s; the text names
    // the condition if the limit is reached.
    EventLoop::runWhile([&] { return !task.isFinished(); }, 60, "!task.isFinished()");
    try {
      task.get();
      FAIL() << "the timer wait should have been aborted";
    } catch (const boost::system::system_error& e) {
      EXPECT_EQ(e.code(), boost::asio::error::operation_aborted);
    }
    // The handler runs only on the wrapped path.
    EXPECT_EQ(handled, throughHandler);
  }
}

}  // namespace
}  // namespace tamrel
